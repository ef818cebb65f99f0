// A read-only look at a module: what changed outside Terraform, and what the next apply would
// change, each read from a saved plan that nobody carries out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "terraform/terraform.h"

namespace qvex::terraform {

// One resource a plan lists with a change: its address and what happens to it ("update",
// "delete", "create", "replace").
struct ResourceChange {
  std::string address;
  std::string action;
  bool operator==(const ResourceChange&) const = default;
};

// The managed resources of the plan's resource_drift (`show -json` of a refresh-only plan): the
// objects that differ from the state because something outside Terraform changed them.
base::Result<std::vector<ResourceChange>> ResourceDrift(std::string_view planJSON);

// The managed resources of the plan's resource_changes that an apply would change (no-op and
// read left out).
base::Result<std::vector<ResourceChange>> PendingChanges(std::string_view planJSON);

// What a module's two plans found.
struct ModuleDrift {
  std::vector<ResourceChange> drifted;  // changed outside Terraform
  std::vector<ResourceChange> pending;  // between the configuration and the state
};

// In an initialised moduleDir: a refresh-only plan and a normal plan, each saved under runsDir
// (PlanPlace) and read with show -json; no state lock taken, every output captured and never
// shown or logged (a plan holds the module's secrets). Writes nothing in moduleDir or the state.
base::Result<ModuleDrift> ReadDrift(const base::Context& ctx, const Client& client,
                                    const std::string& moduleDir, const std::string& runsDir);

}  // namespace qvex::terraform
