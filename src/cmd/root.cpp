// The root command: the command tree, the processing of one invocation, start-up and shut-down.
#include "cmd/root.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

#include <fmt/format.h>

#include "aws/session.h"
#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "build_info.h"
#include "cmd/commands.h"
#include "cmd/flagsets.h"
#include "cmd/paths.h"
#include "cmd/runlog.h"
#include "cmd/state.h"
#include "k8s/client.h"
#include "template/module_source.h"
#include "terraform/terraform.h"

namespace qvex::cmd {

namespace {

// The commands whose AWS session checks the region's snapshot IDs (compared exactly).
const std::vector<std::string> listOfCommandsNeedSnapshotIDsCheck = {"precheck",
                                                                     "create-standalone"};
// The commands that start without a Kubernetes client (compared without regard to case).
const std::vector<std::string> listOfCommandsWithoutKubeClient = {"create-standalone", "version"};

cli::Option globalString(std::string name, std::string* var, std::string def, std::string help) {
  *var = def;
  cli::Option o{name, 0, var, std::move(help), def.empty() ? "" : base::quote(def)};
  o.reset = [var, def] { *var = def; };
  return o;
}

cli::Option globalList(std::string name, std::vector<std::string>* var, std::string help) {
  var->clear();
  cli::Option o{name, 0, var, std::move(help), ""};
  o.reset = [var] { var->clear(); };
  return o;
}

cli::Option globalDuration(std::string name, cli::Duration* var, cli::Duration def,
                           std::string help) {
  *var = def;
  cli::Option o{name, 0, var, std::move(help), cli::FormatDuration(def)};
  o.reset = [var, def] { *var = def; };
  return o;
}

// Go's os.UserHomeDir on Linux.
base::Result<std::string> userHomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Error("$HOME is not defined");
  return std::string(home);
}

}  // namespace

cli::Command newRootCmd() {
  cli::Command root;
  root.name = "qvex-setup";
  root.shortHelp = "qvex-setup is the Corvane installer tool.";

  auto home = userHomeDir();
  if (!home) {
    logger.error().err(home.error()).msg("failed to determine the user's home directory");
    return root;
  }
  configRoot = *home + "/.qvex";
  defaultKubeConfigPath = *home + "/.kube/config";

  root.globalOptions = {
      globalString("aws-profile", &awsProfile, "", "AWS profile to use to configure the AWS SDK"),
      globalString("kubeconfig", &kubeconfig, defaultKubeConfigPath,
                   "Path to the kubeconfig file to use for Kubernetes requests"),
      globalList("aws-shared-config-files", &awsSharedConfigFiles,
                 "Additional shared config files to use to configure the AWS SDK"),
      globalList("aws-shared-credential-files", &awsSharedCredentialFiles,
                 "Additional shared credential files to use to configure the AWS SDK"),
      globalDuration("http-timeout", &httpTimeout, std::chrono::minutes(2),
                     "Timeout of HTTP requests made to AWS and Kubernetes"),
      globalDuration("apply-timeout", &applyTimeout, std::chrono::minutes(30),
                     "Timeout of Terraform 'apply' operations"),
  };
  root.subcommands.push_back(newPrecheckCmd());
  root.subcommands.push_back(newApplyIAMCmd());
  root.subcommands.push_back(newApplyCmd());
  root.subcommands.push_back(newDestroyCmd());
  root.subcommands.push_back(newEKSConfigCmd());
  root.subcommands.push_back(newUpdateKubeconfigCmd());
  root.subcommands.push_back(newPostInstallCmd());
  root.subcommands.push_back(newCreateStandaloneCmd());
  root.subcommands.push_back(newVersionCmd());
  return root;
}

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool containsFold(const std::vector<std::string>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& n) { return ::strcasecmp(n.c_str(), name.c_str()) == 0; });
}

// Everything every command takes for granted: configuration root, run log, AWS session,
// Terraform runner and, for most commands, the Kubernetes client.
base::Result<void> persistentPreRun(const cli::Command& cmd) {
  if (auto r = base::makeDirs(configRoot, 0750); !r) {
    return base::wrap("failed to create root configuration directory " + base::quote(configRoot),
                      r.error());
  }
  auto closer = startRunLog(configRoot + "/qvex-setup.log", logger);
  if (!closer) return base::wrap("failed to initialize logging", closer.error());
  fileLoggerClose = *closer;

  enableSnapshotIDCheck = contains(listOfCommandsNeedSnapshotIDsCheck, cmd.name);
  logger.debug()
      .field("command", cmd.name)
      .field("enable-snapshot-id-check", enableSnapshotIDCheck)
      .msg("Enable/disable check for snapshot IDs (Ubuntu & K8s)");

  if (auto r = aws::InitClient(region, awsProfile, qvexManifest, awsSharedConfigFiles,
                               awsSharedCredentialFiles, enableSnapshotIDCheck, logger);
      !r) {
    return base::wrap("failed to initialize AWS client", r.error());
  }
  if (auto r = terraform::InitClient(logger); !r) {
    return base::wrap("failed to initialize Terraform client", r.error());
  }
  if (containsFold(listOfCommandsWithoutKubeClient, cmd.name)) return {};
  if (auto r = k8s::InitClient(kubeconfig); !r) {
    return base::wrap("failed to initialize kube client", r.error());
  }
  return {};
}

void persistentPostRun() {
  if (fileLoggerClose) std::exchange(fileLoggerClose, nullptr)();
}

base::Result<void> run(const base::Context& ctx, cli::Command& root,
                       const std::vector<std::string>& argv) {
  auto inv = cli::Parse(root, argv);
  if (!inv) return inv.error();
  cli::Command* cmd = inv->command;
  if (inv->help || !cmd || !cmd->run) {
    print(cli::Help(root, cmd));
    return {};
  }
  if (auto r = persistentPreRun(*cmd); !r) return r;
  if (auto r = cli::CheckRequired(*cmd); !r) return r;
  // The cluster name becomes a directory that destroy removes whole: refuse anything that is not
  // exactly one directory name before any handler computes a path from it.
  if (cmd->hasOption("cluster")) {
    if (auto r = validateClusterName(clusterName); !r) return r;
  }
  if (auto r = cmd->run(ctx, *cmd, inv->args); !r) return r;
  persistentPostRun();
  return {};
}

}  // namespace

void print(std::string_view text) { (void)base::writeAll(1, text); }

base::Result<void> Execute(const base::Context& ctx, const std::string& buildVersion,
                           std::istream& manifestReader, const base::Logger& log, int argc,
                           char** argv) {
  logger = log;
  cli::Command root = newRootCmd();

  if (!buildVersion.empty()) version = buildVersion;
  auto urls = tmpl::ComputeModuleDownloadURLs(build::kModuleBucketHost, version);
  qvexModuleDownloadURL = urls.qvexModuleDownloadURL;
  iamModuleDownloadURL = urls.iamModuleDownloadURL;
  qkarpenterModuleDownloadURL = urls.qkarpenterModuleDownloadURL;
  infraEKSModuleDownloadURL = urls.infraEKSModuleDownloadURL;

  auto manifest = qvex::NewManifest(manifestReader);
  if (!manifest) return base::wrap("failed to read manifest from reader", manifest.error());
  qvexManifest = std::move(*manifest);

  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto result = run(ctx, root, args);
  if (!result) {
    // One line on standard error; once the run log runs, that is the pipe that reaches both the
    // terminal and the log file, so the log is closed only after the line went through.
    (void)base::writeAll(2, "Error: " + result.error().message() + "\n");
    persistentPostRun();
  }
  return result;
}

}  // namespace qvex::cmd
