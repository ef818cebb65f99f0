// The report icons as strings, for building expected report lines.
#pragma once

#include <string>

#include "template/icons.h"

namespace qvex::tmpl::testing {

inline const std::string OK = kOKIcon;
inline const std::string WARN = kWarningIcon;

}  // namespace qvex::tmpl::testing
