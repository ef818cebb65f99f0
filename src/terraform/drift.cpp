// Drift and pending changes, read from saved plans.
#include "terraform/drift.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/status.h"
#include "base/strings.h"
#include "terraform/runner.h"

namespace qvex::terraform {

namespace {

// "replace" for a delete and a create together, otherwise the one action; empty for no-op and
// read, which change nothing.
std::string actionOf(const nlohmann::json& actions) {
  bool deletes = false, creates = false, updates = false;
  for (const auto& a : actions) {
    if (!a.is_string()) continue;
    const std::string& name = a.get_ref<const std::string&>();
    deletes = deletes || name == "delete";
    creates = creates || name == "create";
    updates = updates || name == "update";
  }
  if (deletes && creates) return "replace";
  if (deletes) return "delete";
  if (creates) return "create";
  if (updates) return "update";
  return {};
}

base::Result<std::vector<ResourceChange>> changesOf(std::string_view planJSON, const char* key) {
  auto plan = base::parseJSON(planJSON);
  if (!plan) return plan.error();
  if (!plan->is_object()) return base::Error("the plan is not a JSON object");
  std::vector<ResourceChange> changes;
  auto list = plan->find(key);
  if (list == plan->end() || list->is_null()) return changes;
  if (!list->is_array()) return base::Error(std::string("the plan's ") + key + " is not a list");
  for (const auto& change : *list) {
    if (!change.is_object()) continue;
    if (change.value("mode", "managed") != "managed") continue;
    auto c = change.find("change");
    if (c == change.end() || !c->is_object()) continue;
    auto actions = c->find("actions");
    if (actions == c->end() || !actions->is_array()) continue;
    std::string action = actionOf(*actions);
    if (action.empty()) continue;
    changes.push_back({change.value("address", std::string()), std::move(action)});
  }
  return changes;
}

// One saved plan of moduleDir, read back: what show -json lists under key.
base::Result<std::vector<ResourceChange>> planAndRead(const base::Context& ctx,
                                                      const Client& client,
                                                      const std::string& moduleDir,
                                                      const std::string& runsDir,
                                                      bool refreshOnly) {
  auto place = PlanPlace::make(runsDir);
  if (!place) return place.error();
  {
    auto args = readOnlyPlanArgs(moduleDir, place->file, refreshOnly);
    const std::string line = commandLine(client.tf, args);
    base::StatusWait status("terraform plan in " + moduleDir);
    base::SpawnOptions o = spawnOptions(client, std::move(args));
    o.stderrMode = base::OutputMode::MergeWithStdout;
    base::Partial<std::string> run = runBuffered(ctx, std::move(o));
    if (run.error) return classifyPlanFailure(line, run.value, *run.error);
  }
  auto args = showArgs(moduleDir, place->file);
  const std::string line = commandLine(client.tf, args);
  base::SpawnOptions o = spawnOptions(client, std::move(args));
  o.stderrMode = base::OutputMode::Discard;
  base::Partial<std::string> run = runBuffered(ctx, std::move(o));
  if (run.error) {
    return base::wrap("failed to read the saved plan with " + base::quote(line), *run.error);
  }
  auto changes = changesOf(run.value, refreshOnly ? "resource_drift" : "resource_changes");
  if (!changes) {
    return base::wrap("failed to read the saved plan with " + base::quote(line), changes.error());
  }
  return changes;
}

}  // namespace

base::Result<std::vector<ResourceChange>> ResourceDrift(std::string_view planJSON) {
  return changesOf(planJSON, "resource_drift");
}

base::Result<std::vector<ResourceChange>> PendingChanges(std::string_view planJSON) {
  return changesOf(planJSON, "resource_changes");
}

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
