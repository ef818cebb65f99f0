// The AWS shared config and credentials files: their INI dialect and the profile set they define.
#include "aws/shared_config.h"

#include <fmt/format.h>
#include <strings.h>

#include <optional>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/strings.h"

namespace qvex::aws {

namespace {

constexpr std::string_view kProfilePrefix = "profile ";
constexpr std::string_view kSSOSessionPrefix = "sso-session ";
constexpr std::string_view kServicesPrefix = "services ";

// The INI dialect trims blanks and tabs only: other white space is part of a value.
constexpr std::string_view kBlanks = " \t";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) { return base::Trim(s, kBlanks); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// On a section header a comment may start anywhere: "[profile dev] # build account".
std::string_view cutHeaderComment(std::string_view s) { return s.substr(0, s.find_first_of("#;")); }

// In a property a comment starts only after a blank, so that values such as "a#b" survive.
std::string_view cutPropertyComment(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((s[i] == '#' || s[i] == ';') && isBlank(s[i - 1])) return s.substr(0, i - 1);
  }
  return s;
}

// "key = value"; ':' also separates, when it comes before any '=' (an old form the SDKs accept).
std::optional<std::pair<std::string_view, std::string_view>> splitProperty(std::string_view s) {
  std::size_t eq = s.find('=');
  std::size_t colon = s.find(':');
  std::size_t sep =
      (eq == std::string_view::npos || (colon != std::string_view::npos && colon < eq)) ? colon
                                                                                        : eq;
  if (sep == std::string_view::npos) return std::nullopt;
  return std::pair{trim(s.substr(0, sep)), trim(s.substr(sep + 1))};
}

// The SDKs strip one pair of enclosing quotes and expand \" \' and \n in values.
std::string decodeValue(std::string_view v) {
  std::string out(v);
  if (out.size() > 2 && (out.front() == '"' || out.front() == '\'') && out.back() == out.front()) {
    out = out.substr(1, out.size() - 2);
  }
  out = base::ReplaceAll(std::move(out), "\\\"", "\"");
  out = base::ReplaceAll(std::move(out), "\\'", "'");
  out = base::ReplaceAll(std::move(out), "\\n", "\n");
  return out;
}

// "[ profile   dev ]" names the section "profile dev": a type word and a name, blanks between
// them collapsed; a single word is the whole name.
std::string sectionName(std::string_view inner) {
  std::size_t blank = inner.find_first_of(" \t");
  if (blank == std::string_view::npos) return std::string(inner);
  return fmt::format("{} {}", inner.substr(0, blank), base::TrimLeft(inner.substr(blank), kBlanks));
}

base::Error lineError(int line, std::string_view reason) {
  return base::Error(fmt::format("line {}: {}", line, reason));
}

void mergeProperties(Properties& dst, const Properties& src) {
  for (const auto& [key, prop] : src) dst[key] = prop;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

const Properties* find(const std::map<std::string, Properties>& m, std::string_view name) {
  auto it = m.find(std::string(name));
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

base::Result<IniDocument> ParseIni(std::string_view text, std::vector<std::string>* normalised) {
  IniDocument doc;
  int lineNo = 0;
  auto note = [&](std::string_view what) {
    if (normalised)
      normalised->push_back(lineNo == 0 ? std::string(what)
                                        : fmt::format("line {}: {}", lineNo, what));
  };
  if (hasPrefix(text, "\xEF\xBB\xBF")) {  // a UTF-8 byte-order mark
    text.remove_prefix(3);
    note("a byte-order mark");
  }

  Properties* section = nullptr;  // null before the first header: such properties are ignored
  std::string currentKey;         // the property that indented lines below it belong to
  std::set<std::string> headers;  // the sections seen, to notice one given twice
  auto noteKey = [&](std::string_view key) {
    if (lower(key) != key) note("a key not in lower case");
  };
  auto decoded = [&](std::string_view raw) {
    std::string value = decodeValue(raw);
    if (value != raw) note("quotes around the value, or escapes in it");
    return value;
  };
  while (!text.empty() || lineNo == 0) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_of("\r\v\f") != std::string_view::npos) {
      note("a carriage return, \\v or \\f inside the line");
    }

    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;

    if (std::string_view header = trim(cutHeaderComment(t));
        !header.empty() && header.front() == '[') {
      if (header.size() < 2 || header.back() != ']') {
        return lineError(lineNo, "section header without a closing bracket");
      }
      if (header.size() != t.size()) note("a comment after the section header");
      std::string_view inner = trim(header.substr(1, header.size() - 2));
      if (inner.empty()) return lineError(lineNo, "section header without a name");
      std::string name = sectionName(inner);
      if (name != header.substr(1, header.size() - 2)) note("blanks around or inside the name");
      if (!headers.insert(name).second) note("a section given twice");
      section = &doc.Sections[name];
      currentKey.clear();
      continue;
    }

    // An indented line belongs to the property above it: it continues a value, or it is one of
    // the "key = value" lines of a property written without a value.
    if (isBlank(line.front()) && section != nullptr && !currentKey.empty()) {
      Property& parent = (*section)[currentKey];
      if (!parent.Value.empty()) {
        parent.Value.append("\n").append(t);
        continue;
      }
      auto kv = splitProperty(t);  // comments stay part of sub-property values, as in the SDKs
      if (!kv || kv->first.empty()) {
        return lineError(
            lineNo, fmt::format("expected an indented \"key = value\" below \"{}\"", currentKey));
      }
      noteKey(kv->first);
      if (t.find('=') == std::string_view::npos || t.find(':') < t.find('=')) {
        note("':' for '='");
      }
      parent.SubProperties[lower(kv->first)] = decoded(kv->second);
      continue;
    }

    std::string_view uncommented = cutPropertyComment(t);
    if (uncommented.size() != t.size()) note("a comment after the value");
    auto kv = splitProperty(trim(uncommented));
    if (!kv) return lineError(lineNo, "expected a [section] header, \"key = value\" or a comment");
    if (kv->first.empty()) return lineError(lineNo, "property without a name");
    if (section == nullptr) {
      note("a property before the first section");
      continue;
    }
    if (uncommented.find('=') == std::string_view::npos ||
        uncommented.find(':') < uncommented.find('=')) {
      note("':' for '='");
    }
    noteKey(kv->first);
    currentKey = lower(kv->first);
    if (section->contains(currentKey)) note("a key given twice");
    (*section)[currentKey] = Property{decoded(kv->second), {}};
  }
  return doc;
}

std::vector<std::string> NormalisedInFile(const std::string& path) {
  std::vector<std::string> normalised;
  auto text = base::readFile(path);
  if (!text) return {};
  if (!ParseIni(*text, &normalised)) return {};
  return normalised;
}

void MergeIni(IniDocument& dst, const IniDocument& src) {
  for (const auto& [name, props] : src.Sections) mergeProperties(dst.Sections[name], props);
}

SharedConfig BuildSharedConfig(const IniDocument& config, const IniDocument& credentials) {
  SharedConfig out;
  // Bare "default" first, so that "[profile default]" replaces it below.
  for (const auto& [name, props] : config.Sections) {
    if (strcasecmp(name.c_str(), "default") == 0) out.Profiles[name] = props;
  }
  for (const auto& [name, props] : config.Sections) {
    std::string_view n = name;
    if (hasPrefix(n, kProfilePrefix)) {
      out.Profiles[std::string(n.substr(kProfilePrefix.size()))] = props;
    } else if (hasPrefix(n, kSSOSessionPrefix)) {
      out.SSOSessions[std::string(n.substr(kSSOSessionPrefix.size()))] = props;
    } else if (hasPrefix(n, kServicesPrefix)) {
      out.Services[std::string(n.substr(kServicesPrefix.size()))] = props;
    }
    // Any other bare name in the config file is not a profile: the SDKs ignore it.
  }
  for (const auto& [name, props] : credentials.Sections) {
    if (hasPrefix(name, kProfilePrefix)) continue;  // not a profile in the credentials file
    mergeProperties(out.Profiles[name], props);
  }
  return out;
}

base::Result<IniDocument> LoadIniFiles(const std::vector<std::string>& files) {
  IniDocument merged;
  for (const std::string& file : files) {
    auto text = base::readFile(file);
    if (!text && (base::errors::is(text.error(), base::ErrNotRegularFile) ||
                  base::errors::is(text.error(), base::ErrFileTooLarge))) {
      // A FIFO or a device would block or never end: refused, not taken for a missing file.
      return base::wrapAs(fmt::format("failed to load shared config file, {}, {}",
                                      base::bareOrQuoted(file), text.error().message()),
                          text.error());
    }
    if (!text) continue;  // missing or unreadable: treated as empty, like the SDKs do
    auto doc = ParseIni(*text);
    if (!doc) {
      return base::wrapAs(fmt::format("failed to load shared config file, {}, {}",
                                      base::bareOrQuoted(file), doc.error().message()),
                          doc.error());
    }
    MergeIni(merged, *doc);
  }
  return merged;
}

std::string FormatIni(const IniDocument& doc) {
  std::string out;
  for (const auto& [name, props] : doc.Sections) {
    out += fmt::format("[{}]\n", name);
    for (const auto& [key, prop] : props) {
      if (prop.Value.empty()) {
        out += fmt::format("{} =\n", key);
        for (const auto& [sub, value] : prop.SubProperties) {
          out += fmt::format("  {} = {}\n", sub, value);
        }
        continue;
      }
      // A value of several lines: its first line on the key's line, the others indented below.
      std::string value = prop.Value;
      value = base::ReplaceAll(std::move(value), "\n", "\n  ");
      out += fmt::format("{} = {}\n", key, value);
    }
  }
  return out;
}

namespace {

// The first property of a that b lacks or holds differently, as "section \"s\", key \"k\"".
std::string firstDifference(const IniDocument& a, const IniDocument& b) {
  for (const auto& [name, props] : a.Sections) {
    auto other = b.Sections.find(name);
    for (const auto& [key, prop] : props) {
      if (other == b.Sections.end() || !other->second.contains(key) ||
          other->second.at(key) != prop) {
        return fmt::format("section {}, key {}", base::quote(name), base::quote(key));
      }
    }
  }
  return "the sections";
}

}  // namespace

base::Result<std::string> MergeIniFiles(const std::vector<std::string>& files) {
  auto merged = LoadIniFiles(files);
  if (!merged) return merged.error();
  std::string text = FormatIni(*merged);
  // Values are stored decoded (quotes stripped, escapes expanded, comments cut): the rare one
  // that cannot be written back plainly is refused rather than passed on changed.
  std::vector<std::string> normalised;
  auto reread = ParseIni(text, &normalised);
  if (!reread || reread->Sections != merged->Sections) {
    return base::Error(fmt::format(
        "cannot write the merged files as one: {} holds a value that would read differently",
        firstDifference(*merged, reread ? *reread : IniDocument{})));
  }
  // The text is for an SDK: it must hold nothing that one could read otherwise (a \v or a lone
  // carriage return in a value, which no form of writing it keeps).
  if (!normalised.empty()) {
    return base::Error(fmt::format(
        "cannot write the merged files as one: {} of the merged text would read differently in "
        "an AWS SDK",
        normalised.front()));
  }
  return text;
}

const Properties* SharedConfig::profile(std::string_view name) const {
  return find(Profiles, name);
}
const Properties* SharedConfig::ssoSession(std::string_view name) const {
  return find(SSOSessions, name);
}
const Properties* SharedConfig::services(std::string_view name) const {
  return find(Services, name);
}

std::string PropertyValue(const Properties& props, std::string_view key) {
  auto it = props.find(std::string(key));
  return it == props.end() ? std::string() : it->second.Value;
}

}  // namespace qvex::aws
