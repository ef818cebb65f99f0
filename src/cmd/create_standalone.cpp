// The create-standalone command: a new VPC and EKS cluster with Q-Vex installed on it.
#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/flagsets.h"
#include "cmd/kubeconfig_refresh.h"
#include "cmd/paths.h"

namespace qvex::cmd {

namespace {

base::Result<void> createStandaloneHandler(const base::Context&, Invocation& inv, cli::Command&,
                                           const std::vector<std::string>&) {
  print(fmt::format("Initializing Q-Vex configs, modules, etc. for standalone stack {}...\n",
                    base::quote(inv.opts.standalone.clusterName)));
  initConfigs(inv);
  // A new stack takes the standalone flow without asking its modules.
  if (auto r = initTerraformModules(inv.paths, true); !r) {
    return base::wrap("failed to initialize Terraform modules", r.error());
  }
  return notAvailableYet("creating a standalone stack");
}

}  // namespace

cli::Command newCreateStandaloneCmd(Options& opts) {
  cli::Command c;
  c.name = "create-standalone";
  c.shortHelp =
      "create-standalone creates an independent stack comprised of a new AWS VPC, EKS cluster "
      "and all infrastructure resources needed to run Q-Vex.";
  c.example =
      "  # Create a stack; the new VPC and EKS cluster are named after the stack\n"
      "  qvex-setup create-standalone --cluster my-stack --region us-east-1 \\\n"
      "    --vpc-cidr 10.0.0.0/16 --ssh-key-pair-name my-key\n"
      "\n"
      "  # The same with a custom Management Server AMI\n"
      "  qvex-setup create-standalone --cluster my-stack --region us-east-1 \\\n"
      "    --vpc-cidr 10.0.0.0/16 --ssh-key-pair-name my-key --mgmt-server-ami-id "
      "ami-0123456789abcdef0\n"
      "\n"
      "  # Change the input parameters of an existing stack (resources may be replaced), here a\n"
      "  # new key pair and termination protection turned off\n"
      "  qvex-setup create-standalone --cluster my-stack --region us-east-1 \\\n"
      "    --override-existing-params --ssh-key-pair-name my-new-key "
      "--termination-protection=false\n"
      "\n"
      "  # Re-run on an existing stack without --override-existing-params to report the states of\n"
      "  # all its resources\n"
      "  qvex-setup create-standalone --cluster my-stack --region us-east-1\n"
      "\n"
      "  # Take the modules from a local directory for an air-gapped installation\n"
      "  # ('qvex-setup version' lists the module archives required)\n"
      "  qvex-setup create-standalone --cluster my-stack --region us-east-1 \\\n"
      "    --vpc-cidr 10.0.0.0/16 --ssh-key-pair-name my-key --module-src-dir /opt/qvex-modules";
  FlagSets sets = parseFlagSets(opts);
  attachFlagSets(c,
                 {&sets.mgmtServerFlagSet, &sets.nsurgeFlagSet, &sets.standaloneFlagSet,
                  &sets.tfFlagSet, &sets.k8sFlagSet},
                 {"cluster", "region"});
  c.run = createStandaloneHandler;
  return c;
}

}  // namespace qvex::cmd
