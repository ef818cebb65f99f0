// The update-kubeconfig command: renews the EKS token of a standalone stack in the kubeconfig.
#include <fmt/format.h>

#include "app/flagsets.h"
#include "base/io.h"
#include "base/strings.h"
#include "commands/commands.h"
#include "install/cluster_dirs.h"
#include "install/kubeconfig_refresh.h"

namespace qvex::commands {

namespace {

base::Result<void> updateKubeconfigHandler(const base::Context& ctx, Invocation& inv,
                                           cli::Command& cmd, const std::vector<std::string>&) {
  base::print(fmt::format("Initializing Q-Vex configs, modules, etc. for standalone stack {}...\n",
                          base::quote(inv.opts.standalone.clusterName)));
  if (!install::determineStandaloneFlowFlag(ctx, inv.terraform, inv.paths, inv.logger)) {
    return base::Error(fmt::format(
        "not a standalone flow. Note: {} only works with standalone stack", base::quote(cmd.name)));
  }
  if (auto r = app::createModuleDirs(ctx, inv, true); !r) return r;
  base::print(fmt::format("Updating kubeconfig file at {}...\n",
                          base::bareOrQuoted(inv.opts.global.kubeconfig)));
  if (auto r = install::runUpdateKubeconfig(ctx, app::clusterAccess(inv).kubeconfigRefresh()); !r)
    return base::wrap("failed to update kube config", r.error());
  return {};
}

}  // namespace

CommandEntry newUpdateKubeconfigCmd(Invocation& inv) {
  cli::Command c;
  c.name = "update-kubeconfig";
  c.shortHelp =
      "update-kubeconfig updates the target kubeconfig file with the new standalone EKS cluster "
      "information";
  c.longHelp =
      "update-kubeconfig updates the target kubeconfig file with the new standalone EKS cluster "
      "information.\n\n"
      "It also renews the STS token used to reach the standalone EKS cluster. That token expires "
      "after 60 minutes,\nafter which every request to the cluster fails with a server-side "
      "'Unauthorized' error.";
  c.example =
      "  # Generate a new token for an existing standalone stack\n"
      "  qvex-setup update-kubeconfig --cluster my-stack";
  app::FlagSets sets = app::parseFlagSets(inv);
  app::attachFlagSets(c, {&sets.standaloneFlagSet}, {"cluster"});
  c.run = app::bindInvocation(inv, updateKubeconfigHandler);
  return {std::move(c), Startup{.readsClusterOnly = true}};
}

}  // namespace qvex::commands
