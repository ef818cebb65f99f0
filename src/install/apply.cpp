// The product module's installation, shared by apply and create-standalone.
#include "install/apply.h"

#include "base/io.h"
#include "base/strings.h"
#include "install/kubeconfig_refresh.h"
#include "terraform/terraform.h"

namespace qvex::install {

base::Result<void> runApply(const base::Context& ctx, const ClusterAccess& cluster,
                            bool isStandaloneFlow) {
  const std::string& qvexModuleConfigDir = cluster.paths.qvexModuleConfigDir;
  if (isStandaloneFlow) {
    base::print("Updating EKS token...\n");
    if (auto r = runUpdateKubeconfig(ctx, cluster.kubeconfigRefresh()); !r) {
      return base::embed("failed to update EKS token in kube config", r.error());
    }
  }
  if (auto r = terraform::Apply(ctx, cluster.terraform, qvexModuleConfigDir); !r) {
    return base::wrap("failed to apply the Terraform module " + base::quote(qvexModuleConfigDir),
                      r.error());
  }
  return {};
}

}  // namespace qvex::install
