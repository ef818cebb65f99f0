// The apply-iam command: makes sure the N-Surge IAM resources of the cluster exist.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/flagsets.h"
#include "app/invocation.h"
#include "base/io.h"
#include "base/strings.h"
#include "commands/commands.h"
#include "install/iam.h"
#include "install/lookups.h"

namespace qvex::commands {

namespace {

base::Result<void> applyIAMHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                                   const std::vector<std::string>&) {
  base::print("Installing Q-Vex IAM resources if not available.\n");
  auto flow = app::prepareClusterDirs(ctx, inv);
  if (!flow) return flow.error();
  const install::ClusterAccess cluster = app::clusterAccess(inv);
  auto eks = install::describeEKSCluster(ctx, install::lookupScope(cluster));
  // Kept text, see docs/kept-texts.md.
  if (!eks) return base::wrap("failed to describe EKS cluster", eks.error());
  if (auto r = install::applyNSurgeIAM(ctx, cluster, app::moduleFiles(inv),
                                       inv.opts.global.applyTimeout, eks->cluster);
      !r) {
    return base::wrap("failed to apply N-Surge IAM roles", r.error());
  }
  base::print("Successfully installed N-Surge IAM resources.\n");
  return {};
}

}  // namespace

CommandEntry newApplyIAMCmd(Invocation& inv) {
  cli::Command c;
  c.name = "apply-iam";
  c.shortHelp = "apply-iam installs the Q-Vex IAM resources if they are missing";
  app::FlagSets sets = app::parseFlagSets(inv);
  app::attachFlagSets(
      c, {&sets.standaloneFlagSet, &sets.mgmtServerFlagSet, &sets.tfFlagSet, &sets.guardFlagSet},
      {"cluster", "region"});
  c.run = app::bindInvocation(inv, applyIAMHandler);
  return {std::move(c), Startup{.createsResources = true, .guardsApplies = true}};
}

}  // namespace qvex::commands
