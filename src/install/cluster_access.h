// The cluster a command works on and the clients it works with: what the shared steps read besides
// their own options, built by the command from the run's invocation.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "aws/eks_inventory.h"
#include "aws/session.h"
#include "base/error.h"
#include "base/logger.h"
#include "install/cluster_dirs.h"
#include "install/kubeconfig_refresh.h"
#include "k8s/client.h"
#include "terraform/terraform.h"

namespace qvex::install {

struct StoreSite;
struct InstallationRecord;

struct ClusterAccess {
  const std::string& clusterName;  // --cluster
  const ClusterPaths& paths;
  const aws::Client& aws;
  const terraform::Client& terraform;
  // Absent for a command that started without one; replaced by a step that refreshes the
  // kubeconfig, so that the steps after it use the fresh token.
  std::optional<k8s::Client>& kube;
  const std::string& kubeconfig;         // --kubeconfig
  std::chrono::nanoseconds httpTimeout;  // --http-timeout: the bound of each lookup
  const base::Logger& logger;
  // Where the cluster's Terraform state lives when not in its module directories; null: there.
  const StoreSite* store = nullptr;
  // The installation's record as the start-up checked it; null for a command without one.
  const InstallationRecord* installation = nullptr;
  // DescribeCluster's answer (or failure) as the start-up received it, for the first lookup of the
  // cluster; null where the cluster must be asked for again (a stack created since).
  const aws::ClusterAnswer* clusterAnswer = nullptr;

  // The Kubernetes client as it is now; null when the command started without one.
  const k8s::Client* currentKube() const { return kube ? &*kube : nullptr; }

  // The refresh of this cluster's kubeconfig entry (a standalone stack's).
  StackKubeconfig kubeconfigRefresh() const {
    return {aws, terraform, paths.infraModuleConfigDir, kubeconfig};
  }
};

// The Kubernetes client a step needs; an error for a command that started without one (null),
// and the refusal of one that reaches another cluster (k8s::TargetCheck), whose warning, if any,
// is printed at the first step that takes it.
base::Result<const k8s::Client*> kubeClient(const k8s::Client* kube);
inline base::Result<const k8s::Client*> kubeClient(const std::optional<k8s::Client>& kube) {
  return kubeClient(kube ? &*kube : nullptr);
}

}  // namespace qvex::install
