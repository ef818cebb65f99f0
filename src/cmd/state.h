// Program-wide state of the command shell: written during start-up, read by the handlers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "cmd/cli.h"
#include "qvex/manifest.h"

namespace qvex::cmd {

// Build version ("dev" unless the build injected one) and the module download locations.
extern std::string version;
extern std::string qvexModuleDownloadURL;
extern std::string iamModuleDownloadURL;
extern std::string qkarpenterModuleDownloadURL;
extern std::string infraEKSModuleDownloadURL;
extern qvex::Manifest qvexManifest;
extern base::Logger logger;

// Computed when the command tree is built.
extern std::string configRoot;
extern std::string defaultKubeConfigPath;

// Global options.
extern std::string awsProfile;
extern std::string kubeconfig;
extern std::vector<std::string> awsSharedConfigFiles;
extern std::vector<std::string> awsSharedCredentialFiles;
extern cli::Duration httpTimeout;
extern cli::Duration applyTimeout;

// Options of the eight option sets.
extern std::string region;
extern std::string mgmtServerAMIID;
extern std::string sshKeyPairName;
extern bool terminationProtection;
extern bool nsurgeEnableHyperthreading;
extern bool nsurgeEnableBalloon;
extern std::string environment;
extern std::string moduleSrcDir;
extern bool overrideExistingParams;
extern std::string clusterName;
extern std::string vpcCIDR;
extern std::string sshUsername;
extern std::string sshPrivateKeyFile;
extern std::string nfsDNSName;
extern std::string nfsSecgroupID;
extern bool destroyRefresh;
extern std::string csiImage;
extern std::string cniImage;
extern std::string cniInitImage;

// Per-cluster paths (initConfigs).
extern std::string configDir;
extern std::string qvexModuleConfigDir;
extern std::string iamModuleConfigDir;
extern std::string qkarpenterModuleConfigDir;
extern std::string infraModuleConfigDir;

// Start-up state.
extern std::function<void()> fileLoggerClose;
extern bool enableSnapshotIDCheck;

}  // namespace qvex::cmd
