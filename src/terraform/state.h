// What a module directory's local Terraform state records.
#pragma once

#include <string>
#include <string_view>

namespace qvex::terraform {

// Whether the Terraform state in moduleDir (the local backend's terraform.tfstate) lists a
// resource with at least one instance. A missing or unreadable state lists nothing.
bool StateListsResources(const std::string& moduleDir);

// The number of managed resource instances in moduleDir's local state; 0 for a missing or
// unreadable state.
int StateResourceInstances(const std::string& moduleDir);

// The same question of a state's JSON (from `terraform state pull`); unreadable JSON lists
// nothing.
bool StateJSONListsResources(std::string_view state);

}  // namespace qvex::terraform
