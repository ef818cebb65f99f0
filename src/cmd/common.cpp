// Steps shared by the cluster commands.
#include "cmd/commands.h"
#include "cmd/paths.h"

namespace qvex::cmd {

cli::Handler bindInvocation(Invocation& inv, InvocationHandler fn) {
  return [&inv, fn](const base::Context& ctx, cli::Command& cmd,
                    const std::vector<std::string>& args) { return fn(ctx, inv, cmd, args); };
}

base::Result<bool> prepareClusterDirs(const base::Context& ctx, Invocation& inv) {
  initConfigs(inv);
  bool isStandaloneFlow = determineStandaloneFlowFlag(ctx, inv);
  if (auto r = initTerraformModules(inv.paths, isStandaloneFlow); !r) {
    return base::wrap("failed to initialize Terraform modules", r.error());
  }
  return isStandaloneFlow;
}

}  // namespace qvex::cmd
