// The subcommands: each file cmd/<name>.cpp builds one command with its options and handler.
#pragma once

#include "cmd/cli.h"
#include "cmd/invocation.h"

namespace qvex::cmd {

// The whole tree: root, global options and the subcommands (the hidden ones included), every option
// bound to its member of inv.opts and set to its default; also computes inv's configuration root
// and default kubeconfig path. Without a home directory the root has neither options nor
// subcommands.
cli::Command newRootCmd(Invocation& inv);

cli::Command newPrecheckCmd(Options& opts);
cli::Command newApplyIAMCmd(Options& opts);
cli::Command newApplyCmd(Options& opts);
cli::Command newDestroyCmd(Options& opts);
cli::Command newEKSConfigCmd(Options& opts);
cli::Command newUpdateKubeconfigCmd(Options& opts);
cli::Command newPostInstallCmd(Options& opts);
cli::Command newCreateStandaloneCmd(Options& opts);
cli::Command newPlanCmd(Options& opts);
cli::Command newVersionCmd();
// completion prints a shell's completion script; the hidden __complete answers it on every Tab
// and the hidden __manpage writes the manual page, all three without the start-up.
cli::Command newCompletionCmd();
cli::Command newCompleteCmd();
cli::Command newManPageCmd();

// Prints text on standard output (which feeds the run log once it runs).
void print(std::string_view text);

// The opening of every cluster command: computes the cluster's paths into inv, decides the flow
// and creates the state directories (the infra-eks one in the standalone flow). Returns the flow.
base::Result<bool> prepareClusterDirs(const base::Context& ctx, Invocation& inv);

}  // namespace qvex::cmd
