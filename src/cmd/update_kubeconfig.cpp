// The update-kubeconfig command: renews the EKS token of a standalone stack in the kubeconfig.
#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/flagsets.h"
#include "cmd/kubeconfig_refresh.h"
#include "cmd/paths.h"

namespace qvex::cmd {

namespace {

base::Result<void> updateKubeconfigHandler(const base::Context& ctx, Invocation& inv,
                                           cli::Command& cmd, const std::vector<std::string>&) {
  print(fmt::format("Initializing Q-Vex configs, modules, etc. for standalone stack {}...\n",
                    base::quote(inv.opts.standalone.clusterName)));
  inv.paths = initConfigs(inv.configRoot, inv.opts.standalone.clusterName, inv.opts.tf.environment);
  if (!determineStandaloneFlowFlag(ctx, inv.terraform, inv.paths, inv.logger)) {
    return base::Error(fmt::format(
        "not a standalone flow. Note: {} only works with standalone stack", base::quote(cmd.name)));
  }
  if (auto r = initTerraformModules(inv.paths, true); !r) {
    return base::wrap("failed to initialize Terraform modules", r.error());
  }
  print(fmt::format("Updating kubeconfig file at {}...\n", inv.opts.global.kubeconfig));
  if (auto r = runUpdateKubeconfig(ctx, clusterAccess(inv).kubeconfigRefresh()); !r)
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
  FlagSets sets = parseFlagSets(inv);
  attachFlagSets(c, {&sets.standaloneFlagSet}, {"cluster"});
  c.run = bindInvocation(inv, updateKubeconfigHandler);
  return {std::move(c), Startup{.readsClusterOnly = true}};
}

}  // namespace qvex::cmd
