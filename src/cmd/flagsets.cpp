// The eight named option sets.
#include "cmd/flagsets.h"

#include "build_info.h"
#include "cmd/state.h"

namespace qvex::cmd {

FlagSet mgmtServerFlagSet;
FlagSet nsurgeFlagSet;
FlagSet tfFlagSet;
FlagSet standaloneFlagSet;
FlagSet sshFlagSet;
FlagSet haFlagSet;
FlagSet destroyFlagSet;
FlagSet k8sFlagSet;

namespace {

cli::Option str(std::string name, char shorthand, std::string* var, std::string def,
                std::string help) {
  *var = def;
  cli::Option o{name, shorthand, var, std::move(help), def.empty() ? "" : "\"" + def + "\""};
  o.reset = [var, def] { *var = def; };
  return o;
}

cli::Option boolean(std::string name, bool* var, bool def, std::string help) {
  *var = def;
  cli::Option o{name, 0, var, std::move(help), def ? "true" : ""};
  o.reset = [var, def] { *var = def; };
  return o;
}

}  // namespace

std::string defaultImage(const std::string& image) {
  return std::string(build::kRegistryPath) + "/" + image;
}

void parseFlagSets() {
  mgmtServerFlagSet = {"mgmt-server", {}};
  mgmtServerFlagSet.options = {
      str("region", 0, &region, "", "Region the Management Server instance will be deployed in."),
      str("mgmt-server-ami-id", 0, &mgmtServerAMIID, "",
          "By default, qvex-setup auto-detects the latest Management Server AMI in the region. Use "
          "this flag to specify a custom AMI ID."),
      str("ssh-key-pair-name", 0, &sshKeyPairName, "",
          "Name of the SSH key pair to use for the Management Server instance."),
      boolean("termination-protection", &terminationProtection, true,
              "A flag to enable/disable termination protection of the Management Server instance."),
  };

  nsurgeFlagSet = {"nsurge", {}};
  nsurgeFlagSet.options = {
      boolean("enable-hyperthreading", &nsurgeEnableHyperthreading, true,
              "A flag to enable/disable hyperthreading on the N-Surge instances."),
      boolean("enable-balloon", &nsurgeEnableBalloon, true,
              "A flag to enable/disable the balloon driver on the N-Surge instances."),
  };

  tfFlagSet = {"tf", {}};
  tfFlagSet.options = {
      str("environment", 0, &environment, "k8s",
          "The environment configuration profile to used while installing Q-Vex. Supported "
          "values: [k8s]"),
      str("module-src-dir", 0, &moduleSrcDir, "",
          "Use this flag to load the Q-Vex Terraform modules from a local directory. The value "
          "must be an absolute path to the local directory, containing the .tar.gz files of all "
          "the Q-Vex Terraform module. Each .tar.gz file must be named after the convention "
          "'qvex-<module-name>-<version>.tar.gz', as seen in the qvex-setup GitHub release page."),
      boolean("override-existing-params", &overrideExistingParams, false,
              "Setting this to true during 'create-standalone' or 'precheck' will override the "
              "input variables defined in the main.tf of the qvex and infra-eks Terraform modules. "
              "This is useful to pull in new infrastructure configuration changes."),
  };

  standaloneFlagSet = {"standalone", {}};
  standaloneFlagSet.options = {
      str("cluster", 'c', &clusterName, "",
          "Cluster name (and arbitrary name for standalone stack) which will be used as the "
          "prefix for all resources."),
      str("vpc-cidr", 0, &vpcCIDR, "",
          "CIDR block to be used for the new standalone VPC. Used only with 'create-standalone' "
          "command."),
  };

  sshFlagSet = {"ssh", {}};
  sshFlagSet.options = {
      str("ssh-username", 0, &sshUsername, "",
          "Username to use for SSH connection to the Q-Vex Management Server."),
      str("ssh-private-key-file", 'i', &sshPrivateKeyFile, "",
          "Path to the private key file to use for SSH connection to the Q-Vex Management Server. "
          "This private key must match that of the SSH key pair name used to install the Q-Vex "
          "Management Server."),
  };

  haFlagSet = {"ha", {}};
  haFlagSet.options = {
      str("nfs-dns-name", 0, &nfsDNSName, "",
          "DNS name of the remote NFS server to be used for the HA Q-Vex. The Q-Vex Management "
          "Server, controller and worker will share this remote file share. Not available for "
          "standalone stack."),
      str("nfs-security-group-id", 0, &nfsSecgroupID, "",
          "Security group ID of the NFS server to be used for the HA cluster. Not available for "
          "standalone stack."),
  };

  destroyFlagSet = {"destroy", {}};
  destroyFlagSet.options = {
      boolean("refresh", &destroyRefresh, true,
              "This corresponds to the 'refresh' flag in Terraform. If set to false, Terraform "
              "will destroy the resources without refreshing the state."),
  };

  k8sFlagSet = {"kubernetes", {}};
  k8sFlagSet.options = {
      str("csi-image", 0, &csiImage, defaultImage("aws-ebs-csi-driver:v1.37.0"),
          "Docker image name for the Container Storage Interface (CSI) plugin"),
      str("cni-image", 0, &cniImage, defaultImage("aws-vpc-cni-driver:v1.19.0"),
          "Docker image name for the Container Network Interface (CNI) plugin"),
      str("cni-init-image", 0, &cniInitImage, defaultImage("aws-vpc-cni-init:v1.19.0"),
          "Docker image name for the Container Network Interface (CNI) Init plugin"),
  };
}

void attachFlagSets(cli::Command& cmd, const std::vector<const FlagSet*>& sets,
                    std::vector<std::string> required) {
  for (const FlagSet* set : sets) {
    for (const auto& opt : set->options) cmd.addOption(opt);
  }
  cmd.required = std::move(required);
}

}  // namespace qvex::cmd
