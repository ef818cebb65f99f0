// The named option sets.
#include "app/flagsets.h"

#include "build_info.h"
#include "install/cluster_dirs.h"
#include "product/cluster_names.h"

namespace qvex::app {

std::string defaultImage(const std::string& image) {
  return std::string(build::kRegistryPath) + "/" + image;
}

FlagSets parseFlagSets(Invocation& inv) {
  Options& opts = inv.opts;
  using cli::BoolOption;
  using cli::StringOption;
  FlagSets sets;
  MgmtServerOptions& mgmt = opts.mgmtServer;
  sets.mgmtServerFlagSet = {"mgmt-server", {}};
  sets.mgmtServerFlagSet.options = {
      StringOption("region", 0, &mgmt.region, "",
                   "Region the Management Server instance will be deployed in."),
      StringOption(
          "mgmt-server-ami-id", 0, &mgmt.mgmtServerAMIID, "",
          "By default, qvex-setup auto-detects the latest Management Server AMI in the region. Use "
          "this flag to specify a custom AMI ID."),
      StringOption("ssh-key-pair-name", 0, &mgmt.sshKeyPairName, "",
                   "Name of the SSH key pair to use for the Management Server instance."),
      BoolOption(
          "termination-protection", &mgmt.terminationProtection, true,
          "A flag to enable/disable termination protection of the Management Server instance."),
  };

  sets.nsurgeFlagSet = {"nsurge", {}};
  sets.nsurgeFlagSet.options = {
      BoolOption("enable-hyperthreading", &opts.nsurge.nsurgeEnableHyperthreading, true,
                 "A flag to enable/disable hyperthreading on the N-Surge instances."),
      BoolOption("enable-balloon", &opts.nsurge.nsurgeEnableBalloon, true,
                 "A flag to enable/disable the balloon driver on the N-Surge instances."),
  };

  sets.tfFlagSet = {"tf", {}};
  sets.tfFlagSet.options = {
      // Kept text, see docs/kept-texts.md.
      StringOption(
          "environment", 0, &opts.tf.environment, product::kK8sEnvironment,
          "The environment configuration profile to used while installing Q-Vex. Supported "
          "values: [k8s]")
          .withCompletion(cli::CompleteValues({product::kK8sEnvironment})),
      // Kept text, see docs/kept-texts.md.
      StringOption(
          "module-src-dir", 0, &opts.tf.moduleSrcDir, "",
          "Use this flag to load the Q-Vex Terraform modules from a local directory. The value "
          "must be an absolute path to the local directory, containing the .tar.gz files of all "
          "the Q-Vex Terraform module. Each .tar.gz file must be named after the convention "
          "'qvex-<module-name>-<version>.tar.gz', as seen in the qvex-setup GitHub release page.")
          .withCompletion(cli::CompleteDirectories()),
      BoolOption(
          "override-existing-params", &opts.tf.overrideExistingParams, false,
          "Setting this to true during 'create-standalone' or 'precheck' will override the "
          "input variables defined in the main.tf of the qvex and infra-eks Terraform modules. "
          "This is useful to pull in new infrastructure configuration changes."),
  };

  sets.standaloneFlagSet = {"standalone", {}};
  sets.standaloneFlagSet.options = {
      StringOption(
          "cluster", 'c', &opts.standalone.clusterName, "",
          "Cluster name (and arbitrary name for standalone stack) which will be used as the "
          "prefix for all resources.")
          .withCompletion(
              cli::CompleteWith([&inv] { return install::existingClusterNames(inv.configRoot); })),
      StringOption(
          "vpc-cidr", 0, &opts.standalone.vpcCIDR, "",
          "CIDR block to be used for the new standalone VPC. Used only with 'create-standalone' "
          "command."),
  };

  sets.sshFlagSet = {"ssh", {}};
  sets.sshFlagSet.options = {
      StringOption("ssh-username", 0, &opts.ssh.sshUsername, "",
                   "Username to use for SSH connection to the Q-Vex Management Server."),
      StringOption(
          "ssh-private-key-file", 'i', &opts.ssh.sshPrivateKeyFile, "",
          "Path to the private key file to use for SSH connection to the Q-Vex Management Server. "
          "This private key must match that of the SSH key pair name used to install the Q-Vex "
          "Management Server.")
          .withCompletion(cli::CompleteFiles()),
  };

  sets.haFlagSet = {"ha", {}};
  sets.haFlagSet.options = {
      StringOption(
          "nfs-dns-name", 0, &opts.ha.nfsDNSName, "",
          "DNS name of the remote NFS server to be used for the HA Q-Vex. The Q-Vex Management "
          "Server, controller and worker will share this remote file share. Not available for "
          "standalone stack."),
      StringOption(
          "nfs-security-group-id", 0, &opts.ha.nfsSecgroupID, "",
          "Security group ID of the NFS server to be used for the HA cluster. Not available for "
          "standalone stack."),
  };

  sets.destroyFlagSet = {"destroy", {}};
  sets.destroyFlagSet.options = {
      BoolOption("refresh", &opts.destroy.destroyRefresh, true,
                 "This corresponds to the 'refresh' flag in Terraform. If set to false, Terraform "
                 "will destroy the resources without refreshing the state."),
  };

  sets.k8sFlagSet = {"kubernetes", {}};
  sets.k8sFlagSet.options = {
      StringOption("csi-image", 0, &opts.k8s.csiImage, defaultImage("aws-ebs-csi-driver:v1.37.0"),
                   "Docker image name for the Container Storage Interface (CSI) plugin"),
      StringOption("cni-image", 0, &opts.k8s.cniImage, defaultImage("aws-vpc-cni-driver:v1.19.0"),
                   "Docker image name for the Container Network Interface (CNI) plugin"),
      StringOption("cni-init-image", 0, &opts.k8s.cniInitImage,
                   defaultImage("aws-vpc-cni-init:v1.19.0"),
                   "Docker image name for the Container Network Interface (CNI) Init plugin"),
  };

  sets.guardFlagSet = {"guard", {}};
  sets.guardFlagSet.options = {
      cli::RepeatedOption(
          "allow-replace", &opts.guard.allowReplace,
          "Let the apply delete (replace or destroy) the resource at this Terraform address, "
          "exactly as a refusal lists it; repeat the option for each address. Without it, an "
          "apply whose plan would delete a resource changes nothing."),
  };
  return sets;
}

void attachFlagSets(cli::Command& cmd, const std::vector<const FlagSet*>& sets,
                    std::vector<std::string> required) {
  for (const FlagSet* set : sets) {
    for (const auto& opt : set->options) cmd.addOption(opt);
  }
  cmd.required = std::move(required);
}

}  // namespace qvex::app
