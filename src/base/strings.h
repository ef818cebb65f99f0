// Small string helpers shared by every package.
#pragma once

#include <string>
#include <string_view>

namespace qvex::base {

// Go's %q of a string: double quotes, with \" \\ \n \r \t escapes, other control bytes as \x..,
// and bytes that are not valid UTF-8 as \x.. (valid UTF-8 passes through unchanged).
std::string quote(std::string_view s);

// ASCII case-insensitive equality (header names, JSON member names).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace qvex::base
