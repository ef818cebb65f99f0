// The create-standalone command: a new VPC and EKS cluster with the product installed on them.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/flagsets.h"
#include "app/invocation.h"
#include "base/io.h"
#include "base/strings.h"
#include "commands/commands.h"
#include "install/apply.h"
#include "install/cluster_dirs.h"
#include "install/eksconfig.h"
#include "install/iam.h"
#include "install/kubeconfig_refresh.h"
#include "install/lookups.h"
#include "install/standalone.h"
#include "k8s/client.h"
#include "precheck/steps.h"
#include "product/cluster_names.h"
#include "terraform/outputs.h"

namespace qvex::commands {

namespace {

// Only this environment has a Kubernetes cluster to write a kubeconfig entry for and to integrate.
using product::kK8sEnvironment;

base::Result<void> createStandaloneHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                                           const std::vector<std::string>&) {
  const app::Options& o = inv.opts;
  base::print(fmt::format("Initializing Q-Vex configs, modules, etc. for standalone stack {}...\n",
                          base::quote(o.standalone.clusterName)));
  // A new stack takes the standalone flow without asking its modules.
  if (auto r = app::createModuleDirs(ctx, inv, true); !r) return r;

  base::print(
      fmt::format("Provisioning {} environment in {}...\n", o.tf.environment, inv.aws.Region));
  const install::ModuleFiles files = app::moduleFiles(inv);
  const install::StandaloneStack stack{.region = inv.aws.Region,
                                       .vpcCIDR = o.standalone.vpcCIDR,
                                       .sshKeyPairName = o.mgmtServer.sshKeyPairName,
                                       .environment = o.tf.environment};
  auto infra = install::applyInfra(ctx, inv.terraform, files, stack);
  if (!infra) return base::wrap("failed to apply the infra-eks module", infra.error());
  // The stack's cluster exists now, whatever the start-up's DescribeCluster answered.
  inv.clusterAnswer.reset();

  const bool k8s = o.tf.environment == kK8sEnvironment;
  if (k8s) {
    auto written = install::writeKubeconfig(ctx, *infra, o.global.kubeconfig,
                                            install::sessionTokenSource(inv.aws));
    // Kept text, see docs/kept-texts.md. No path in this message, unlike the refresh's own.
    if (!written) return base::wrap("failed to write to kube config file", written.error());
    base::print("kubeconfig file written to " + *written + "\n");
    auto kube = k8s::InitClient(*written);
    if (!kube) return base::wrap("failed to initialize kube client", kube.error());
    inv.kube = std::move(*kube);
  }

  const install::ClusterAccess cluster = app::clusterAccess(inv);
  auto eks = install::describeEKSCluster(ctx, install::lookupScope(cluster));
  // Kept text, see docs/kept-texts.md.
  if (!eks) return base::wrap("failed to describe EKS cluster", eks.error());
  if (auto r = install::applyNSurgeIAM(ctx, cluster, files, o.global.applyTimeout, eks->cluster);
      !r) {
    return base::wrap("failed to apply N-Surge IAM roles", r.error());
  }
  if (auto r = precheck::runPrecheck(ctx, cluster, app::precheckSettings(inv), files, true); !r)
    return base::wrap("failed to run precheck", r.error());
  if (auto r = install::runApply(ctx, cluster, true); !r)
    return base::wrap("failed to apply qvex module", r.error());
  if (k8s) {
    const install::EKSConfigImages images{o.k8s.cniImage, o.k8s.cniInitImage, o.k8s.csiImage};
    if (auto r = install::runEKSConfig(ctx, cluster, images, files, true); !r) {
      return base::wrap("failed to configure EKS", r.error());
    }
  }
  if (auto r = install::printQVEXOutputs(ctx, inv.terraform, inv.paths.qvexModuleConfigDir); !r) {
    return base::wrap("failed to print qvex outputs", r.error());
  }
  return {};
}

}  // namespace

CommandEntry newCreateStandaloneCmd(Invocation& inv) {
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
  app::FlagSets sets = app::parseFlagSets(inv);
  app::attachFlagSets(c,
                      {&sets.mgmtServerFlagSet, &sets.nsurgeFlagSet, &sets.standaloneFlagSet,
                       &sets.tfFlagSet, &sets.k8sFlagSet, &sets.guardFlagSet},
                      {"cluster", "region"});
  c.run = app::bindInvocation(inv, createStandaloneHandler);
  return {std::move(c), Startup{.kubeClient = false,
                                .snapshotIDsCheck = true,
                                .createsResources = true,
                                .guardsApplies = true}};
}

}  // namespace qvex::commands
