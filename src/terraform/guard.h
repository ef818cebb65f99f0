// The guard of every apply: the plan is saved, read back and checked before exactly that plan is
// carried out, so that nothing Terraform would delete (a replaced management server, a role, a
// cluster) goes without the operator's word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "terraform/terraform.h"

namespace qvex::terraform {

// A planned change that deletes a resource: its replacement or its removal.
struct PlannedDelete {
  std::string address;  // "module.qvex.aws_instance.server"
  std::string type;     // "aws_instance"
  std::string action;   // "replace" or "destroy"
  std::string reason;   // Terraform's action_reason and the attributes that force it; may be empty
  std::string actionReason;  // action_reason alone: "replace_because_tainted"
  bool operator==(const PlannedDelete&) const = default;
};

// The planned deletes of a saved plan as `terraform show -json` gives it (its resource_changes
// whose actions hold "delete"), in the plan's order; data sources never count.
base::Result<std::vector<PlannedDelete>> PlannedDeletes(std::string_view planJSON);

// The resource types whose deletion loses nothing: helpers that hold no data of their own.
bool IsStatelessHelper(std::string_view type);

// The deletes of planned that an apply refuses: every one but the stateless helpers', the
// replacement of a tainted object (its create failed, or the operator asked for it with taint)
// and those whose address the operator allowed.
std::vector<PlannedDelete> RefusedDeletes(const std::vector<PlannedDelete>& planned,
                                          const std::vector<std::string>& allowed);

// The detail of an apply refused for what its plan would delete.
struct ReplacementRefused {
  std::string moduleDir;
  std::vector<PlannedDelete> refused;
};
base::Error ReplacementRefusedError(const std::string& moduleDir,
                                    std::vector<PlannedDelete> refused);

// One line per refused delete, as the refusal and `plan` show it:
// "  module.qvex.aws_instance.server: replace (replace_because_cannot_update: ami)".
std::string DescribeDeletes(const std::vector<PlannedDelete>& deletes);

// In an initialised moduleDir: runs plan -input=false -out=PLAN (streamed like Apply, without
// Terraform's "Saved the plan to" trailer), show -json PLAN (captured, never shown or logged),
// refuses what the plan would delete (ReplacementRefusedError), then apply -input=false PLAN,
// streamed. PLAN is made in a private directory of its own and removed whatever happens.
base::Result<void> GuardedApply(const base::Context& ctx, const Client& client,
                                const std::string& moduleDir, const ApplyGuard& guard);

// The same runs with their output collected (the plan's, then the apply's), as
// ApplyBufferOutput collects it.
base::Result<std::string> GuardedApplyBufferOutput(const base::Context& ctx, const Client& client,
                                                   const std::string& moduleDir,
                                                   const ApplyGuard& guard);

// Whether the module's state lists a resource: its local terraform.tfstate, or where the state
// lives in a store (client.explainLocks), `terraform state pull`.
base::Result<bool> ModuleStateListsResources(const base::Context& ctx, const Client& client,
                                             const std::string& moduleDir);

// In an initialised moduleDir: runs plan -input=false -out=PLAN streamed as Plan does (the
// trailer held back), then reads the saved plan: the deletes an apply would refuse. PLAN is
// removed.
base::Result<std::vector<PlannedDelete>> PlanAndCheck(const base::Context& ctx,
                                                      const Client& client,
                                                      const std::string& moduleDir,
                                                      const ApplyGuard& guard);

}  // namespace qvex::terraform
