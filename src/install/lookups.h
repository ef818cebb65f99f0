// The lookups that the precheck and the installing commands share, each under its own deadline.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "aws/eks_inventory.h"
#include "aws/qvex_resources.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "install/cluster_access.h"
#include "k8s/client.h"
#include "k8s/rest.h"

namespace qvex::install {

// What the lookups read: the AWS session, the cluster's Kubernetes client (null for a command
// that started without one), the --cluster name, the bound of each lookup (--http-timeout) and
// the logger of unreadable image dates.
struct LookupScope {
  const aws::Client& aws;
  const k8s::Client* kube;
  const std::string& clusterName;
  std::chrono::nanoseconds httpTimeout;
  const base::Logger& logger;
  // DescribeCluster's answer as the start-up received it, which describeEKSCluster takes instead
  // of asking again; null to ask.
  const aws::ClusterAnswer* clusterAnswer = nullptr;
};

// The lookups' view of the cluster, with its Kubernetes client as it is now.
LookupScope lookupScope(const ClusterAccess& cluster);

// A context that ends --http-timeout from now and is released when the lookup returns.
class LookupDeadline : public base::ScopedTimeout {
 public:
  LookupDeadline(const base::Context& parent, const LookupScope& scope)
      : ScopedTimeout(parent, scope.httpTimeout) {}
};

// The EKS cluster of the --cluster name with its node groups; onCluster is handed to the lookup
// (see aws::ClusterFound). Adds one message on failure.
base::Result<aws::EKSClusterInventory> describeEKSCluster(const base::Context& ctx,
                                                          const LookupScope& scope,
                                                          const aws::ClusterFound& onCluster = {});
// The N-Surge roles and instance profiles of the cluster. Adds one message on failure.
base::Result<aws::NSurgeIAM> getNSurgeIAM(const base::Context& ctx, const LookupScope& scope,
                                          const aws::Cluster& eks);

// The CNI DaemonSets of the cluster. Needs the Kubernetes client: an error for a command that
// started without one.
base::Result<std::vector<k8s::Object>> identifyCNI(const base::Context& ctx,
                                                   const LookupScope& scope);

}  // namespace qvex::install
