// The guarded apply: plan -out, show -json, the check, apply of the checked plan.
#include "terraform/guard.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/status.h"
#include "base/strings.h"
#include "terraform/runner.h"
#include "terraform/state.h"

namespace qvex::terraform {

namespace {

// "tags.Name", "list[0]": one of replace_paths' paths, each a list of attribute names and indexes.
std::string pathText(const nlohmann::json& path) {
  // Builds the path step by step: ["list", 0, "id"] gives "list", then "list[0]", then
  // "list[0].id". Steps of other types are left out, and a path that is no array gives an empty
  // string, which reasonText skips.
  std::string out;
  if (!path.is_array()) return out;
  for (const auto& step : path) {
    if (step.is_string()) {
      // A dot goes only between names, so the text never starts with one; an index attaches
      // directly to what precedes it.
      if (!out.empty()) out += ".";
      out += step.get<std::string>();
    } else if (step.is_number_integer()) {
      out += fmt::format("[{}]", step.get<long long>());
    }
  }
  return out;
}

// Joins the action_reason and the paths that force a replacement. "replace_because_cannot_update"
// with the paths ["ami"] and ["tags","Name"] gives "replace_because_cannot_update: ami,
// tags.Name". Each part is optional in the plan, and with both missing the result is empty.
std::string reasonText(const nlohmann::json& change) {
  std::string reason;
  if (auto it = change.find("action_reason"); it != change.end() && it->is_string()) {
    reason = it->get<std::string>();
  }
  std::string paths;
  if (auto c = change.find("change"); c != change.end() && c->is_object()) {
    if (auto rp = c->find("replace_paths"); rp != c->end() && rp->is_array()) {
      for (const auto& p : *rp) {
        const std::string text = pathText(p);
        if (!text.empty()) paths += (paths.empty() ? "" : ", ") + text;
      }
    }
  }
  // The colon is added only when a reason precedes it, so paths alone read "ami" and not ": ami".
  if (!paths.empty()) reason += (reason.empty() ? "" : ": ") + paths;
  return reason;
}

// The deletes of the saved plan that the guard refuses, read with show -json (captured: the plan
// holds the module's secrets).
base::Result<std::vector<PlannedDelete>> checkSavedPlan(const base::Context& ctx,
                                                        const Client& client,
                                                        const std::string& moduleDir,
                                                        const std::string& planFile,
                                                        const ApplyGuard& guard) {
  // PlannedDeletes is handed over as the parser of the captured JSON, so the plan text itself does
  // not come back here, only the deletes found in it.
  auto planned =
      readSavedPlan<std::vector<PlannedDelete>>(ctx, client, moduleDir, planFile, PlannedDeletes);
  if (!planned) return planned.error();
  // An empty list is the go-ahead: GuardedApply and its buffered twin apply the plan only then.
  return RefusedDeletes(*planned, guard.allowReplace);
}

// The plan saved to planFile, streamed without its trailer, and what the guard refuses of it.
base::Result<std::vector<PlannedDelete>> streamPlanAndCheck(const base::Context& ctx,
                                                            const Client& client,
                                                            const std::string& moduleDir,
                                                            const std::string& planFile,
                                                            const ApplyGuard& guard) {
  // The plan run has to succeed before the check, since it writes the file that show reads. The
  // last argument is what holds back the trailer.
  if (auto r = streamOutput(ctx, spawnOptions(client, planArgsTo(moduleDir, planFile)),
                            client.explainLocks, true);
      !r) {
    return base::wrap("failed to stream plan command's output", r.error());
  }
  return checkSavedPlan(ctx, client, moduleDir, planFile, guard);
}

}  // namespace

// Creates only the directory; the plan file is a name inside it until Terraform writes it. The
// returned PlanPlace owns the directory, so callers keep it alive for as long as they use the
// file.
base::Result<PlanPlace> PlanPlace::make(const std::string& runsDir) {
  auto dir = base::PrivateDir::Create(runsDir);
  if (!dir) return base::wrap("failed to create a private directory for the plan", dir.error());
  // Taken from dir before the next line moves the directory out of it.
  std::string file = dir->path() + "/module.tfplan";
  return PlanPlace{std::move(*dir), std::move(file)};
}

// The time types are matched by full name and the random ones by prefix, so "random_password"
// counts as a helper. A type not covered here is guarded, which makes the guard strict by default;
// adding one lets its deletes through without the operator's word.
bool IsStatelessHelper(std::string_view type) {
  return type == "null_resource" || type == "time_sleep" || type == "time_static" ||
         type == "time_offset" || type == "time_rotating" || type.starts_with("random_");
}

base::Result<std::vector<PlannedDelete>> PlannedDeletes(std::string_view planJSON) {
  std::vector<PlannedDelete> deletes;
  // A change counts as soon as its actions hold "delete": ["delete"] becomes "destroy",
  // ["delete","create"] in either order becomes "replace", and ["update"] is dropped.
  auto walked = forEachManagedChange(
      planJSON, "resource_changes",
      [&](const nlohmann::json& change, const nlohmann::json& actions) {
        bool deletes_ = false, creates = false;
        for (const auto& a : actions) {
          if (!a.is_string()) continue;
          deletes_ = deletes_ || a.get_ref<const std::string&>() == "delete";
          creates = creates || a.get_ref<const std::string&>() == "create";
        }
        if (!deletes_) return;
        // The bare action_reason is kept beside the readable reason because RefusedDeletes
        // compares it exactly, and reason may have attribute paths appended.
        auto reason = change.find("action_reason");
        deletes.push_back({.address = change.value("address", std::string()),
                           .type = change.value("type", std::string()),
                           .action = creates ? "replace" : "destroy",
                           .reason = reasonText(change),
                           .actionReason = reason != change.end() && reason->is_string()
                                               ? reason->get<std::string>()
                                               : std::string()});
      });
  if (!walked) return walked.error();
  return deletes;
}

// Filters without reordering, so the refusal lists deletes as the plan does. Each exemption is
// enough by itself, and what matches none of them is refused.
std::vector<PlannedDelete> RefusedDeletes(const std::vector<PlannedDelete>& planned,
                                          const std::vector<std::string>& allowed) {
  std::vector<PlannedDelete> refused;
  for (const PlannedDelete& d : planned) {
    if (IsStatelessHelper(d.type)) continue;
    // A tainted object is one whose creation failed part-way (or that the operator tainted):
    // replacing it finishes that create, it takes nothing that worked.
    if (d.actionReason == "replace_because_tainted") continue;
    // Addresses are compared as whole strings: allowing "aws_instance.a" does not cover
    // "aws_instance.a[0]" or the same resource inside a module. An allowed address that the plan
    // does not delete has no effect.
    if (std::find(allowed.begin(), allowed.end(), d.address) != allowed.end()) continue;
    refused.push_back(d);
  }
  return refused;
}

std::string DescribeDeletes(const std::vector<PlannedDelete>& deletes) {
  std::string out;
  for (const PlannedDelete& d : deletes) {
    // Address and reason are text from the plan, so both go through VisibleControls before they
    // reach a message; the action is one of two fixed words.
    out += fmt::format("  {}: {}", base::VisibleControls(d.address), d.action);
    if (!d.reason.empty()) out += " (" + base::VisibleControls(d.reason) + ")";
    out += "\n";
  }
  return out;
}

// Names the module by the last part of its directory, without a ".state" ending:
// "/runs/infra-eks.state" is shown as "infra-eks". The error also carries the full directory and
// the list as a ReplacementRefused, so a caller need not parse the text.
base::Error ReplacementRefusedError(const std::string& moduleDir,
                                    std::vector<PlannedDelete> refused) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  std::string module(std::string_view(moduleDir).substr(moduleDir.rfind('/') + 1));
  if (module.ends_with(".state")) module.resize(module.size() - 6);
  // Formatted before refused is moved into the detail below. DescribeDeletes ends each entry with
  // a newline, so the advice starts on a line of its own.
  std::string message = fmt::format(
      "the plan of module {} would delete what Terraform manages, so nothing was changed:\n{}"
      "save what you need from {}, then run again with --allow-replace ADDRESS for each address "
      "listed to let it go ahead",
      base::quote(module), DescribeDeletes(refused), refused.size() == 1 ? "it" : "them");
  return base::Error(std::move(message), ReplacementRefused{moduleDir, std::move(refused)});
}

