// A tiny writer for the HCL of the generated Terraform module files.
#include "render/hcl.h"

#include <fmt/format.h>

#include <algorithm>

namespace qvex::render {

namespace {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the UTF-8 sequence at s[i] into r and returns its length; an invalid or truncated
// sequence, an overlong form or a surrogate yields U+FFFD and a length of one, so that the next
// byte starts afresh.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  std::size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                  : c >= 0xE0 && c <= 0xEF ? 3
                  : c >= 0xF0 && c <= 0xF4 ? 4
                                           : 0;
  if (n == 0 || i + n > s.size()) {
    r = kReplacementChar;
    return 1;
  }
  char32_t v = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) {
      r = kReplacementChar;
      return 1;
    }
    v = (v << 6) | (b(k) & 0x3F);
  }
  bool overlong = (n == 3 && v < 0x800) || (n == 4 && v < 0x10000);
  bool surrogate = v >= 0xD800 && v <= 0xDFFF;
  if (overlong || surrogate || v > 0x10FFFF) {
    r = kReplacementChar;
    return 1;
  }
  r = v;
  return n;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Whether r can stand as itself in a generated file. Controls, invisible format characters
// (bidirectional overrides among them), separators other than the ASCII blank, private-use code
// points and non-characters are escaped so that what an operator reads is what Terraform gets.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x061C || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors supplement, private use planes
  return true;
}

}  // namespace

std::string escapeHCLString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = decodeRune(s, i, r);
    bool beforeBrace = i + n < s.size() && s[i + n] == '{';
    i += n;
    switch (r) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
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
      case '$':
      case '%':
        // Doubling the character right before a brace makes it literal; a run such as "$${"
        // becomes "$$${", which Terraform reads back as "$${".
        out += static_cast<char>(r);
        if (beforeBrace) out += static_cast<char>(r);
        break;
      default:
        if (isPrintable(r)) {
          appendUTF8(out, r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
  }
  return out;
}

std::string quoteHCL(std::string_view s) { return "\"" + escapeHCLString(s) + "\""; }

void HCLWriter::beginBlock(std::string_view type, std::string_view label) {
  out_ += fmt::format("{}{} {} {{\n", indent(), type, quoteHCL(label));
  ++depth_;
}

void HCLWriter::beginBlock(std::string_view type) {
  out_ += fmt::format("{}{} {{\n", indent(), type);
  ++depth_;
}

void HCLWriter::endBlock() {
  if (depth_ > 0) --depth_;
  out_ += indent() + "}\n";
}

void HCLWriter::attributeLine(std::string_view name, std::string_view expression) {
  out_ += fmt::format("{}{} = {}\n", indent(), name, expression);
}

void HCLWriter::stringAttribute(std::string_view name, std::string_view value) {
  attributeLine(name, quoteHCL(value));
}

void HCLWriter::boolAttribute(std::string_view name, bool value) {
  attributeLine(name, value ? "true" : "false");
}

void HCLWriter::listAttribute(std::string_view name, const std::vector<std::string>& values) {
  std::string list = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) list += ", ";
    list += quoteHCL(values[i]);
  }
  list += "]";
  attributeLine(name, list);
}

void HCLWriter::mapAttribute(std::string_view name, std::string_view key, std::string_view value) {
  const std::string i = indent();
  out_ +=
      fmt::format("{}{} = {{\n{}  {} = {}\n{}}}\n", i, name, i, quoteHCL(key), quoteHCL(value), i);
}

void HCLWriter::outputBlock(std::string_view name, std::string_view module,
                            std::string_view moduleOutput, int valuePadding, bool sensitive) {
  out_ += '\n';
  beginBlock("output", name);
  out_ += fmt::format("  value{:{}}= module.{}.{}\n", "", valuePadding, module, moduleOutput);
  // "sensitive" lines its "=" up with the value's, as terraform fmt would.
  if (sensitive) out_ += fmt::format("  sensitive{:{}}= true\n", "", std::max(valuePadding - 4, 1));
  endBlock();
}

}  // namespace qvex::render
