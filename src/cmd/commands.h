// The subcommands: each file cmd/<name>.cpp builds one command with its options and handler.
#pragma once

#include "cli/cli.h"
#include "cmd/invocation.h"

namespace qvex::cmd {

// The name of the root command: the program's, as operators type it.
inline constexpr const char* kProgramName = "qvex-setup";

// The whole tree: root, global options and the subcommands (the hidden ones included), every option
// bound to its member of inv.opts and set to its default; also computes inv's configuration root
// and default kubeconfig path. Without a home directory the root has neither options nor
// subcommands.
cli::Command newRootCmd(Invocation& inv);

cli::Command newPrecheckCmd(Invocation& inv);
cli::Command newApplyIAMCmd(Invocation& inv);
cli::Command newApplyCmd(Invocation& inv);
cli::Command newDestroyCmd(Invocation& inv);
cli::Command newEKSConfigCmd(Invocation& inv);
cli::Command newUpdateKubeconfigCmd(Invocation& inv);
cli::Command newPostInstallCmd(Invocation& inv);
cli::Command newCreateStandaloneCmd(Invocation& inv);
cli::Command newPlanCmd(Invocation& inv);
cli::Command newVersionCmd(Invocation& inv);
// completion prints a shell's completion script; the hidden __complete answers it on every Tab
// and the hidden __manpage writes the manual page, all three without the start-up.
cli::Command newCompletionCmd(Invocation& inv);
cli::Command newCompleteCmd(Invocation& inv);
cli::Command newManPageCmd(Invocation& inv);

// A command handler of this program: it works on the run's invocation.
using InvocationHandler = base::Result<void> (*)(const base::Context& ctx, Invocation& inv,
                                                 cli::Command& cmd,
                                                 const std::vector<std::string>& args);
// fn as the handler of a command of the tree bound to inv.
cli::Handler bindInvocation(Invocation& inv, InvocationHandler fn);

// Prints text on standard output (which feeds the run log once it runs).
void print(std::string_view text);

// The opening of every cluster command: computes the cluster's paths into inv, decides the flow
// and creates the state directories (the infra-eks one in the standalone flow). Returns the flow.
base::Result<bool> prepareClusterDirs(const base::Context& ctx, Invocation& inv);

}  // namespace qvex::cmd
