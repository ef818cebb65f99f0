// Block-style YAML output that keeps how every scalar resolves.
#include "k8s/yaml_writer.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <string_view>
#include <utility>

#include "k8s/yaml_reader.h"

namespace qvex::k8s {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// The tag as it has to be written before the value, or nothing for the implicit tags: "?" (plain
// scalar, resolved by its text) and "!" (quoted or block scalar, a string).
std::string tagText(const std::string& tag) {
  if (tag.empty() || tag == "?" || tag == "!") return "";
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  if (tag.front() == '!') return tag;  // a local tag, as written
  return "!<" + tag + ">";
}

bool isExplicitlyTagged(const YAML::Node& n) { return !tagText(n.Tag()).empty(); }

// The length of the UTF-8 sequence at s[i] and its code point, or 0 when the bytes there are not
// valid UTF-8.
std::size_t decodeUTF8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  return len;
}

// Code points YAML does not allow raw in a document, or that readers treat as line breaks.
bool needsEscape(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp >= 0x80 && cp <= 0x9F) return true;  // C1 controls, NEL among them
  return cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

// True when s, written plain in block context, reads back as the same text. Conservative: what
// fails here is written quoted, which is always right for a string, and every plain scalar that
// resolves to something else (number, boolean, null, timestamp) passes.
bool plainIsSafe(std::string_view s) {
  if (s.empty()) return false;
  const char first = s.front();
  if (std::string_view(",[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return false;
  if ((first == '-' || first == '?' || first == ':') &&
      (s.size() == 1 || s[1] == ' ' || s[1] == '\t')) {
    return false;
  }
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t len = decodeUTF8(s, i, cp);
    if (len == 0 || needsEscape(cp)) return false;
    i += len;
  }
  return true;
}

// True unless s, written plain, could resolve to something other than a string under YAML 1.1 or
// 1.2 (numbers, booleans, nulls, timestamps, infinities, the merge key). Conservative: it looks
// at the first character and at the few words that resolve.
bool plainReadsAsString(std::string_view s) {
  const char first = s.front();
  if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.' ||
      first == '~' || first == '<' || first == '=') {
    return false;
  }
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"y", "n", "yes", "no", "true", "false", "on", "off", "null"}) {
    if (lower == word) return false;
  }
  return true;
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t len = decodeUTF8(s, i, cp);
    if (len == 0) {
      // Not UTF-8: YAML has no escape for a raw byte, so it goes out as it came in.
      out += s[i++];
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      default:
        if (!needsEscape(cp)) {
          out.append(s.substr(i, len));
        } else if (cp <= 0xFF) {
          out += fmt::format("\\x{:02X}", cp);
        } else {
          out += fmt::format("\\u{:04X}", cp);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

bool isEmptyCollection(const YAML::Node& n) {
  return (n.IsMap() || n.IsSequence()) && n.size() == 0;
}

// Written on the line of its key or dash: scalars, nulls and empty collections.
bool isInline(const YAML::Node& n) {
  return !n.IsDefined() || n.IsNull() || n.IsScalar() || isEmptyCollection(n);
}

std::string withTag(const YAML::Node& n, std::string value) {
  std::string tag = tagText(n.Tag());
  return tag.empty() ? value : tag + " " + value;
}

std::string inlineText(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return withTag(n, "null");
  if (n.IsMap()) return withTag(n, "{}");
  if (n.IsSequence()) return withTag(n, "[]");
  const std::string& s = n.Scalar();
  // A plain scalar is written as it was so that it resolves as it did; a scalar built by this
  // program (no tag) is a string and goes plain only where it cannot read as anything else;
  // anything else was quoted and is a string.
  if (n.Tag() == "?" && plainIsSafe(s)) return s;
  if (n.Tag().empty() && plainIsSafe(s) && plainReadsAsString(s)) return s;
  return withTag(n, doubleQuoted(s));
}

class Writer {
 public:
  Result<void> node(const YAML::Node& n) {
    if (isInline(n)) {
      out_ += inlineText(n) + "\n";
      return {};
    }
    if (isExplicitlyTagged(n)) out_ += tagText(n.Tag()) + "\n";
    return collection(n, 0, 0, "");
  }

  std::string take() { return std::move(out_); }

 private:
  // The start of a line at indent, or firstPrefix when one is pending: the "- " of the sequence
  // item whose content begins on the dash's line.
  std::string lineStart(std::size_t indent, std::string& firstPrefix) {
    if (firstPrefix.empty()) return std::string(indent, ' ');
    return std::exchange(firstPrefix, "");
  }

  Result<void> collection(const YAML::Node& n, std::size_t mapIndent, std::size_t seqIndent,
                          std::string firstPrefix) {
    if (n.IsMap()) return map(n, mapIndent, std::move(firstPrefix));
    return sequence(n, seqIndent, std::move(firstPrefix));
  }

  Result<void> map(const YAML::Node& n, std::size_t indent, std::string firstPrefix) {
    for (const auto& kv : n) {
      const YAML::Node& key = kv.first;
      if (key.IsDefined() && !key.IsNull() && !key.IsScalar()) {
        return Error("a mapping key that is itself a mapping or a sequence cannot be written");
      }
      std::string lead = lineStart(indent, firstPrefix) + inlineText(key) + ":";
      const YAML::Node& v = kv.second;
      if (isInline(v)) {
        out_ += lead + " " + inlineText(v) + "\n";
        continue;
      }
      Result<void> r;
      if (isExplicitlyTagged(v)) {
        out_ += lead + " " + tagText(v.Tag()) + "\n";
        r = collection(v, indent + 2, indent + 2, "");
      } else {
        // A sequence under a key stays at the key's indentation, as kubectl writes it.
        out_ += lead + "\n";
        r = collection(v, indent + 2, indent, "");
      }
      if (!r) return r;
    }
    return {};
  }

  Result<void> sequence(const YAML::Node& n, std::size_t indent, std::string firstPrefix) {
    for (const auto& item : n) {
      std::string lead = lineStart(indent, firstPrefix) + "-";
      if (isInline(item)) {
        out_ += lead + " " + inlineText(item) + "\n";
        continue;
      }
      Result<void> r;
      if (isExplicitlyTagged(item)) {
        out_ += lead + " " + tagText(item.Tag()) + "\n";
        r = collection(item, indent + 2, indent + 2, "");
      } else {
        // The item's first entry goes on the dash's line.
        r = collection(item, indent + 2, indent + 2, lead + " ");
      }
      if (!r) return r;
    }
    return {};
  }

  std::string out_;
};

}  // namespace

Result<std::string> emitYAML(const YAML::Node& node) {
  return catchYAML(
      [&node]() -> Result<std::string> {
        Writer w;
        if (auto r = w.node(node); !r) return r.error();
        return w.take();
      },
      [](const YAMLProblem& p) { return Error(p.message); });
}

}  // namespace qvex::k8s
