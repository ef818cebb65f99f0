// Timestamps as the outside systems write them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qvex::base {

// An RFC 3339 date-time: "2024-03-05T17:42:09Z", with an optional fraction and a "Z" or numeric
// offset (a blank instead of the "T" is accepted too). Dates that do not exist are refused; a
// time beyond what the clock can hold reads as the latest time it can.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s);

}  // namespace qvex::base
