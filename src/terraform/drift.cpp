// Drift and pending changes, read from saved plans.
#include "terraform/drift.h"

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "base/strings.h"
#include "terraform/runner.h"

namespace qvex::terraform {

namespace {

// "replace" for a delete and a create together, otherwise the one action; empty for no-op and
// read, which change nothing.
std::string actionOf(const nlohmann::json& actions) {
  // Flags make the order of the actions irrelevant: ["delete","create"] and ["create","delete"]
  // both set two flags and give "replace", while ["no-op"] sets none and gives an empty string.
  bool deletes = false, creates = false, updates = false;
  for (const auto& a : actions) {
    // get_ref throws on a value of another type, so anything but a string is passed over first.
    if (!a.is_string()) continue;
    const std::string& name = a.get_ref<const std::string&>();
    deletes = deletes || name == "delete";
    creates = creates || name == "create";
    updates = updates || name == "update";
  }
  // The pair has to be tested before the single actions, or a replacement would be reported as a
  // plain delete.
  if (deletes && creates) return "replace";
  if (deletes) return "delete";
  if (creates) return "create";
  if (updates) return "update";
  return {};
}

// Shared by both kinds of plan, since resource_drift and resource_changes hold entries of the same
// form; key picks the list. Entries keep the order in which the walk visits them, and a failed
// walk gives its error instead of a partial list.
base::Result<std::vector<ResourceChange>> changesOf(std::string_view planJSON, const char* key) {
  std::vector<ResourceChange> changes;
  auto walked = forEachManagedChange(
      planJSON, key, [&](const nlohmann::json& change, const nlohmann::json& actions) {
        std::string action = actionOf(actions);
        // An empty action means nothing changes, so the entry is dropped. A missing address
        // becomes an empty string and the change is still listed.
        if (!action.empty()) changes.push_back({change.value("address", std::string()), action});
      });
  if (!walked) return walked.error();
  return changes;
}

// One saved plan of moduleDir, read back: what show -json lists under key.
base::Result<std::vector<ResourceChange>> planAndRead(const base::Context& ctx,
                                                      const Client& client,
                                                      const std::string& moduleDir,
                                                      const std::string& runsDir,
                                                      bool refreshOnly) {
  // Holds the private directory of the plan file, so it must stay in scope until readSavedPlan has
  // returned.
  auto place = PlanPlace::make(runsDir);
  if (!place) return place.error();
  {
    // The inner block ends the status wait once the plan run is over, before the saved plan is
    // read.
    auto args = readOnlyPlanArgs(moduleDir, place->file, refreshOnly);
    const std::string line = commandLine(client.tf, args);
    base::StatusWait status("terraform plan in " + moduleDir);
    base::SpawnOptions o = spawnOptions(client, std::move(args));
    // With stderr merged in, run.value also holds Terraform's error messages, which
    // classifyPlanFailure gets along with the command line and the error.
    o.stderrMode = base::OutputMode::MergeWithStdout;
    base::Partial<std::string> run = runBuffered(ctx, std::move(o));
    if (run.error) return classifyPlanFailure(line, run.value, *run.error);
  }
  // Has to match the kind of plan made above: a refresh-only plan is read for its drift, a normal
  // one for the changes it proposes.
  const char* key = refreshOnly ? "resource_drift" : "resource_changes";
  return readSavedPlan<std::vector<ResourceChange>>(
      ctx, client, moduleDir, place->file,
      [key](std::string_view plan) { return changesOf(plan, key); });
}

}  // namespace

base::Result<std::vector<ResourceChange>> ResourceDrift(std::string_view planJSON) {
  return changesOf(planJSON, "resource_drift");
}

base::Result<std::vector<ResourceChange>> PendingChanges(std::string_view planJSON) {
  return changesOf(planJSON, "resource_changes");
}

// Makes two separate plans, each in its own PlanPlace, because one run is either refresh-only or
// normal. The first failure ends the read, so a caller never gets drift without the pending
// changes.
base::Result<ModuleDrift> ReadDrift(const base::Context& ctx, const Client& client,
                                    const std::string& moduleDir, const std::string& runsDir) {
  ModuleDrift drift;
  auto drifted = planAndRead(ctx, client, moduleDir, runsDir, true);
  if (!drifted) return drifted.error();
  drift.drifted = std::move(*drifted);
  auto pending = planAndRead(ctx, client, moduleDir, runsDir, false);
  if (!pending) return pending.error();
  drift.pending = std::move(*pending);
  return drift;
}

}  // namespace qvex::terraform
