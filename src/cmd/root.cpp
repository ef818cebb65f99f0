#include "cmd/root.h"

namespace qvex::cmd {

base::Result<void> Execute(const base::Context&, const std::string&, std::istream&,
                           const base::Logger&, int, char**) {
  return {};
}

}  // namespace qvex::cmd
