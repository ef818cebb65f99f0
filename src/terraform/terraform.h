// The Terraform runner: the terraform command lines this program uses, and their outputs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace qvex::terraform {

// The runner: the terraform executable, a copy of the program logger, and what every terraform
// child's environment changes from this program's (so that Terraform acts as the AWS identity and
// on the cluster the operator chose; nothing when the operator chose nothing).
struct Client {
  std::string tf;
  base::Logger log;
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced
  std::vector<std::string> unsetEnv;                     // withheld
};

// "no terraform configuration files found": the directory holds no Terraform configuration.
extern const base::Error ErrNoConfigFiles;
// "terraform module not installed": the configuration was never initialised, so never applied.
extern const base::Error ErrModuleNotInstalled;

// Finds terraform on the search path (refusing a match found through a relative entry).
base::Result<Client> InitClient(const base::Logger& logger);

// Runs init -upgrade in moduleDir, streamed like Apply.
base::Result<void> Init(const base::Context& ctx, const Client& client,
                        const std::string& moduleDir);

// Runs init -upgrade, then apply -auto-approve, in moduleDir, streaming Terraform's lines to this
// program's standard output and standard error. A failing init stops before apply.
base::Result<void> Apply(const base::Context& ctx, const Client& client,
                         const std::string& moduleDir);

// The same two runs, each one's standard output and standard error collected together: the
// init output followed by the apply output. Nothing is printed.
base::Result<std::string> ApplyBufferOutput(const base::Context& ctx, const Client& client,
                                            const std::string& moduleDir);

// Runs plan -input=false and gives its collected output. A directory without configuration gives
// ErrNoConfigFiles, one that was never initialised ErrModuleNotInstalled.
base::Result<std::string> PlanBufferOutput(const base::Context& ctx, const Client& client,
                                           const std::string& moduleDir);

// Runs init -upgrade, then plan -input=false (-destroy when asked) in moduleDir, streamed like
// Apply. Plans change nothing but the module directory's initialisation.
base::Result<void> Plan(const base::Context& ctx, const Client& client,
                        const std::string& moduleDir, bool destroy);

// Runs destroy -auto-approve -refresh=<destroyRefresh> in module, streamed like Apply.
base::Result<void> Destroy(const base::Context& ctx, const Client& client,
                           const std::string& module, bool destroyRefresh);

}  // namespace qvex::terraform
