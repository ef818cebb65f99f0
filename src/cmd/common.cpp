// Steps shared by the cluster commands.
#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/paths.h"

namespace qvex::cmd {

base::Result<bool> prepareClusterDirs(const base::Context& ctx) {
  initConfigs();
  bool isStandaloneFlow = determineStandaloneFlowFlag(ctx);
  if (auto r = initTerraformModules(isStandaloneFlow); !r) {
    return base::wrap("failed to initialize Terraform modules", r.error());
  }
  return isStandaloneFlow;
}

}  // namespace qvex::cmd
