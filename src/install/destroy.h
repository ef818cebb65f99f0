// The teardown of one cluster name's installation.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "install/cluster_access.h"

namespace qvex::install {

// An infra-eks module directory of the cluster still holds Terraform state that lists resources,
// while that module was not destroyed: its VPC and EKS cluster may still exist.
extern const base::Error ErrInfraStateLeft;
// Another module directory of the cluster still holds Terraform state that lists resources after
// the destroy: the objects it lists may still exist.
extern const base::Error ErrModuleStateLeft;

// Existing-cluster flow: removes the Corvane CNI DaemonSet from the cluster of the kubeconfig,
// when EKS knows the --cluster name; a DaemonSet already gone is no failure.
base::Result<void> deleteCNIDaemonSet(const base::Context& ctx, const aws::Client& session,
                                      const k8s::Client* kube, const std::string& clusterName,
                                      const base::Logger& logger);

enum class DestroyFlow {
  ExistingCluster,
  Standalone,
  // The standalone flow of a re-run after a destroy that stopped with the stack's state left:
  // the product module is gone, so only the record of the first run tells the flow.
  StandaloneResumed,
};

// The flow of this destroy, and what it does before the modules go: a standalone stack records
// that its destroy started (so that a re-run after a failed infra-eks step finds the flow); a
// re-run finds that record while the infra-eks state still lists resources; an existing cluster
// loses the Corvane CNI DaemonSet (deleteCNIDaemonSet).
base::Result<DestroyFlow> startDestroy(const base::Context& ctx, const ClusterAccess& cluster,
                                       bool isStandaloneFlow);

// Destroys every module that Terraform can plan, in order (product, IAM, autoscaler, then
// infra-eks in the standalone flow, after the kubeconfig refresh), going on after failures, and
// deletes the cluster's directory only when nothing failed and no state in it lists a resource.
// A module that Terraform calls not installed while its state lists resources (its .terraform
// was removed) is initialised and destroyed.
base::Result<void> runDestroy(const base::Context& ctx, const ClusterAccess& cluster,
                              bool destroyRefresh, DestroyFlow flow);

// True when err is nothing but left state: Terraform itself exited cleanly then. One failure is
// err itself; several are the parts of a join.
bool onlyStateLeft(const base::Error& err);

}  // namespace qvex::install
