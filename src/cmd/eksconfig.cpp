// The eksconfig command: integrates an EKS cluster with the installed Q-Vex.
#include "cmd/commands.h"
#include "cmd/flagsets.h"
#include "cmd/kubeconfig_refresh.h"

namespace qvex::cmd {

namespace {

base::Result<void> eksconfigHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                                    const std::vector<std::string>&) {
  print("Initializing Q-Vex configs, modules, etc...\n");
  auto flow = prepareClusterDirs(ctx, inv);
  if (!flow) return flow.error();
  return notAvailableYet("the EKS integration");
}

}  // namespace

cli::Command newEKSConfigCmd(Options& opts) {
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
  FlagSets sets = parseFlagSets(opts);
  attachFlagSets(c, {&sets.standaloneFlagSet, &sets.tfFlagSet, &sets.k8sFlagSet}, {"cluster"});
  c.run = eksconfigHandler;
  return c;
}

}  // namespace qvex::cmd
