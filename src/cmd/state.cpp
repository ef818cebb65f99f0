// Program-wide state of the command shell.
#include "cmd/state.h"

namespace qvex::cmd {

std::string version = "dev";
std::string qvexModuleDownloadURL;
std::string iamModuleDownloadURL;
std::string qkarpenterModuleDownloadURL;
std::string infraEKSModuleDownloadURL;
qvex::Manifest qvexManifest;
base::Logger logger;

std::string configRoot;
std::string defaultKubeConfigPath;

std::string awsProfile;
std::string kubeconfig;
std::vector<std::string> awsSharedConfigFiles;
std::vector<std::string> awsSharedCredentialFiles;
cli::Duration httpTimeout = std::chrono::minutes(2);
cli::Duration applyTimeout = std::chrono::minutes(30);

std::string region;
std::string mgmtServerAMIID;
std::string sshKeyPairName;
bool terminationProtection = true;
bool nsurgeEnableHyperthreading = true;
bool nsurgeEnableBalloon = true;
std::string environment = "k8s";
std::string moduleSrcDir;
bool overrideExistingParams = false;
std::string clusterName;
std::string vpcCIDR;
std::string sshUsername;
std::string sshPrivateKeyFile;
std::string nfsDNSName;
std::string nfsSecgroupID;
bool destroyRefresh = true;
std::string csiImage;
std::string cniImage;
std::string cniInitImage;

std::string configDir;
std::string qvexModuleConfigDir;
std::string iamModuleConfigDir;
std::string qkarpenterModuleConfigDir;
std::string infraModuleConfigDir;

std::function<void()> fileLoggerClose;
bool enableSnapshotIDCheck = false;

}  // namespace qvex::cmd
