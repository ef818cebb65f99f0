// Helpers shared by the package's operations.
#include "aws/ops_common.h"

namespace qvex::aws {

std::string formatList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += values[i];
  }
  return out + "]";
}

}  // namespace qvex::aws
