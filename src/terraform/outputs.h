// A module's outputs as `terraform output -json` gives them, and how the program prints them.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "terraform/outputs_fwd.h"
#include "terraform/terraform.h"

namespace qvex::terraform {

// One output of a module's root, as `terraform output -json` prints it. Type and Value are
// generic JSON; every number in them is a double.
struct OutputValue {
  bool Sensitive = false;
  nlohmann::json Type;
  nlohmann::json Value;
};

// The module's outputs (output -json). A directory without applied state gives an empty map.
base::Result<Outputs> Output(const base::Context& ctx, const Client& client,
                             const std::string& moduleDir);

// Output, with a failure worded for the operator: "failed to fetch the Terraform module "DIR"'s
// outputs: ...".
base::Result<Outputs> moduleOutputs(const base::Context& ctx, const Client& client,
                                    const std::string& moduleDir);

// The text of the string output name; nullptr when it is absent or of another type.
const std::string* stringOutput(const Outputs& outputs, std::string_view name);

// Decodes the JSON object that `terraform output -json` prints.
base::Result<Outputs> formatOutputs(std::string_view data);

// An output value as the reports print it: strings bare, numbers in their shortest form
// (exponent form from 1e+06 and below 0.0001), true/false, lists as [a b], objects as
// map[k:v k2:v2] in key order, null as <nil>, nested values alike.
std::string formatValue(const nlohmann::json& value);

}  // namespace qvex::terraform
