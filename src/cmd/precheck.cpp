// The precheck command: assesses the target environment and configures the product module.
#include "cmd/commands.h"
#include "cmd/flagsets.h"
#include "cmd/precheck_steps.h"

namespace qvex::cmd {

namespace {

base::Result<void> precheckHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                                   const std::vector<std::string>&) {
  print("Initializing Q-Vex configs, modules, etc...\n");
  auto flow = prepareClusterDirs(ctx, inv);
  if (!flow) return flow.error();
  if (auto r = runPrecheck(ctx, inv, *flow); !r)
    return base::wrap("failed to run precheck", r.error());
  return {};
}

}  // namespace

cli::Command newPrecheckCmd(Options& opts) {
  cli::Command c;
  c.name = "precheck";
  c.shortHelp =
      "precheck determines if the target environment meets the prerequisites for installing Q-Vex";
  c.longHelp =
      "precheck determines if the target environment meets the prerequisites for installing "
      "Q-Vex.\n\n"
      "It also checks that the Q-Vex IAM resources exist, and writes the generated Q-Vex "
      "Terraform module\nconfiguration that 'apply' then installs. Later runs leave an existing "
      "configuration untouched\nunless --override-existing-params is set.";
  c.example =
      "  # Check an existing standalone stack\n"
      "  qvex-setup precheck --cluster my-stack --region us-east-1\n"
      "\n"
      "  # Check an existing EKS cluster and name the EC2 key pair of the Management Server\n"
      "  # (missing Q-Vex IAM resources are installed by 'apply-iam')\n"
      "  qvex-setup precheck --cluster my-eks-cluster --region us-east-1 --ssh-key-pair-name "
      "my-key\n"
      "\n"
      "  # Use a custom Management Server AMI instead of the latest one\n"
      "  qvex-setup precheck --cluster my-eks-cluster --region us-east-1 --ssh-key-pair-name "
      "my-key \\\n"
      "    --mgmt-server-ami-id ami-0123456789abcdef0\n"
      "\n"
      "  # Use a remote NFS server (not available for a standalone stack)\n"
      "  qvex-setup precheck --cluster my-eks-cluster --region us-east-1 --ssh-key-pair-name "
      "my-key \\\n"
      "    --nfs-dns-name fs-0123456789abcdef0.efs.us-east-1.amazonaws.com \\\n"
      "    --nfs-security-group-id sg-0123456789abcdef0";
  FlagSets sets = parseFlagSets(opts);
  attachFlagSets(c,
                 {&sets.mgmtServerFlagSet, &sets.nsurgeFlagSet, &sets.standaloneFlagSet,
                  &sets.tfFlagSet, &sets.haFlagSet},
                 {"cluster", "region"});
  c.run = precheckHandler;
  return c;
}

}  // namespace qvex::cmd
