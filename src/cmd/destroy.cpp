// The destroy command: removes the Q-Vex installation of one cluster name.
#include "cmd/commands.h"
#include "cmd/flagsets.h"
#include "cmd/kubeconfig_refresh.h"

namespace qvex::cmd {

namespace {

base::Result<void> destroyHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                                  const std::vector<std::string>&) {
  print("Initializing Q-Vex configs, modules, etc...\n");
  auto flow = prepareClusterDirs(ctx, inv);
  if (!flow) return flow.error();
  return notAvailableYet("destroy");
}

}  // namespace

cli::Command newDestroyCmd(Options& opts) {
  cli::Command c;
  c.name = "destroy";
  c.shortHelp = "destroy deletes the Q-Vex installation";
  c.example =
      "  # Destroy a standalone stack: deletes all its VPC and EKS resources, Q-Vex included\n"
      "  qvex-setup destroy --cluster my-stack\n"
      "\n"
      "  # Destroy the Q-Vex installation beside an existing EKS cluster (the cluster stays)\n"
      "  qvex-setup destroy --cluster my-eks-cluster";
  FlagSets sets = parseFlagSets(opts);
  attachFlagSets(c, {&sets.standaloneFlagSet, &sets.destroyFlagSet}, {"cluster"});
  c.run = destroyHandler;
  return c;
}

}  // namespace qvex::cmd
