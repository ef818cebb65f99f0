// The root command: the global options and the tree of subcommands.
#include <cstdlib>
#include <string>

#include "app/invocation.h"
#include "aws/config.h"
#include "commands/commands.h"

namespace qvex::commands {

namespace {

// $HOME; an error when it is unset or empty.
base::Result<std::string> userHomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Error("$HOME is not defined");
  return std::string(home);
}

}  // namespace

CommandTree newRootCmd(Invocation& inv) {
  CommandTree tree;
  cli::Command& root = tree.root;
  root.name = kProgramName;
  root.shortHelp = "qvex-setup is the Corvane installer tool.";

  auto home = userHomeDir();
  if (!home) {
    inv.logger.error().err(home.error()).msg("failed to determine the user's home directory");
    return tree;
  }
  inv.homeDir = *home;
  inv.configRoot = *home + "/.qvex";
  inv.defaultKubeConfigPath = *home + "/.kube/config";

  app::GlobalOptions& g = inv.opts.global;
  root.globalOptions = {
      cli::StringOption("aws-profile", 0, &g.awsProfile, "",
                        "AWS profile to use to configure the AWS SDK")
          .withCompletion(cli::CompleteWith([&inv] {
            // The profiles of the files this command line would load.
            const app::GlobalOptions& given = inv.opts.global;
            return aws::ListProfiles(aws::SnapshotEnvironment(), given.awsSharedConfigFiles,
                                     given.awsSharedCredentialFiles);
          })),
      cli::StringOption("kubeconfig", 0, &g.kubeconfig, inv.defaultKubeConfigPath,
                        "Path to the kubeconfig file to use for Kubernetes requests")
          .withCompletion(cli::CompleteFiles()),
      cli::ListOption("aws-shared-config-files", &g.awsSharedConfigFiles,
                      "Additional shared config files to use to configure the AWS SDK")
          .withCompletion(cli::CompleteFiles()),
      cli::ListOption("aws-shared-credential-files", &g.awsSharedCredentialFiles,
                      "Additional shared credential files to use to configure the AWS SDK")
          .withCompletion(cli::CompleteFiles()),
      cli::DurationOption("http-timeout", &g.httpTimeout, std::chrono::minutes(2),
                          "Timeout of HTTP requests made to AWS and Kubernetes"),
      cli::DurationOption("apply-timeout", &g.applyTimeout, std::chrono::minutes(30),
                          "Timeout of Terraform 'apply' operations"),
      cli::StringOption("state-store", 0, &g.stateStore, "",
                        "Keep the cluster's Terraform state and module files in this S3 store, "
                        "s3://BUCKET[/PREFIX], shared with the other operators (default $" +
                            std::string(app::kStateStoreVariable) + ")"),
  };
  // Built in place and moved into the tree: the tree is built on every run and every Tab.
  CommandEntry entries[] = {newPrecheckCmd(inv),    newApplyIAMCmd(inv),
                            newApplyCmd(inv),       newDestroyCmd(inv),
                            newEKSConfigCmd(inv),   newUpdateKubeconfigCmd(inv),
                            newPostInstallCmd(inv), newCreateStandaloneCmd(inv),
                            newPlanCmd(inv),        newStatusCmd(inv),
                            newShareCmd(inv),       newVersionCmd(inv),
                            newCompletionCmd(inv),  newCompleteCmd(inv),
                            newManPageCmd(inv)};
  root.subcommands.reserve(std::size(entries));
  for (CommandEntry& entry : entries) {
    tree.startup[entry.command.name] = entry.startup;
    root.subcommands.push_back(std::move(entry.command));
  }
  return tree;
}

}  // namespace qvex::commands
