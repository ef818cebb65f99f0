// Steps shared by the cluster commands.
#include "cmd/commands.h"
#include "cmd/paths.h"

namespace qvex::cmd {

base::Result<bool> prepareClusterDirs(const base::Context& ctx, Invocation& inv) {
  initConfigs(inv);
  bool isStandaloneFlow = determineStandaloneFlowFlag(ctx, inv);
  if (auto r = initTerraformModules(inv.paths, isStandaloneFlow); !r) {
    return base::wrap("failed to initialize Terraform modules", r.error());
  }
  return isStandaloneFlow;
}

}  // namespace qvex::cmd
