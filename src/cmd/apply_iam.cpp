// The apply-iam command: installs the Q-Vex IAM resources when they are missing.
#include "cmd/commands.h"
#include "cmd/flagsets.h"
#include "cmd/kubeconfig_refresh.h"

namespace qvex::cmd {

namespace {

base::Result<void> applyIAMHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                                   const std::vector<std::string>&) {
  print("Installing Q-Vex IAM resources if not available.\n");
  auto flow = prepareClusterDirs(ctx, inv);
  if (!flow) return flow.error();
  return notAvailableYet("the IAM resources installation");
}

}  // namespace

cli::Command newApplyIAMCmd(Options& opts) {
  cli::Command c;
  c.name = "apply-iam";
  c.shortHelp = "apply-iam installs the Q-Vex IAM resources if they are missing";
  FlagSets sets = parseFlagSets(opts);
  attachFlagSets(c, {&sets.standaloneFlagSet, &sets.mgmtServerFlagSet, &sets.tfFlagSet},
                 {"cluster", "region"});
  c.run = applyIAMHandler;
  return c;
}

}  // namespace qvex::cmd