base::Result<void> GuardedApply(const base::Context& ctx, const Client& client,
                                const std::string& moduleDir, const ApplyGuard& guard) {
  // Lives until the function returns, so the file that was checked is still there for the apply,
  // and each way out gives up the directory.
  auto place = PlanPlace::make(guard.runsDir);
  if (!place) return place.error();
  auto refused = streamPlanAndCheck(ctx, client, moduleDir, place->file, guard);
  if (!refused) return refused.error();
  // Must stay between the check and the apply: it is the only thing that stops a plan with refused
  // deletes.
  if (!refused->empty()) return ReplacementRefusedError(moduleDir, std::move(*refused));
  // Given a saved plan, Terraform carries out that plan without asking for approval and rejects it
  // if the state has changed since. A fresh apply would plan again and could delete something that
  // was not checked.
  if (auto r = streamOutput(ctx, spawnOptions(client, applyPlanArgs(moduleDir, place->file)),
                            client.explainLocks);
      !r) {
    return base::wrap("failed to stream apply command's output", r.error());
  }
  return {};
}

base::Result<std::string> GuardedApplyBufferOutput(const base::Context& ctx, const Client& client,
                                                   const std::string& moduleDir,
                                                   const ApplyGuard& guard) {
  auto place = PlanPlace::make(guard.runsDir);
  if (!place) return place.error();
  std::string collected;
  // Plan and apply output go into the same string, in the order of the runs. The show output read
  // by checkSavedPlan stays out of it, as it can hold secrets.
  if (auto r = collectRun(ctx, client, moduleDir, planArgsTo(moduleDir, place->file), collected);
      !r) {
    return r.error();
  }
  auto refused = checkSavedPlan(ctx, client, moduleDir, place->file, guard);
  if (!refused) return refused.error();
  if (!refused->empty()) return ReplacementRefusedError(moduleDir, std::move(*refused));
  if (auto r = collectRun(ctx, client, moduleDir, applyPlanArgs(moduleDir, place->file), collected);
      !r) {
    return r.error();
  }
  return collected;
}

base::Result<bool> ModuleStateListsResources(const base::Context& ctx, const Client& client,
                                             const std::string& moduleDir) {
  // The local file is looked at first, as that needs no Terraform run; a resource found there
  // settles the answer.
  if (StateListsResources(moduleDir)) return true;
  // Without a store the local file is the whole state, so finding nothing in it means there is
  // nothing to guard.
  if (!client.explainLocks) return false;
  auto state = StatePull(ctx, client, moduleDir);
  // Passed up instead of answered with false, because false makes Apply skip the guard.
  if (!state) return state.error();
  return StateJSONListsResources(*state);
}

// Takes the same plan and check steps as GuardedApply but never applies. An empty result means a
// guarded apply of this plan would not be refused; a later apply still makes and checks a plan of
// its own.
base::Result<std::vector<PlannedDelete>> PlanAndCheck(const base::Context& ctx,
                                                      const Client& client,
                                                      const std::string& moduleDir,
                                                      const ApplyGuard& guard) {
  auto place = PlanPlace::make(guard.runsDir);
  if (!place) return place.error();
  return streamPlanAndCheck(ctx, client, moduleDir, place->file, guard);
}

}  // namespace qvex::terraform
