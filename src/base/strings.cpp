// Small string helpers shared by every package.
#include "base/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace qvex::base {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // The length is checked before the continuation bytes are read, so a character cut off at the
  // end of s counts as invalid.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  // The second byte settles what the lead byte leaves open: E0 9F BF would spell U+07FF, which
  // fits in two bytes, and ED A0 80 would spell U+D800.
  if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
  if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
  if (n == 4 && c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
  if (n == 4 && c == 0xF4 && b(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
  return n;
}

// Whether the valid UTF-8 sequence at s[i] is a C1 control (U+0080 to U+009F: C2 80 to C2 9F).
bool isC1(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

}  // namespace

// An empty s fails the first test below and comes out as '', because a bare empty word would
// vanish from the command line.
std::string ShellQuote(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
      // added and a new one is opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (std::size_t n = utf8Length(s, i); n == 2 && isC1(s, i)) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
        i += 2;
      } else if (n) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string bareOrQuoted(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return quote(s);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0 || (n == 2 && isC1(s, i))) return quote(s);
    i += n;
  }
  return std::string(s);
}

std::string VisibleControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The second byte of such a character equals its code point: C2 85 is U+0085. The ++i
      // consumes that byte, so the next round does not copy it.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// The code point at text[i] and its length in bytes; an invalid sequence is one byte of its own.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = b(0);
  // A stray continuation byte matches none of the patterns and gets length 0, which the next line
  // turns into a one-byte step. The callers add the length to their index, so it has to be at
  // least 1 for their loops to end.
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 0;
  if (len == 0 || i + len > text.size()) return {c, 1};
  // The lead byte gives its low bits and each further byte six more: E4 B8 AD starts as 4, then
  // 0x138, then 0x4E2D, which columns() counts as two.
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xc0) != 0x80) return {c, 1};
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  return {cp, len};
}

// Whatever is in neither list counts as one column, newline and tab included.
std::size_t columns(char32_t cp) {
  if ((cp >= 0x0300 && cp <= 0x036f) || (cp >= 0x200b && cp <= 0x200f) ||
      (cp >= 0xfe00 && cp <= 0xfe0f)) {
    return 0;  // combining marks, zero-width spaces and joiners, variation selectors
  }
  if ((cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf) ||
      (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) ||
      (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
      (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1faff) ||
      (cp >= 0x20000 && cp <= 0x3fffd)) {
    return 2;
  }
  return 1;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decodeAt(text, i);
    width += columns(cp);
    i += len;
  }
  return width;
}

std::string CutToWidth(std::string_view text, std::size_t width) {
  std::size_t used = 0, i = 0;
  while (i < text.size()) {
    auto [cp, len] = decodeAt(text, i);
    // A wide character that would pass the limit is left out whole, so the result can be a column
    // short: two wide characters cut to 3 columns leave the first. Zero-width marks after the last
    // character that fits are still taken.
    if (used + columns(cp) > width) break;
    used += columns(cp);
    i += len;
  }
  return std::string(text.substr(0, i));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower needs a value in the range of unsigned char; a plain char can be negative for bytes
    // from 0x80 up.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

std::string_view Trim(std::string_view s, std::string_view cutset) {
  std::size_t b = s.find_first_not_of(cutset);
  // When s holds nothing outside cutset, the result is an empty view at the end of s, still
  // pointing into the same text.
  if (b == std::string_view::npos) return s.substr(s.size());
  // A byte outside cutset exists here, so the second search finds one too: "  ab " trimmed of
  // blanks has b = 2 and last index 3, hence length 2.
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  std::size_t b = s.find_first_not_of(cutset);
  return b == std::string_view::npos ? s.substr(s.size()) : s.substr(b);
}

std::string SizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Zero is a multiple of kMiB as well, and is excluded so that it reads "0 bytes".
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// With "a" replaced by "aa", "aa" becomes "aaa" at position 0 and "aaaa" at position 2; the search
// from 4 then finds nothing.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace qvex::base
