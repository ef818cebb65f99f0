// Helpers shared by the package's operations: access to the session and message formatting.
#pragma once

#include <string>
#include <vector>

#include "aws/session.h"
#include "base/error.h"

namespace qvex::aws {

// The session, or an error when InitClient has not built it yet.
base::Result<const Client*> SessionClient();

// A list as Go's %v shows it in messages: the elements separated by single blanks inside
// square brackets ("[subnet-1 subnet-2]").
std::string FormatList(const std::vector<std::string>& values);

}  // namespace qvex::aws
