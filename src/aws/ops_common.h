// Helpers shared by the package's operations: message formatting.
#pragma once

#include <string>
#include <vector>

namespace qvex::aws {

// A list as the messages show it: the elements separated by single blanks inside square
// brackets ("[subnet-1 subnet-2]", "[]" for none).
std::string formatList(const std::vector<std::string>& values);

}  // namespace qvex::aws
