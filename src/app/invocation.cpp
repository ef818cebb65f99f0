// The views of the run's invocation that the commands hand to the steps, and the opening of every
// cluster command.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "aws/state_store_url.h"
#include "base/strings.h"
#include "commands/commands.h"
#include "install/cluster_dirs.h"
#include "precheck/steps.h"

namespace qvex::app {

cli::Handler bindInvocation(Invocation& inv, InvocationHandler fn) {
  return [&inv, fn](const base::Context& ctx, cli::Command& cmd,
                    const std::vector<std::string>& args) { return fn(ctx, inv, cmd, args); };
}

install::ClusterAccess clusterAccess(Invocation& inv) {
  return {.clusterName = inv.opts.standalone.clusterName,
          .paths = inv.paths,
          .aws = inv.aws,
          .terraform = inv.terraform,
          .kube = inv.kube,
          .kubeconfig = inv.opts.global.kubeconfig,
          .httpTimeout = inv.opts.global.httpTimeout,
          .logger = inv.logger,
          .store = inv.store ? &*inv.store : nullptr};
}

precheck::PrecheckSettings precheckSettings(const Invocation& inv) {
  const Options& o = inv.opts;
  precheck::AssessSettings s;
  s.region = inv.aws.Region;
  s.enableHyperthreading = o.nsurge.nsurgeEnableHyperthreading;
  s.enableBalloon = o.nsurge.nsurgeEnableBalloon;
  s.environment = o.tf.environment;
  s.mgmtServerAMIID = o.mgmtServer.mgmtServerAMIID;
  s.moduleSrcDir = o.tf.moduleSrcDir;
  s.nfsDNSName = o.ha.nfsDNSName;
  s.nfsSecurityGroupID = o.ha.nfsSecgroupID;
  s.version = inv.build.version;
  s.qvexModuleDownloadURL = inv.build.downloadURLs.qvexModuleDownloadURL;
  return {.assess = std::move(s),
          .sshKeyPairName = o.mgmtServer.sshKeyPairName,
          .terminationProtection = o.mgmtServer.terminationProtection,
          .reportJSON = o.precheck.reportJSON};
}

install::ModuleFiles moduleFiles(const Invocation& inv) {
  return {.dirs = inv.paths,
          .clusterName = inv.opts.standalone.clusterName,
          .moduleSrcDir = inv.opts.tf.moduleSrcDir,
          .overrideExistingParams = inv.opts.tf.overrideExistingParams,
          .version = inv.build.version,
          .downloadURLs = inv.build.downloadURLs,
          .store = inv.store ? &*inv.store : nullptr};
}

base::Result<void> createModuleDirs(Invocation& inv, bool enableInfra) {
  if (auto r = install::initTerraformModules(inv.paths, enableInfra); !r) {
    return base::wrap("failed to initialize Terraform modules", r.error());
  }
  if (!inv.store) return {};
  auto attached =
      install::attachModuleDirs(*inv.store, inv.opts.standalone.clusterName, inv.paths.configDir);
  if (!attached) return attached.error();
  return {};
}

base::Result<bool> prepareClusterDirs(const base::Context& ctx, Invocation& inv) {
  inv.paths = install::initConfigs(inv.configRoot, inv.opts.standalone.clusterName,
                                   inv.opts.tf.environment);
  bool isStandaloneFlow =
      install::determineStandaloneFlowFlag(ctx, inv.terraform, inv.paths, inv.logger);
  if (auto r = createModuleDirs(inv, isStandaloneFlow); !r) return r.error();
  return isStandaloneFlow;
}

std::string givenStateStore(const Invocation& inv) {
  if (!inv.opts.global.stateStore.empty()) return inv.opts.global.stateStore;
  const char* env = std::getenv(kStateStoreVariable);
  return env ? env : "";
}

bool mayUseStateStore(const Invocation& inv) {
  if (!givenStateStore(inv).empty()) return true;
  std::error_code ec;
  return std::filesystem::exists(
      inv.configRoot + "/" + inv.opts.standalone.clusterName + "/" + install::kStoreAddressFile,
      ec);
}

base::Result<void> openClusterStore(const base::Context& ctx, Invocation& inv) {
  const std::string& cluster = inv.opts.standalone.clusterName;
  const std::string given = givenStateStore(inv);
  std::optional<aws::StateStore> address;
  if (!given.empty()) {
    auto parsed = aws::ParseStateStore(given);
    if (!parsed) return parsed.error();
    address = std::move(*parsed);
  }
  const install::ClusterPaths paths =
      install::initConfigs(inv.configRoot, cluster, inv.opts.tf.environment);
  auto chosen = install::chooseStateStore(address, paths.configDir, cluster);
  if (!chosen) return chosen.error();
  if (!*chosen) return {};

  if (auto r = install::checkStoreTerraform(ctx, inv.terraform); !r) return r;
  auto site = install::openStateStore(ctx, inv.aws, **chosen);
  if (!site) return site.error();
  auto synced = install::syncFromStore(ctx, *site, cluster, paths.configDir,
                                       inv.opts.tf.overrideExistingParams);
  if (!synced) return synced.error();
  inv.terraform.explainLocks = true;

  // Terraform reads backend.tf and the modules at init: a directory whose files changed, or that
  // was never initialised here, gets it before any other run.
  std::set<std::string> dirs(synced->changedDirs.begin(), synced->changedDirs.end());
  for (std::string& dir : install::uninitialisedModuleDirs(paths.configDir)) dirs.insert(dir);
  for (const std::string& dir : dirs) {
    if (auto r = terraform::Init(ctx, inv.terraform, dir); !r) {
      return base::wrap(
          fmt::format("failed to initialise Terraform in {} after the sync with the state store",
                      base::quote(dir)),
          r.error());
    }
  }
  inv.store = std::move(*site);
  return {};
}

}  // namespace qvex::app
