// The subcommands: each file cmd/<name>.cpp builds one command with its options and handler.
#pragma once

#include "cmd/cli.h"

namespace qvex::cmd {

// The whole tree: root, global options (bound to their variables, reset to their defaults) and
// the nine subcommands. Without a home directory the root has neither options nor subcommands.
cli::Command newRootCmd();

cli::Command newPrecheckCmd();
cli::Command newApplyIAMCmd();
cli::Command newApplyCmd();
cli::Command newDestroyCmd();
cli::Command newEKSConfigCmd();
cli::Command newUpdateKubeconfigCmd();
cli::Command newPostInstallCmd();
cli::Command newCreateStandaloneCmd();
cli::Command newVersionCmd();

// Prints text on standard output (which feeds the run log once it runs).
void print(std::string_view text);

// The opening of every cluster command: computes the cluster's paths, decides the flow and
// creates the state directories (the infra-eks one in the standalone flow). Returns the flow.
base::Result<bool> prepareClusterDirs(const base::Context& ctx);

}  // namespace qvex::cmd
