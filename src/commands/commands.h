// The subcommands: each file commands/<name>.cpp builds one command with its options and handler.
#pragma once

#include <map>
#include <string>

#include "app/invocation.h"
#include "cli/cli.h"

namespace qvex::commands {

// Every command builds on the run's one value.
using app::Invocation;

// What the start-up builds before a command's handler runs, declared by the command.
struct Startup {
  // Configuration root, run log, AWS session and Terraform runner. Without them a command is
  // instant and leaves nothing behind (no ~/.qvex, no run log entry, no AWS access), as the ones
  // that run on every Tab or during the build must.
  bool run = true;
  bool kubeClient = true;  // the Kubernetes client of the kubeconfig
  // A kubeconfig that cannot be loaded leaves the client absent (its failure in inv.kubeFailure)
  // instead of failing the start-up: the command reports what it could not read.
  bool kubeClientOptional = false;
  bool snapshotIDsCheck = false;  // the AWS session checks the region's snapshot IDs
  // With --cluster: the command only reads the cluster's directory, so it shares the cluster's
  // lock with the other readers; every other command changes it and holds the lock alone.
  bool readsClusterOnly = false;
  // With --cluster: the start-up reaches and syncs the cluster's state store, if it has one. The
  // command that moves an installation into a store does that itself.
  bool opensStore = true;
  // With --cluster: the command creates resources named after the cluster, so a name AWS could
  // not take is refused before anything is created.
  bool createsResources = false;
  // The command applies (or plans) Terraform modules: its applies carry out only a checked saved
  // plan, kept in the run's private directory.
  bool guardsApplies = false;
  // The command writes nothing: not the installation's record, not the cluster's directory. Until
  // it can read a state store from a private copy, a cluster kept in one is refused.
  bool writesNothing = false;
  // When it points at true (an option of the command: --json), the command prints one document on
  // standard output and nothing else goes there: log entries go to the run log only.
  const bool* machineOutput = nullptr;
};

// One subcommand: its place in the command line and what it needs at start-up.
struct CommandEntry {
  cli::Command command;
  Startup startup;
};

// The command tree and the start-up of each subcommand, by name.
struct CommandTree {
  cli::Command root;
  std::map<std::string, Startup, std::less<>> startup;
};

// The name of the root command: the program's, as operators type it.
inline constexpr const char* kProgramName = "qvex-setup";

// The whole tree: root, global options and the subcommands (the hidden ones included), every option
// bound to its member of inv.opts and set to its default; also computes inv's configuration root
// and default kubeconfig path. Without a home directory the root has neither options nor
// subcommands.
CommandTree newRootCmd(Invocation& inv);

CommandEntry newPrecheckCmd(Invocation& inv);
CommandEntry newApplyIAMCmd(Invocation& inv);
CommandEntry newApplyCmd(Invocation& inv);
CommandEntry newDestroyCmd(Invocation& inv);
CommandEntry newEKSConfigCmd(Invocation& inv);
CommandEntry newUpdateKubeconfigCmd(Invocation& inv);
CommandEntry newPostInstallCmd(Invocation& inv);
CommandEntry newCreateStandaloneCmd(Invocation& inv);
CommandEntry newPlanCmd(Invocation& inv);
CommandEntry newStatusCmd(Invocation& inv);
CommandEntry newShareCmd(Invocation& inv);
CommandEntry newVersionCmd(Invocation& inv);
// completion prints a shell's completion script; the hidden __complete answers it on every Tab
// and the hidden __manpage writes the manual page, all three without the start-up.
CommandEntry newCompletionCmd(Invocation& inv);
CommandEntry newCompleteCmd(Invocation& inv);
CommandEntry newManPageCmd(Invocation& inv);

}  // namespace qvex::commands
