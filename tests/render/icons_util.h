// The report icons as strings, for building expected report lines.
#pragma once

#include <string>

#include "render/icons.h"

namespace qvex::render::testing {

inline const std::string OK = kOKIcon;
inline const std::string WARN = kWarningIcon;

}  // namespace qvex::render::testing
