// The name of a module's outputs, for declarations that pass them on: the JSON library stays
// out of the files that include only this (terraform/outputs.h defines them).
#pragma once

#include <map>
#include <string>

namespace qvex::terraform {

struct OutputValue;
// A module's outputs by name.
using Outputs = std::map<std::string, OutputValue>;

}  // namespace qvex::terraform
