// Base64 encoding and decoding.
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace qvex::base {
namespace {

constexpr std::string_view kStandardChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

std::string_view charsFor(Base64Alphabet a) {
  return a == Base64Alphabet::URL ? kURLChars : kStandardChars;
}

std::array<std::uint8_t, 256> decodeMapFor(Base64Alphabet a) {
  std::array<std::uint8_t, 256> map;
  map.fill(kInvalid);
  std::string_view chars = charsFor(a);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    map[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
  }
  return map;
}

Error corruptAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string encodeBase64(std::string_view data, Base64Options options) {
  std::string_view chars = charsFor(options.alphabet);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                      static_cast<unsigned char>(data[i + 1]) << 8 |
                      static_cast<unsigned char>(data[i + 2]);
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += chars[v >> 6 & 63];
    out += chars[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
  out += chars[v >> 18 & 63];
  out += chars[v >> 12 & 63];
  if (rest == 2) {
    out += chars[v >> 6 & 63];
    if (options.padding) out += '=';
  } else if (options.padding) {
    out += "==";
  }
  return out;
}

Result<std::string> decodeBase64(std::string_view text, Base64Options options) {
  static const std::array<std::uint8_t, 256> kStandardMap = decodeMapFor(Base64Alphabet::Standard);
  static const std::array<std::uint8_t, 256> kURLMap = decodeMapFor(Base64Alphabet::URL);
  const auto& map = options.alphabet == Base64Alphabet::URL ? kURLMap : kStandardMap;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t si = 0;
  // One quantum of up to four characters per round; an offset reported counts bytes of the text as
  // given, line breaks included.
  for (;;) {
    std::array<std::uint8_t, 4> quantum{};
    int have = 4;
    bool finished = false;
    for (int j = 0; j < 4; ++j) {
      if (si == text.size()) {
        if (j == 0) return out;
        if (j == 1 || options.padding) return corruptAt(si - j);
        have = j;
        finished = true;
        break;
      }
      char in = text[si++];
      std::uint8_t value = map[static_cast<unsigned char>(in)];
      if (value != kInvalid) {
        quantum[j] = value;
        continue;
      }
      if (isLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=' || !options.padding) return corruptAt(si - 1);
      // Padding: only after two or three characters, and "==" after two.
      if (j < 2) return corruptAt(si - 1);
      if (j == 2) {
        while (si < text.size() && isLineBreak(text[si])) ++si;
        if (si == text.size()) return corruptAt(text.size());
        if (text[si] != '=') return corruptAt(si - 1);
        ++si;
      }
      while (si < text.size() && isLineBreak(text[si])) ++si;
      if (si < text.size()) return corruptAt(si);
      have = j;
      finished = true;
      break;
    }
    std::uint32_t v = std::uint32_t{quantum[0]} << 18 | std::uint32_t{quantum[1]} << 12 |
                      std::uint32_t{quantum[2]} << 6 | quantum[3];
    out += static_cast<char>(v >> 16 & 0xff);
    if (have >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (have == 4) out += static_cast<char>(v & 0xff);
    if (finished) return out;
  }
}

}  // namespace qvex::base
