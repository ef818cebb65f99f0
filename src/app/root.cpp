// The processing of one invocation: start-up, dispatch and shut-down.
#include "app/root.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/flagsets.h"
#include "app/invocation.h"
#include "app/runlog.h"
#include "aws/child_identity.h"
#include "aws/config.h"
#include "aws/session.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "build_info.h"
#include "commands/commands.h"
#include "install/cluster_dirs.h"
#include "product/resources.h"
#include "render/module_source.h"

namespace qvex::app {

namespace {

// Terraform makes every change, so it must act as the AWS identity and on the cluster that this
// run inspects and reads: what the operator chose reaches every terraform child as the choice
// (a profile, files, a kubeconfig path), never as resolved keys, so Terraform renews role
// credentials itself. Without a choice its environment is this program's.
base::Result<void> passChoiceToTerraform(Invocation& inv) {
  const GlobalOptions& g = inv.opts.global;
  std::string dir;
  if (aws::ChildNeedsCopy(g.awsSharedConfigFiles) ||
      aws::ChildNeedsCopy(g.awsSharedCredentialFiles)) {
    auto files = base::PrivateDir::Create(inv.configRoot + "/" + install::kRunFilesDirName);
    if (!files) return base::wrap("failed to create this run's private directory", files.error());
    inv.runFiles = std::make_shared<base::PrivateDir>(std::move(*files));
    dir = inv.runFiles->path();
  }
  auto config = aws::FileForChild(g.awsSharedConfigFiles, dir, "config");
  if (!config) {
    return base::wrap("failed to pass the shared config files to Terraform", config.error());
  }
  auto credentials = aws::FileForChild(g.awsSharedCredentialFiles, dir, "credentials");
  if (!credentials) {
    return base::wrap("failed to pass the shared credential files to Terraform",
                      credentials.error());
  }
  aws::EnvironmentChanges changes =
      aws::ChildEnvironment(g.awsProfile, inv.aws.Config.Files, *config, *credentials);
  if (g.kubeconfigGiven) {
    // Terraform runs in the module directory: a relative path would lead elsewhere there.
    std::error_code ec;
    std::string path = std::filesystem::absolute(g.kubeconfig, ec).string();
    changes.set.emplace_back("KUBECONFIG", ec ? g.kubeconfig : path);
  }
  std::vector<std::string> set;
  for (const auto& [name, value] : changes.set) set.push_back(name + "=" + value);
  inv.logger.debug()
      .field("set", set)
      .field("withheld", changes.unset)
      .msg("Terraform's environment: this program's with these changes");
  inv.terraform.env = std::move(changes.set);
  inv.terraform.unsetEnv = std::move(changes.unset);
  return {};
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The commands whose AWS session checks the region's snapshot IDs (compared exactly), as the
// commands declare it.
std::vector<std::string> listOfCommandsNeedSnapshotIDsCheck(const commands::CommandTree& tree) {
  std::vector<std::string> names;
  for (const auto& [name, startup] : tree.startup) {
    if (startup.snapshotIDsCheck) names.push_back(name);
  }
  return names;
}

// Everything every command takes for granted: configuration root, run log, AWS session,
// Terraform runner and, for most commands, the Kubernetes client.
base::Result<void> persistentPreRun(Invocation& inv, const commands::CommandTree& tree,
                                    const cli::Command& cmd, const commands::Startup& startup) {
  const GlobalOptions& g = inv.opts.global;
  if (auto r = base::makeDirs(inv.configRoot, 0750); !r) {
    return base::wrap(
        "failed to create root configuration directory " + base::quote(inv.configRoot), r.error());
  }
  // The root and the folder of runs hold states, locks and a run's private files (a merged
  // credentials file): nobody else may be able to write them or point them elsewhere.
  if (auto r = base::checkOwnDirectory(inv.configRoot); !r) return r;
  const std::string runs = inv.configRoot + "/" + install::kRunFilesDirName;
  if (base::pathExists(runs).value_or(true)) {
    if (auto r = base::checkOwnDirectory(runs); !r) return r;
  }
  // Before anything else can fail: a run that was killed left its private files behind.
  base::PrivateDir::RemoveAbandoned(runs);
  auto closer = startRunLog(inv.configRoot + "/qvex-setup.log", inv.logger,
                            startup.machineOutput != nullptr && *startup.machineOutput);
  if (!closer) return base::wrap("failed to initialize logging", closer.error());
  inv.fileLoggerClose = *closer;

  inv.enableSnapshotIDCheck = contains(listOfCommandsNeedSnapshotIDsCheck(tree), cmd.name);
  inv.logger.debug()
      .field("command", cmd.name)
      .field("enable-snapshot-id-check", inv.enableSnapshotIDCheck)
      .msg("Enable/disable check for snapshot IDs (Ubuntu & K8s)");

  aws::RegionSnapshotIDs snapshotIDs{inv.qvexManifest.Snapshots.Ubuntu,
                                     inv.qvexManifest.Snapshots.K8s};
  auto session =
      aws::InitClient(inv.opts.mgmtServer.region, g.awsProfile, snapshotIDs, g.awsSharedConfigFiles,
                      g.awsSharedCredentialFiles, inv.enableSnapshotIDCheck, inv.logger);
  if (!session) return base::wrap("failed to initialize AWS client", session.error());
  inv.aws = std::move(*session);

  auto tf = terraform::InitClient(inv.logger);
  if (!tf) return base::wrap("failed to initialize Terraform client", tf.error());
  inv.terraform = std::move(*tf);
  if (auto r = passChoiceToTerraform(inv); !r) return r;
  if (startup.guardsApplies) {
    inv.terraform.guard =
        terraform::ApplyGuard{.runsDir = inv.configRoot + "/" + install::kRunFilesDirName,
                              .allowReplace = inv.opts.guard.allowReplace};
  }

  // plan only runs Terraform: a missing kubeconfig must not stop it.
  if (!startup.kubeClient) return {};
  auto kube = k8s::InitClient(g.kubeconfig);
  if (!kube && startup.kubeClientOptional) {
    inv.kubeFailure = base::wrap("failed to initialize kube client", kube.error()).message();
    return {};
  }
  if (!kube) return base::wrap("failed to initialize kube client", kube.error());
  inv.kube = std::move(*kube);
  return {};
}

// The cluster's lock, held for the whole run: two runs that change one cluster's directory would
// lose state (a destroy deleting the directory an apply just wrote its state into). The lock file
// lives beside the cluster directories, not in one, since destroy removes that.
base::Result<base::FileLock> lockCluster(const Invocation& inv, const commands::Startup& startup) {
  const std::string& name = inv.opts.standalone.clusterName;
  const std::string dir = inv.configRoot + "/" + install::kRunFilesDirName;
  if (auto r = base::makeDirs(dir, 0700); !r) return r.error();
  // A store's sync writes the directory, whatever the command then does with it.
  auto mode = startup.readsClusterOnly && !mayUseStateStore(inv) ? base::FileLock::Mode::Shared
                                                                 : base::FileLock::Mode::Exclusive;
  auto lock = base::FileLock::tryLock(dir + "/" + name + ".lock", mode);
  if (lock) return lock;
  const auto* busy = base::errors::as<base::LockBusy>(lock.error());
  if (!busy) return base::wrap("failed to lock cluster " + base::quote(name), lock.error());
  std::string holders;
  for (pid_t pid : busy->holders) holders += (holders.empty() ? "" : ", ") + std::to_string(pid);
  std::string who;
  if (!holders.empty())
    who = fmt::format(" (pid{} {})", busy->holders.size() > 1 ? "s" : "", holders);
  return base::Error(
      fmt::format("another qvex-setup run is using cluster {}{}; try again when it "
                  "has ended",
                  name, who));
}

void persistentPostRun(Invocation& inv) {
  if (inv.fileLoggerClose) std::exchange(inv.fileLoggerClose, nullptr)();
}

base::Result<int> run(const base::Context& ctx, Invocation& inv, commands::CommandTree& tree,
                      const std::vector<std::string>& argv) {
  cli::Command& root = tree.root;
  auto parsed = cli::Parse(root, argv);
  if (!parsed) return parsed.error();
  cli::Command* cmd = parsed->command;
  if (parsed->help || !cmd || !cmd->run) {
    base::print(cli::Help(root, cmd));
    return 0;
  }
  auto declared = tree.startup.find(cmd->name);
  const commands::Startup startup =
      declared != tree.startup.end() ? declared->second : commands::Startup{};
  // Commands that run on every Tab or during the build stay clear of the start-up.
  if (!startup.run) {
    if (auto r = cmd->run(ctx, *cmd, parsed->args); !r) return r.error();
    return 0;
  }
  inv.opts.global.kubeconfigGiven =
      std::any_of(root.globalOptions.begin(), root.globalOptions.end(),
                  [](const cli::Option& o) { return o.name == "kubeconfig" && o.changed; });
  if (auto r = persistentPreRun(inv, tree, *cmd, startup); !r) return r.error();
  if (auto r = cli::CheckRequired(*cmd); !r) return r.error();
  // The cluster name becomes a directory that destroy removes whole, the environment part of
  // another: refuse anything that is not exactly one directory name before any handler computes
  // a path from them.
  if (cmd->hasOption("cluster")) {
    if (auto r = install::validateClusterName(inv.opts.standalone.clusterName, inv.configRoot);
        !r) {
      return r.error();
    }
    // AWS would refuse the name only at the resource that cannot take it, with the cluster's
    // directory and the resources before it already made. The commands that read or remove stay
    // open to such a name: destroy cleans up what an earlier version left under one.
    if (startup.createsResources) {
      if (auto r = product::validateClusterNameForAWS(inv.opts.standalone.clusterName); !r) {
        return r.error();
      }
    }
  }
  if (cmd->hasOption("environment")) {
    if (auto r = install::validateEnvironment(inv.opts.tf.environment, inv.configRoot); !r)
      return r.error();
  }
  std::optional<base::FileLock> clusterLock;
  if (cmd->hasOption("cluster")) {
    auto lock = lockCluster(inv, startup);
    if (!lock) return lock.error();
    clusterLock = std::move(*lock);
    // A store's sync brings files down into the directory and initialises Terraform there.
    if (startup.writesNothing && mayUseStateStore(inv)) {
      return base::Error(fmt::format(
          "{} cannot read a cluster kept in a state store yet; run plan --module NAME for each "
          "module instead",
          cmd->name));
    }
    if (auto r = resolveInstallation(ctx, inv, startup.opensStore, cmd->hasOption("region"),
                                     !startup.writesNothing);
        !r)
      return r.error();
  }
  if (auto r = cmd->run(ctx, *cmd, parsed->args); !r) return r.error();
  persistentPostRun(inv);
  return inv.exitStatus;
}

}  // namespace

base::Result<int> Execute(const base::Context& ctx, const std::string& buildVersion,
                          std::istream& manifestReader, const base::Logger& log, int argc,
                          char** argv) {
  // The run's one value: filled here from the build, by the parser from the command line, and by
  // the start-up with the clients; the tree binds its options to members of it, so it stays put.
  Invocation inv;
  inv.logger = log;
  commands::CommandTree tree = commands::newRootCmd(inv);

  if (!buildVersion.empty()) inv.build.version = buildVersion;
  inv.build.downloadURLs =
      render::ComputeModuleDownloadURLs(build::kModuleBucketHost, inv.build.version);

  auto manifest = product::NewManifest(manifestReader);
  if (!manifest) return base::wrap("failed to read manifest from reader", manifest.error());
  inv.qvexManifest = std::move(*manifest);

  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto result = run(ctx, inv, tree, args);
  if (!result) {
    // One line on standard error; once the run log runs, that is the pipe that reaches both the
    // terminal and the log file, so the log is closed only after the line went through.
    (void)base::writeAll(2, "Error: " + result.error().message() + "\n");
    persistentPostRun(inv);
  }
  return result;
}

}  // namespace qvex::app
