// The Terraform runner: the terraform command lines this program uses, and their outputs.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace qvex::terraform {

// The runner: the terraform executable and a copy of the program logger.
struct Client {
  std::string tf;
  base::Logger log;
};

// "no terraform configuration files found": the directory holds no Terraform configuration.
extern const base::Error ErrNoConfigFiles;
// "terraform module not installed": the configuration was never initialised, so never applied.
extern const base::Error ErrModuleNotInstalled;

// One output of a module's root, as `terraform output -json` prints it. Type and Value are
// generic JSON; every number in them is a double.
struct OutputValue {
  bool Sensitive = false;
  nlohmann::json Type;
  nlohmann::json Value;
};

// A module's outputs by name.
using Outputs = std::map<std::string, OutputValue>;

// Finds terraform on the search path (refusing a match found through a relative entry).
base::Result<Client> InitClient(const base::Logger& logger);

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

// The module's outputs (output -json). A directory without applied state gives an empty map.
base::Result<Outputs> Output(const base::Context& ctx, const Client& client,
                             const std::string& moduleDir);

// An output value as Go's %v prints a decoded JSON value: strings bare, numbers in their shortest
// form (exponent form from 1e+06 and below 0.0001), true/false, lists as [a b], objects as
// map[k:v k2:v2] in key order, null as <nil>, nested values alike.
std::string FormatValue(const nlohmann::json& value);

// Runs destroy -auto-approve -refresh=<destroyRefresh> in module, streamed like Apply.
base::Result<void> Destroy(const base::Context& ctx, const Client& client,
                           const std::string& module, bool destroyRefresh);

}  // namespace qvex::terraform
