// The local state file, read without Terraform: it is plain JSON, and reading it needs neither
// the module's providers nor its .terraform directory.
#include "terraform/state.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace qvex::terraform {

namespace {

// Answers from state JSON whether resources exist and how many managed instances there are. The
// two yes-or-no functions share listsResources, one parsing the local file and the other a string;
// the count walks the list itself. Parsing never throws on bad JSON: it yields a discarded value,
// which fails is_object and so reads as an empty state.
bool listsResources(const nlohmann::json& state) {
  if (!state.is_object() || !state.contains("resources") || !state["resources"].is_array()) {
    return false;
  }
  for (const auto& r : state["resources"]) {
    // An entry whose instances list is empty does not count.
    if (r.is_object() && r.contains("instances") && r["instances"].is_array() &&
        !r["instances"].empty()) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool StateListsResources(const std::string& moduleDir) {
  std::ifstream in(moduleDir + "/terraform.tfstate");
  if (!in) return false;
  return listsResources(nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false));
}

int StateResourceInstances(const std::string& moduleDir) {
  std::ifstream in(moduleDir + "/terraform.tfstate");
  if (!in) return 0;
  auto state = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!state.is_object() || !state.contains("resources") || !state["resources"].is_array())
    return 0;
  int count = 0;
  for (const auto& r : state["resources"]) {
    // An entry without a mode counts as managed. A managed resource with 2 instances and a data
    // source with 1 give 2.
    if (!r.is_object() || r.value("mode", "managed") != "managed") continue;
    if (r.contains("instances") && r["instances"].is_array()) {
      count += static_cast<int>(r["instances"].size());
    }
  }
  return count;
}

bool StateJSONListsResources(std::string_view state) {
  return listsResources(nlohmann::json::parse(state, nullptr, /*allow_exceptions=*/false));
}

}  // namespace qvex::terraform
