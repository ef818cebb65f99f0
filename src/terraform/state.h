// What a module directory's local Terraform state records.
#pragma once

#include <string>

namespace qvex::terraform {

// Whether the Terraform state in moduleDir (the local backend's terraform.tfstate) lists a
// resource with at least one instance. A missing or unreadable state lists nothing.
bool StateListsResources(const std::string& moduleDir);

}  // namespace qvex::terraform
