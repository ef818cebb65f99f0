// One run of the program: what the start-up builds from the command line and the build, handed
// to the command's handler, which passes on to each step what it needs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/session.h"
#include "base/logger.h"
#include "cli/cli.h"
#include "install/cluster_access.h"
#include "install/cluster_dirs.h"
#include "install/installation.h"
#include "install/module_files.h"
#include "install/state_store.h"
#include "k8s/client.h"
#include "product/manifest.h"
#include "render/module_source.h"
#include "terraform/terraform.h"

namespace qvex::base {
class PrivateDir;
}  // namespace qvex::base

namespace qvex::precheck {
struct PrecheckSettings;
}  // namespace qvex::precheck

namespace qvex::app {

// The environment variable that gives the state store when --state-store does not.
inline constexpr const char* kStateStoreVariable = "QVEX_STATE_STORE";

// The options every command inherits from the root. The defaults live with the options
// (root.cpp, flagsets.cpp), which also show them in the help.
struct GlobalOptions {
  std::string awsProfile;
  std::string kubeconfig;
  std::vector<std::string> awsSharedConfigFiles;
  std::vector<std::string> awsSharedCredentialFiles;
  bool kubeconfigGiven = false;  // --kubeconfig was on the command line, not its default
  cli::Duration httpTimeout{};
  cli::Duration applyTimeout{};
  // s3://BUCKET[/PREFIX] of the state store; empty: QVEX_STATE_STORE, or the cluster directory's.
  std::string stateStore;
};

// One struct per named option set.
struct MgmtServerOptions {
  std::string region;
  std::string mgmtServerAMIID;
  std::string sshKeyPairName;
  bool terminationProtection = true;
};

struct NSurgeOptions {
  bool nsurgeEnableHyperthreading = true;
  bool nsurgeEnableBalloon = true;
};

struct TFOptions {
  std::string environment;
  std::string moduleSrcDir;
  bool overrideExistingParams = false;
};

struct StandaloneOptions {
  std::string clusterName;
  std::string vpcCIDR;
};

struct SSHOptions {
  std::string sshUsername;
  std::string sshPrivateKeyFile;
};

struct HAOptions {
  std::string nfsDNSName;
  std::string nfsSecgroupID;
};

struct DestroyOptions {
  bool destroyRefresh = true;
};

// precheck's own option: where the report also goes as JSON (empty: nowhere).
struct PrecheckOptions {
  std::string reportJSON;
};

// plan's own options: which module, and whether to plan its removal.
struct PlanOptions {
  std::string module;
  bool destroy = false;
};

// status's own options: one JSON document instead of the report, and no drift plans.
struct StatusOptions {
  bool json = false;
  bool noDrift = false;
};

// What the operator allows an apply to delete: Terraform addresses, exactly as a refusal lists
// them (--allow-replace).
struct GuardOptions {
  std::vector<std::string> allowReplace;
};

struct K8sOptions {
  std::string csiImage;
  std::string cniImage;
  std::string cniInitImage;
};

struct Options {
  GlobalOptions global;
  MgmtServerOptions mgmtServer;
  NSurgeOptions nsurge;
  TFOptions tf;
  StandaloneOptions standalone;
  SSHOptions ssh;
  HAOptions ha;
  DestroyOptions destroy;
  K8sOptions k8s;
  PlanOptions plan;
  PrecheckOptions precheck;
  GuardOptions guard;
  StatusOptions status;
};

// The release this binary is: its version ("dev" unless the build injected one) and where the
// module archives of that version are downloaded from.
struct BuildInfo {
  std::string version = "dev";
  render::ModuleDownloadURLs downloadURLs;
};

struct Invocation {
  // The command tree binds its options to members and its handlers to the whole: a copy or a move
  // would leave them pointing at the old one.
  Invocation() = default;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  BuildInfo build;
  product::Manifest qvexManifest;
  base::Logger logger;

