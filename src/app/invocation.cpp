// The views of the run's invocation that the commands hand to the steps, and the opening of every
// cluster command.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "aws/state_store_url.h"
#include "base/files.h"
#include "base/strings.h"
#include "commands/commands.h"
#include "install/cluster_dirs.h"
#include "install/kube_target.h"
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
          .store = inv.store ? &*inv.store : nullptr,
          .installation = inv.installation ? &inv.installation->record : nullptr,
          .clusterAnswer = inv.clusterAnswer ? &*inv.clusterAnswer : nullptr};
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

base::Result<void> createModuleDirs(const base::Context& ctx, Invocation& inv, bool enableInfra) {
  if (inv.installation) {
    if (auto r =
            install::recordInstallation(ctx, *inv.installation, inv.paths.configDir,
                                        inv.store ? &*inv.store : nullptr, true, inv.refusalHints);
        !r) {
      return r;
    }
  }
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
  bool isStandaloneFlow =
      install::determineStandaloneFlowFlag(ctx, inv.terraform, inv.paths, inv.logger);
  if (auto r = createModuleDirs(ctx, inv, isStandaloneFlow); !r) return r.error();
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

namespace {

// The store the cluster uses (given, or its directory's), reached; none without one.
base::Result<std::optional<install::StoreSite>> reachClusterStore(const base::Context& ctx,
                                                                  Invocation& inv,
                                                                  const std::string& configDir) {
  const std::string& cluster = inv.opts.standalone.clusterName;
  const std::string given = givenStateStore(inv);
  std::optional<aws::StateStore> address;
  if (!given.empty()) {
    auto parsed = aws::ParseStateStore(given);
    if (!parsed) return parsed.error();
    address = std::move(*parsed);
  }
  auto chosen = install::chooseStateStore(address, configDir, cluster);
  if (!chosen) return chosen.error();
  if (!*chosen) return std::nullopt;
  // They name the keys of the cluster's objects, as the prefix does.
  for (const auto& [what, value] :
       {std::pair<const char*, const std::string&>{"cluster name", cluster},
        {"environment", inv.opts.tf.environment}}) {
    if (!aws::IsASCII(value)) {
      return base::Error(fmt::format("invalid {} {} for the state store {}: {}", what,
                                     base::quote(value), aws::StateStoreURL(**chosen),
                                     aws::kNonASCIIKeyProblem));
    }
  }
  if (auto r = install::checkStoreTerraform(ctx, inv.terraform); !r) return r.error();
  auto site = install::openStateStore(ctx, inv.aws, **chosen);
  if (!site) return site.error();
  if (auto r = install::checkStoreOutsideInstallations(ctx, *site); !r) return r.error();
  if (auto r = install::checkBackendFiles(*site, cluster, configDir); !r) return r.error();
  return *std::move(site);
}

// Brings the cluster's module files down from the store and initialises Terraform where they
// changed.
base::Result<void> syncClusterStore(const base::Context& ctx, Invocation& inv,
                                    const install::StoreSite& site, const std::string& configDir) {
  const std::string& cluster = inv.opts.standalone.clusterName;
  auto synced = install::syncFromStore(ctx, site, cluster, configDir, inv.opts.tf.environment,
                                       inv.opts.tf.overrideExistingParams);
  if (!synced) return synced.error();
  if (!synced->ignoredKeys.empty()) {
    inv.logger.debug()
        .field("keys", synced->ignoredKeys)
        .msg("Objects under the cluster's prefix that are no module file of this run, left alone");
  }
  inv.terraform.explainLocks = true;

  // Terraform reads backend.tf and the modules at init: a directory whose files changed, or that
  // was never initialised here, gets it before any other run.
  std::set<std::string> dirs(synced->changedDirs.begin(), synced->changedDirs.end());
  for (std::string& dir : install::uninitialisedModuleDirs(configDir)) dirs.insert(dir);
  for (const std::string& dir : dirs) {
    if (auto r = terraform::Init(ctx, inv.terraform, dir); !r) {
      return base::wrap(
          fmt::format("failed to initialise Terraform in {} after the sync with the state store",
                      base::quote(dir)),
          r.error());
    }
  }
  return {};
}

}  // namespace

base::Result<void> resolveInstallation(const base::Context& ctx, Invocation& inv, bool opensStore,
                                       bool regionOption, bool keepsRecord) {
  const std::string& cluster = inv.opts.standalone.clusterName;
  inv.paths = install::initConfigs(inv.configRoot, cluster, inv.opts.tf.environment);
  const std::string& configDir = inv.paths.configDir;
  std::optional<install::StoreSite> site;
  if (opensStore) {
    auto reached = reachClusterStore(ctx, inv, configDir);
    if (!reached) return reached.error();
    site = *std::move(reached);
  }
  auto run = install::resolveRunIdentity(ctx, inv.aws, cluster, inv.opts.global.httpTimeout);
  if (!run) return run.error();
  inv.refusalHints = {.regionOption = regionOption};
  const install::StoreSite* sitePtr = site ? &*site : nullptr;
  auto checked =
      install::checkInstallation(ctx, run->identity, configDir, sitePtr, inv.refusalHints);
  if (!checked) {
    // Another operator destroyed the installation this directory is a working copy of: what it
    // holds describes nothing any more, and the next run must not take it for an installation.
    if (base::errors::as<install::InstallationDestroyed>(checked.error())) {
      if (auto r = base::removeAll(configDir); !r) {
        return base::wrap(fmt::format("{}; removing it failed", checked.error().message()),
                          r.error());
      }
    }
    return checked.error();
  }
  if (site) {
    // The first run on this machine for the cluster in the store: an identity that could lock a
    // state but not release it would leave a lock nobody can remove.
    std::error_code ec;
    if (!std::filesystem::exists(configDir + "/" + install::kStoreAddressFile, ec)) {
      if (auto r = install::probeStoreRights(ctx, *site, cluster); !r) return r;
    }
    if (auto r = syncClusterStore(ctx, inv, *site, configDir); !r) return r;
  }
  if (keepsRecord) {
    if (auto r =
            install::recordInstallation(ctx, *checked, configDir, sitePtr, false, inv.refusalHints);
        !r) {
      return r;
    }
  }
  inv.installation = *std::move(checked);
  inv.clusterAnswer = std::move(run->clusterAnswer);
  inv.store = std::move(site);
  if (inv.kube) {
    // Checked now, applied at the first step that takes the client: a command that makes no
    // Kubernetes call (destroy of a cluster gone) needs no match.
    const install::KubeTarget target =
        install::judgeKubeTarget(inv.kube->config, cluster, inv.aws.Region, &*inv.clusterAnswer);
    if (target.verdict != install::KubeTarget::Verdict::Same) {
      inv.kube->target = std::make_shared<k8s::TargetCheck>();
      if (target.verdict == install::KubeTarget::Verdict::Other) {
        inv.kube->target->refusal = base::Error(target.message);
      } else {
        inv.kube->target->warning = target.message;
      }
    }
  }
  return {};
}

}  // namespace qvex::app
