// Plan: streamed for the operator, or collected to tell whether a directory holds an installed
// module.
#include <fmt/format.h>

#include "base/io.h"
#include "base/status.h"
#include "base/strings.h"
#include "terraform/guard.h"
#include "terraform/runner.h"
#include "terraform/terraform.h"

namespace qvex::terraform {

// Runs a plan in one of two ways. PlanBufferOutput collects the text and, on failure, looks first
// for a store problem and then lets classifyPlanFailure pick an error by Terraform's wording. Plan
// runs Init first, then either hands over to PlanAndCheck when a guard applies or streams the plan
// to the operator.
base::Error classifyPlanFailure(const std::string& commandLine, const std::string& output,
                                const base::Error& err) {
  // Terraform's own wording is the only signal of why a plan failed.
  if (output.find("No configuration files") != std::string::npos) return ErrNoConfigFiles;
  if (output.find("Module not installed") != std::string::npos) return ErrModuleNotInstalled;
  return executeError(commandLine, output, err);
}

base::Result<std::string> PlanBufferOutput(const base::Context& ctx, const Client& client,
                                           const std::string& moduleDir) {
  const std::string& tf = client.tf;

  auto args = planArgs(moduleDir);
  // Built before args is moved into the spawn options, since the error messages quote it.
  std::string line = commandLine(tf, args);
  base::StatusWait status("terraform plan in " + moduleDir);
  base::SpawnOptions o = spawnOptions(client, std::move(args));
  // Terraform's complaints must land in the collected text, or classifyPlanFailure would have
  // nothing to search.
  o.stderrMode = base::OutputMode::MergeWithStdout;
  base::Partial<std::string> run = runBuffered(ctx, std::move(o));
  if (run.error) {
    // Gives an error only with client.explainLocks set; otherwise the wording decides.
    if (auto failed = storeError(client, moduleDir, run.value)) return *failed;
    return classifyPlanFailure(line, run.value, *run.error);
  }
  return std::move(run.value);
}

base::Result<void> Plan(const base::Context& ctx, const Client& client,
                        const std::string& moduleDir, bool destroy) {
  if (auto r = Init(ctx, client, moduleDir); !r) return r;
  // A destroy plan skips the guard, as deleting is its purpose. So does a state that lists no
  // resources: both go on to the plain streamed plan.
  if (client.guard && !destroy) {
    auto guarded = ModuleStateListsResources(ctx, client, moduleDir);
    if (!guarded) return guarded.error();
    if (*guarded) {
      auto refused = PlanAndCheck(ctx, client, moduleDir, *client.guard);
      if (!refused) return refused.error();
      // A refusal is only printed here: the plan still returns success, and nothing is streamed a
      // second time.
      if (!refused->empty()) {
        base::print(fmt::format(
            "\napply would refuse this plan: it deletes what Terraform manages, which needs "
            "--allow-replace ADDRESS for each of these:\n{}",
            DescribeDeletes(*refused)));
      }
      return {};
    }
  }
  auto plan = planArgs(moduleDir);
  if (destroy) plan.push_back("-destroy");
  if (auto r = streamOutput(ctx, spawnOptions(client, std::move(plan)), client.explainLocks); !r) {
    return base::wrap("failed to stream plan command's output", r.error());
  }
  return {};
}

}  // namespace qvex::terraform
