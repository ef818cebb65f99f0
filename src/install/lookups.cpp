// The lookups shared by the precheck and the installing commands.
#include "install/lookups.h"

#include "k8s/cni.h"
#include "product/resources.h"

namespace qvex::install {

LookupScope lookupScope(const ClusterAccess& cluster) {
  return {.aws = cluster.aws,
          .kube = cluster.currentKube(),
          .clusterName = cluster.clusterName,
          .httpTimeout = cluster.httpTimeout,
          .logger = cluster.logger,
          .clusterAnswer = cluster.clusterAnswer};
}

base::Result<aws::EKSClusterInventory> describeEKSCluster(const base::Context& ctx,
                                                          const LookupScope& scope,
                                                          const aws::ClusterFound& onCluster) {
  LookupDeadline d(ctx, scope);
  auto found = aws::DescribeEKSCluster(d.ctx(), scope.aws, scope.clusterName, onCluster,
                                       scope.clusterAnswer);
  // Kept text, see docs/kept-texts.md.
  if (!found) return base::wrap("failed to describe EKS clusters", found.error());
  return found;
}

base::Result<aws::NSurgeIAM> getNSurgeIAM(const base::Context& ctx, const LookupScope& scope,
                                          const aws::Cluster& eks) {
  LookupDeadline d(ctx, scope);
  auto found = aws::GetNSurgeIAM(d.ctx(), scope.aws, eks.Name, product::nsurgeIAMNames(eks.Name));
  if (!found) return base::wrap("failed to fetch nsurge IAM resources", found.error());
  return found;
}

base::Result<std::vector<k8s::Object>> identifyCNI(const base::Context& ctx,
                                                   const LookupScope& scope) {
  auto kube = kubeClient(scope.kube);
  // Kept text, see docs/kept-texts.md.
  if (!kube) return base::wrap("failed to identify CNI(s)", kube.error());
  LookupDeadline d(ctx, scope);
  auto found = k8s::IdentifyCNI(d.ctx(), **kube);
  // Kept text, see docs/kept-texts.md.
  if (!found) return base::wrap("failed to identify CNI(s)", found.error());
  return found;
}

}  // namespace qvex::install
