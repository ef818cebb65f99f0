// The destroy command: removes the Q-Vex installation of one cluster name.
#include "install/destroy.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/flagsets.h"
#include "app/invocation.h"
#include "base/io.h"
#include "base/strings.h"
#include "commands/commands.h"
#include "install/cluster_dirs.h"

namespace qvex::commands {

namespace {

base::Result<void> destroyHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                                  const std::vector<std::string>&) {
  base::print("Initializing Q-Vex configs, modules, etc...\n");
  auto flow = app::prepareClusterDirs(ctx, inv);
  if (!flow) return flow.error();
  const install::ClusterAccess cluster = app::clusterAccess(inv);
  auto destroyFlow = install::startDestroy(ctx, cluster, *flow);
  if (!destroyFlow) return destroyFlow.error();
  base::print(fmt::format("Removing Q-Vex Terraform modules at {}...\n", inv.paths.configDir));
  if (auto r = install::runDestroy(ctx, cluster, inv.opts.destroy.destroyRefresh, *destroyFlow);
      !r) {
    if (!install::onlyStateLeft(r.error())) {
      base::print(
          "Terraform didn't exit cleanly. Some resources may still exist. Try re-running the "
          "'destroy' command.\n");
    }
    // Kept text, see docs/kept-texts.md.
    return base::wrap("failed to destroy ", r.error());
  }
  return {};
}

}  // namespace

CommandEntry newDestroyCmd(Invocation& inv) {
  cli::Command c;
  c.name = "destroy";
  c.shortHelp = "destroy deletes the Q-Vex installation";
  c.example =
      "  # Destroy a standalone stack: deletes all its VPC and EKS resources, Q-Vex included\n"
      "  qvex-setup destroy --cluster my-stack\n"
      "\n"
      "  # Destroy the Q-Vex installation beside an existing EKS cluster (the cluster stays)\n"
      "  qvex-setup destroy --cluster my-eks-cluster";
  app::FlagSets sets = app::parseFlagSets(inv);
  app::attachFlagSets(c, {&sets.standaloneFlagSet, &sets.destroyFlagSet}, {"cluster"});
  c.run = app::bindInvocation(inv, destroyHandler);
  return {std::move(c), Startup{}};
}

}  // namespace qvex::commands
