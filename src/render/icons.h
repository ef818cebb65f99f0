// The icons that mark a report line's judgement.
#pragma once

namespace qvex::render {

// The OK icon that starts every report line carrying a good judgement (it brings its own blank).
inline constexpr const char* kOKIcon = "\xF0\x9F\x97\xB8 ";
// The warning icon (no blank of its own).
inline constexpr const char* kWarningIcon = "\xE2\x9A\xA0\xEF\xB8\x8F";

}  // namespace qvex::render