  // $HOME, $HOME/.qvex and $HOME/.kube/config, computed when the command tree is built.
  std::string homeDir;
  std::string configRoot;
  std::string defaultKubeConfigPath;

  // Filled by the parser: the options are bound to these members.
  Options opts;

  // The cluster's directories, computed by the start-up of a command with --cluster.
  install::ClusterPaths paths;

  // The clients, built by the start-up. The Kubernetes one is absent for the commands that start
  // without a cluster (create-standalone, version); replacing it is how a step switches to a
  // refreshed kubeconfig.
  bool enableSnapshotIDCheck = false;
  aws::Client aws;
  terraform::Client terraform;
  std::optional<k8s::Client> kube;
  // Why the Kubernetes client is absent, for a command whose start-up lets it fail.
  std::string kubeFailure;

  // The state store of the cluster, reached and synced by the start-up; absent without one.
  std::optional<install::StoreSite> store;

  // Whose the cluster's installation is, checked by the start-up against the account and region
  // this run acts in; absent for a command without --cluster.
  std::optional<install::CheckedInstallation> installation;
  install::RefusalHints refusalHints;
  // DescribeCluster's answer for --cluster (or its failure) as the start-up received it, so that
  // the command's first lookup of the cluster does not ask again; reset by a step that creates
  // the cluster.
  std::optional<aws::ClusterAnswer> clusterAnswer;

  // This run's private directory (a merged AWS file that Terraform reads), when it needs one;
  // removed with the invocation.
  std::shared_ptr<base::PrivateDir> runFiles;

  // The exit status of a run whose handler worked: 0, or what the handler chose to tell scripts
  // (status: 2 drift, 3 degraded, 4 nothing installed). A failure is always 1, with its "Error:"
  // line; these print none.
  int exitStatus = 0;

  // Closes the run log once it runs; empty before that and after it was closed.
  std::function<void()> fileLoggerClose;
};

// A command handler of this program: it works on the run's invocation.
using InvocationHandler = base::Result<void> (*)(const base::Context& ctx, Invocation& inv,
                                                 cli::Command& cmd,
                                                 const std::vector<std::string>& args);
// fn as the handler of a command of the tree bound to inv.
cli::Handler bindInvocation(Invocation& inv, InvocationHandler fn);

// The parts of the run that the shared steps read, each a view of inv (which must outlive it).
install::ClusterAccess clusterAccess(Invocation& inv);
install::ModuleFiles moduleFiles(const Invocation& inv);
precheck::PrecheckSettings precheckSettings(const Invocation& inv);

// The opening of every cluster command, after its first line: decides the flow and creates the
// state directories in inv.paths (the infra-eks one in the standalone flow). Returns the flow.
base::Result<bool> prepareClusterDirs(const base::Context& ctx, Invocation& inv);

// Records the installation (installation.h) and creates the cluster's module directories
// (initTerraformModules) in inv.paths and, with a state store, points them at it before any
// Terraform run there.
base::Result<void> createModuleDirs(const base::Context& ctx, Invocation& inv, bool enableInfra);

// --state-store, else QVEX_STATE_STORE; empty when neither is given.
std::string givenStateStore(const Invocation& inv);

// Whether the run may work with a state store: one is given, or the cluster directory names one.
// Such a run writes the directory even when the command only reads the cluster.
bool mayUseStateStore(const Invocation& inv);

// The start-up of a cluster command, once it holds the cluster's lock: computes the cluster's
// paths into inv, reaches the cluster's state
// store (given, or the one its directory uses; with opensStore), finds the account and region the
// run acts in, checks them against the installation's record (refusing another's installation
// before anything is brought down or written), then brings the module files down from the store
// and initialises Terraform again where they changed, and keeps the record where the installation
// already exists (with keepsRecord: a command that writes nothing leaves a missing record
// missing). regionOption: the command takes --region (the refusal names the way on).
base::Result<void> resolveInstallation(const base::Context& ctx, Invocation& inv, bool opensStore,
                                       bool regionOption, bool keepsRecord = true);

}  // namespace qvex::app
