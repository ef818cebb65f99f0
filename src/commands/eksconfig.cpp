// The eksconfig command: integrates the product with the EKS cluster.
#include "install/eksconfig.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/flagsets.h"
#include "app/invocation.h"
#include "base/io.h"
#include "base/strings.h"
#include "commands/commands.h"

namespace qvex::commands {

namespace {

base::Result<void> eksconfigHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                                    const std::vector<std::string>&) {
  base::print("Initializing Q-Vex configs, modules, etc...\n");
  auto flow = app::prepareClusterDirs(ctx, inv);
  if (!flow) return flow.error();
  const app::K8sOptions& k = inv.opts.k8s;
  const install::EKSConfigImages images{k.cniImage, k.cniInitImage, k.csiImage};
  if (auto r =
          install::runEKSConfig(ctx, app::clusterAccess(inv), images, app::moduleFiles(inv), *flow);
      !r) {
    return base::wrap("failed to configure EKS", r.error());
  }
  return {};
}

}  // namespace

CommandEntry newEKSConfigCmd(Invocation& inv) {
  cli::Command c;
  c.name = "eksconfig";
  c.shortHelp = "eksconfig configures an EKS cluster to integrate with Q-Vex.";
  c.example =
      "  # Apply the Q-Vex EKS configuration: map the controller and worker IAM roles in the\n"
      "  # aws-auth ConfigMap, apply nodegroup affinity to the AWS CNI DaemonSet, install the\n"
      "  # Crv AWS CNI DaemonSet and install qKarpenter\n"
      "  qvex-setup eksconfig --cluster my-eks-cluster\n"
      "\n"
      "  # Re-apply on a standalone stack to show drifts between the desired configuration and\n"
      "  # the Kubernetes objects\n"
      "  qvex-setup eksconfig --cluster my-stack";
  app::FlagSets sets = app::parseFlagSets(inv);
  app::attachFlagSets(
      c, {&sets.standaloneFlagSet, &sets.tfFlagSet, &sets.k8sFlagSet, &sets.guardFlagSet},
      {"cluster"});
  c.run = app::bindInvocation(inv, eksconfigHandler);
  return {std::move(c), Startup{.guardsApplies = true}};
}

}  // namespace qvex::commands
