// The teardown of one cluster name's installation: its opening, the modules in order, the
// directory last.
#include "install/destroy.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "aws/eks_inventory.h"
#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "install/access_entries.h"
#include "install/eksconfig.h"
#include "install/kubeconfig_refresh.h"
#include "install/state_store.h"
#include "k8s/api_errors.h"
#include "k8s/cni.h"
#include "product/cluster_names.h"
#include "terraform/state.h"
#include "terraform/terraform.h"

namespace qvex::install {

const base::Error ErrInfraStateLeft("the infra-eks Terraform state still lists resources");
const base::Error ErrModuleStateLeft("a module's Terraform state still lists resources");

namespace {

using product::kCrvCNIName;
using product::kSystemNamespace;
// Written into the cluster directory when a destroy starts in the standalone flow. The product
// module goes first and its outputs are what tell the flow, so without it a re-run after a failed
// infra-eks step would read the existing-cluster flow and stop at the stack's state.
constexpr const char* kStandaloneDestroyMarker = ".destroying-standalone";

std::string dirName(const std::string& dir) { return dir.substr(dir.rfind('/') + 1); }

// Whether the module's Terraform state lists a resource, wherever the state is kept.
base::Result<bool> stateListsResources(const base::Context& ctx, const ClusterAccess& cluster,
                                       const std::string& dir) {
  if (!cluster.store) return terraform::StateListsResources(dir);
  return storedStateListsResources(ctx, *cluster.store, cluster.terraform, cluster.clusterName,
                                   cluster.paths.configDir, dirName(dir));
}

// The module directories of the cluster whose state still lists resources, sorted. An infra-eks
// one matters most: a standalone stack whose creation stopped before its product module was
// applied reads as the existing-cluster flow, so its VPC and EKS cluster are not in the list of
// modules, and deleting the directory would lose the only record of them. With a store, its
// states are the ones asked, whether or not this machine has their directories.
base::Result<std::vector<std::string>> statesWithResources(const base::Context& ctx,
                                                           const ClusterAccess& cluster) {
  const std::string& configDir = cluster.paths.configDir;
  std::vector<std::string> names;
  if (cluster.store) {
    auto stored = storedStates(ctx, *cluster.store, cluster.clusterName);
    if (!stored) return stored.error();
    names = std::move(*stored);
  } else if (DIR* d = ::opendir(configDir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.ends_with(kModuleDirSuffix)) names.emplace_back(name);
    }
    ::closedir(d);
  }
  std::vector<std::string> found;
  for (const std::string& name : names) {
    const std::string dir = configDir + "/" + name;
    auto lists = stateListsResources(ctx, cluster, dir);
    if (!lists) return lists.error();
    if (*lists) found.push_back(dir);
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool hasModuleFile(const std::string& dir) {
  return base::pathExists(dir + "/" + kStoredModuleFile).value_or(false);
}

bool isInfraDir(const std::string& dir) {
  std::string_view name = std::string_view(dir).substr(dir.rfind('/') + 1);
  return name.starts_with("infra-");
}

// The failure for a module directory whose state still lists resources. An infra-eks one says
// what is at stake: the stack's VPC and EKS cluster.
base::Error stateLeft(const std::string& dir) {
  const bool infra = isInfraDir(dir);
  return base::wrapAs(
      fmt::format("the {} at {} still holds Terraform state{}; the cluster directory is kept. "
                  "Remove them with: terraform -chdir={} destroy -auto-approve",
                  infra ? "infra-eks module" : "module", base::quote(dir),
                  infra ? ", so the stack's VPC and EKS cluster may still exist"
                        : " that lists resources, so they may still exist",
                  base::ShellQuote(dir)),
      infra ? ErrInfraStateLeft : ErrModuleStateLeft);
}

}  // namespace

bool onlyStateLeft(const base::Error& err) {
  const std::vector<base::Error> parts =
      err.wrapped().size() > 1 ? err.wrapped() : std::vector<base::Error>{err};
  return std::all_of(parts.begin(), parts.end(), [](const base::Error& part) {
    return base::errors::is(part, ErrInfraStateLeft) || base::errors::is(part, ErrModuleStateLeft);
  });
}

base::Result<DestroyFlow> startDestroy(const base::Context& ctx, const ClusterAccess& cluster,
                                       bool isStandaloneFlow) {
  const ClusterPaths& paths = cluster.paths;
  const std::string marker = paths.configDir + "/" + kStandaloneDestroyMarker;
  DestroyFlow destroyFlow;
  if (isStandaloneFlow) {
    destroyFlow = DestroyFlow::Standalone;
    if (auto r = base::writeFileAtomic(marker, ""); !r) {
      return base::wrap("failed to record the start of the stack's destroy", r.error());
    }
  } else if (base::pathExists(marker).value_or(false) &&
             stateListsResources(ctx, cluster, paths.infraModuleConfigDir).value_or(false)) {
    cluster.logger.info()
        .field("marker", marker)
        .msg("An earlier destroy of this standalone stack did not finish; going on with it");
    destroyFlow = DestroyFlow::StandaloneResumed;
  } else {
    destroyFlow = DestroyFlow::ExistingCluster;
    if (auto r = deleteCNIDaemonSet(ctx, cluster.aws, cluster.currentKube(), cluster.clusterName,
                                    cluster.logger);
        !r) {
      // Kept text, see docs/kept-texts.md.
      return base::wrap("failed to delete CNI's DaemonSet", r.error());
    }
  }
  return destroyFlow;
}

base::Result<void> deleteCNIDaemonSet(const base::Context& ctx, const aws::Client& session,
                                      const k8s::Client* kubeOrNull, const std::string& clusterName,
                                      const base::Logger& logger) {
  auto exists = aws::IsClusterExist(ctx, session, clusterName);
  if (!exists) {
    return base::wrap(
        fmt::format("failed to check whether cluster {} exists", base::quote(clusterName)),
        exists.error());
  }
  if (!*exists) return {};
  auto kube = kubeClient(kubeOrNull);
  if (!kube) return kube.error();

  base::Logger log = logger.with("daemon-set", kCrvCNIName).with("namespace", kSystemNamespace);
  auto removed = k8s::RemoveDaemonSet(ctx, **kube, kSystemNamespace, kCrvCNIName);
  if (removed) {
    log.debug().msg("DaemonSet deleted");
  } else if (k8s::IsNotFoundErr(removed.error())) {
    log.debug().err(removed.error()).msg("DaemonSet not found");
  } else {
    // Kept text, see docs/kept-texts.md.
    return base::embed(fmt::format("failed to delete the DaemonSet {} from namespace {}",
                                   base::quote(kCrvCNIName), base::quote(kSystemNamespace)),
                       removed.error());
  }
  return {};
}

base::Result<void> runDestroy(const base::Context& ctx, const ClusterAccess& cluster,
                              bool destroyRefresh, DestroyFlow flow) {
  const ClusterPaths& paths = cluster.paths;
  std::vector<std::string> dirs = {paths.qvexModuleConfigDir, paths.iamModuleConfigDir,
                                   paths.qkarpenterModuleConfigDir};
  if (flow != DestroyFlow::ExistingCluster) {
    dirs.push_back(paths.infraModuleConfigDir);
    // Resumed, the infra-eks outputs the token comes from may be gone with the failed run; the
    // cluster is needed only while a module beside infra-eks still lists resources.
    const bool clusterNeeded =
        flow == DestroyFlow::Standalone ||
        std::any_of(dirs.begin(), dirs.end() - 1, [&](const std::string& dir) {
          return stateListsResources(ctx, cluster, dir).value_or(true);
        });
    if (clusterNeeded) {
      base::print("Updating EKS token...\n");
      if (auto r = runUpdateKubeconfig(ctx, cluster.kubeconfigRefresh()); !r) {
        return base::embed("failed to update the kube config token", r.error());
      }
    }
  }

  std::vector<base::Error> failures;
  std::vector<std::string> failed;  // the module directories whose failure is in failures
  auto fail = [&](const std::string& dir, base::Error err) {
    failures.push_back(std::move(err));
    failed.push_back(dir);
  };
  for (const std::string& dir : dirs) {
    const std::string skipMissing =
        fmt::format("Module {} doesn't exist. Skipping.\n", base::quote(dir));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      base::print(skipMissing);
      failures.push_back(base::pathError("stat", dir, errno));
      continue;
    }
    if (cluster.store && !hasModuleFile(dir)) {
      // backend.tf alone is no module: nothing was applied from here, unless the store says so.
      auto lists = stateListsResources(ctx, cluster, dir);
      if (!lists) {
        fail(dir, lists.error());
      } else if (*lists) {
        fail(dir, base::Error(fmt::format(
                      "the state of module {} in the store lists resources, but its module file "
                      "is missing",
                      base::quote(dir))));
      } else {
        base::print(skipMissing);
      }
      continue;
    }
    auto plan = terraform::PlanBufferOutput(ctx, cluster.terraform, dir);
    if (!plan) {
      if (base::errors::is(plan.error(), terraform::ErrNoConfigFiles)) {
        base::print(skipMissing);
        continue;
      }
      if (!base::errors::is(plan.error(), terraform::ErrModuleNotInstalled)) {
        // Kept text, see docs/kept-texts.md. No line break after it: the next module's output
        // follows on the line.
        base::print(fmt::format("Failed to run the terraform plan: {}", plan.error().message()));
        fail(dir, plan.error());
        continue;
      }
      auto lists = stateListsResources(ctx, cluster, dir);
      if (!lists) {
        fail(dir, lists.error());
        continue;
      }
      if (!*lists) {
        base::print(fmt::format("Module {} isn't applied. Skipping.\n", base::quote(dir)));
        continue;
      }
      if (cluster.store) {
        // Initialised at start-up with the store; a state it holds that Terraform cannot reach
        // here is a failure, never a skip.
        fail(dir, base::wrap(fmt::format("module {} has state in the store, but Terraform is not "
                                         "initialised for it",
                                         base::quote(dir)),
                             plan.error()));
        continue;
      }
      // Applied, but its .terraform is gone (a cache: cleaned, left out of a backup, not copied
      // to a new workstation): initialised again, it can destroy what its state lists.
      base::print(
          fmt::format("Module {} isn't initialized but its state lists resources. "
                      "Initializing it to destroy them.\n",
                      base::quote(dir)));
      if (auto r = terraform::Init(ctx, cluster.terraform, dir); !r) {
        fail(dir, r.error());
        continue;
      }
    }
    if (auto r = terraform::Destroy(ctx, cluster.terraform, dir, destroyRefresh); !r) {
      fail(dir, r.error());
    }
  }
  // Whatever a module's run said, the directory goes only when no state in it lists a resource.
  auto left = statesWithResources(ctx, cluster);
  if (!left) {
    failures.push_back(left.error());
    left = std::vector<std::string>();
  }
  for (const std::string& dir : *left) {
    // An infra-eks state is always named: its stack is outside every module the flow knows.
    if (isInfraDir(dir) || std::find(failed.begin(), failed.end(), dir) == failed.end()) {
      failures.push_back(stateLeft(dir));
    }
  }
  // A state Terraform could not write back is only in its errored.tfstate: the directory stays.
  for (const std::string& dir : dirs) {
    if (base::pathExists(dir + "/" + std::string(terraform::kErroredStateFile)).value_or(false)) {
      failures.push_back(terraform::StateNotSavedError(dir));
    }
  }
  // The access entries outlive the roles the modules deleted and would not bind a role of the
  // same name made later. Only an API cluster has them (the mode never goes back), and a
  // standalone stack's went with its cluster.
  if (failures.empty() && flow == DestroyFlow::ExistingCluster && cluster.clusterAnswer &&
      usesAccessEntriesOnly(authenticationMode(ctx, cluster))) {
    base::ScopedTimeout deadline(ctx, cluster.httpTimeout);
    if (auto r = deleteQVEXAccessEntries(deadline.ctx(), cluster.aws, cluster.clusterName); !r) {
      failures.push_back(r.error());
    }
  }
  if (!failures.empty()) return base::join(std::move(failures));

  // The store's copy goes first: the local directory is what a re-run after a failed removal
  // starts from.
  if (cluster.store) {
    if (auto r = removeClusterObjects(ctx, *cluster.store, cluster.clusterName, paths.configDir,
                                      cluster.installation);
        !r)
      return r;
  }

  // validateClusterName keeps this one directory below the configuration root.
  if (auto r = base::removeAll(paths.configDir); !r) {
    return base::wrap(
        fmt::format("failed to delete the config directory {}", base::quote(paths.configDir)),
        r.error());
  }
  return {};
}

}  // namespace qvex::install
