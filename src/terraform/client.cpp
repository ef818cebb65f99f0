// The runner and how every terraform child is set up.
#include <csignal>

#include "base/strings.h"
#include "terraform/runner.h"
#include "terraform/terraform.h"

namespace qvex::terraform {

const base::Error ErrNoConfigFiles("no terraform configuration files found");
const base::Error ErrModuleNotInstalled("terraform module not installed");

namespace {

constexpr const char* kExecutableName = "terraform";

}  // namespace

base::Result<Client> InitClient(const base::Logger& logger) {
  auto path = base::LookPath(kExecutableName);
  if (!path) {
    // Kept text, see docs/kept-texts.md.
    return base::wrap(
        "failed to lookup for terraform binary with name " + base::quote(kExecutableName),
        path.error());
  }
  return Client{*path, logger, {}, {}};
}

std::vector<std::string> initArgs(const std::string& moduleDir) {
  return {"-chdir=" + moduleDir, "init", "-upgrade"};
}

std::vector<std::string> applyArgs(const std::string& moduleDir) {
  return {"-chdir=" + moduleDir, "apply", "-auto-approve"};
}

std::vector<std::string> planArgs(const std::string& moduleDir) {
  return {"-chdir=" + moduleDir, "plan", "-input=false"};
}

std::vector<std::string> planArgsTo(const std::string& moduleDir, const std::string& planFile) {
  std::vector<std::string> args = planArgs(moduleDir);
  args.push_back("-out=" + planFile);
  return args;
}

std::vector<std::string> readOnlyPlanArgs(const std::string& moduleDir, const std::string& planFile,
                                          bool refreshOnly) {
  std::vector<std::string> args = planArgs(moduleDir);
  if (refreshOnly) args.push_back("-refresh-only");
  args.push_back("-lock=false");
  args.push_back("-out=" + planFile);
  return args;
}

std::vector<std::string> showArgs(const std::string& moduleDir, const std::string& planFile) {
  return {"-chdir=" + moduleDir, "show", "-json", planFile};
}

std::vector<std::string> applyPlanArgs(const std::string& moduleDir, const std::string& planFile) {
  return {"-chdir=" + moduleDir, "apply", "-input=false", planFile};
}

std::vector<std::string> outputArgs(const std::string& moduleDir) {
  return {"-chdir=" + moduleDir, "output", "-json"};
}

std::vector<std::string> destroyArgs(const std::string& moduleDir, bool refresh) {
  return {"-chdir=" + moduleDir, "destroy", "-auto-approve",
          std::string("-refresh=") + (refresh ? "true" : "false")};
}

std::string commandLine(const std::string& tf, const std::vector<std::string>& args) {
  std::string line = tf;
  for (const auto& a : args) line.append(" ").append(a);
  return line;
}

base::SpawnOptions spawnOptions(const Client& client, std::vector<std::string> args) {
  base::SpawnOptions o;
  o.path = client.tf;
  o.args = std::move(args);
  o.env = client.env;
  o.unsetEnv = client.unsetEnv;
  // Terraform must not see the terminal's Ctrl-C directly: the interrupt watcher cancels the
  // context, and the child then gets exactly one SIGINT and time to save its state.
  o.ownProcessGroup = true;
  o.interruptGracePeriod = base::kInterruptGracePeriod;
  // Killed (SIGKILL, the OOM killer), this program leaves Terraform the same one SIGINT, so that
  // it saves its state and releases its lock instead of dying halfway with resources outside any
  // state.
  o.parentDeathSignal = SIGINT;
  return o;
}

}  // namespace qvex::terraform
