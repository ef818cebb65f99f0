// The role map of the aws-auth ConfigMap.
#include "k8s/aws_auth.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/strings.h"
#include "k8s/client.h"
#include "k8s/json_util.h"
#include "k8s/rest.h"
#include "k8s/wait.h"
#include "k8s/yaml_reader.h"

namespace qvex::k8s {

namespace {

using base::Error;
using base::Result;

constexpr const char* kMapRolesKey = "mapRoles";

// Plain scalars that a YAML reader (the API server's included) would not take for a string.
bool needsQuotes(const std::string& s) {
  // These are the spellings YAML 1.1 readers resolve to null, booleans, infinity or not-a-number,
  // plus the merge key. Left plain, a group named "on" could come back as true.
  static const std::set<std::string> kWords = {
      "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "yes",
      "Yes", "YES",  "no",   "No",   "NO",   "on",   "On",   "ON",    "off",   "Off",   "OFF",
      "y",   "Y",    "n",    "N",    ".inf", ".Inf", ".INF", ".nan",  ".NaN",  ".NAN",  "<<"};
  if (s.empty() || kWords.contains(s)) return true;
  char c = s.front();
  // The first character is enough to decide, at the price of some needless quotes: "123456789012"
  // needs them and "1a" gets them too, which does not change its value. An ARN starts with "arn:"
  // and passes.
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
}

void emitString(YAML::Emitter& out, const std::string& s, bool quote) {
  if (quote || needsQuotes(s)) {
    out << YAML::DoubleQuoted << s;
  } else {
    // Strings with other special characters are left to the emitter, which quotes by itself what
    // cannot stand as a plain scalar.
    out << s;
  }
}

// Writes a node as it was read. Scalars quoted in the source stay quoted, so that a string such
// as "123" or "true" does not come back as a number or a boolean.
void emitNode(YAML::Emitter& out, const YAML::Node& node) {
  // Recursion keeps the order of entries and the keys this code does not know. Only content is
  // written: comments are lost, and an aliased node is written out in full where it is used.
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const YAML::Node& item : node) emitNode(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& entry : node) {
        out << YAML::Key;
        emitNode(out, entry.first);
        out << YAML::Value;
        emitNode(out, entry.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Scalar:
      // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!". So a plain 123 is written
      // back as 123 and a quoted "123" with its quotes; a scalar with an explicit tag is written
      // quoted, without the tag.
      if (node.Tag() == "?") {
        out << node.Scalar();
      } else {
        out << YAML::DoubleQuoted << node.Scalar();
      }
      break;
    default:
      // Null and undefined nodes both end up here, so an empty value in the source is written back
      // as an explicit null.
      out << YAML::Null;
  }
}

void emitMapRole(YAML::Emitter& out, const MapRole& role) {
  out << YAML::BeginMap;
  out << YAML::Key << "groups" << YAML::Value;
  if (role.Groups.empty()) {
    // Flow style writes the empty list as [], so the groups key keeps a list value instead of one
    // that reads as null.
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  } else {
    out << YAML::BeginSeq;
    for (const std::string& g : role.Groups) emitString(out, g, false);
    out << YAML::EndSeq;
  }
  out << YAML::Key << "rolearn" << YAML::Value;
  emitString(out, role.RoleARN, false);
  out << YAML::Key << "username" << YAML::Value;
  emitString(out, role.Username, false);
  out << YAML::EndMap;
}

std::string emitted(const YAML::Emitter& out) {
  std::string s = out.c_str();
  // The emitter does not end its text with a newline. One is added to non-empty output, matching
  // the "[]\n" that marshalMapRoles returns for no roles.
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

// A mapRoles entry read from text: its three known keys, and the node it came from so that it
// can be written back with everything it holds.
struct ParsedRole {
  MapRole role;
  // A YAML::Node is a handle on shared data, so holding it keeps the parsed content alive after
  // parseEntries has dropped the document.
  YAML::Node node;
};

Result<std::string> scalarString(const YAML::Node& node, const std::string& where) {
  // IsDefined has to be asked first: a failed lookup on a const node returns an invalid node, and
  // yaml-cpp throws when IsNull is called on it. Missing and null both read as an empty string.
  if (!node.IsDefined() || node.IsNull()) return std::string();
  if (!node.IsScalar()) return Error(where + ": expected a string");
  // This is the source text, whatever type it looks like: an unquoted username 123 is read as
  // "123".
  return node.Scalar();
}

// One malformed entry fails the whole list. ApplyIAMAuth writes the complete list back, so
// skipping an entry here would delete it from the ConfigMap.
Result<std::vector<ParsedRole>> parseEntries(const std::string& text) {
  auto loaded = catchYAML([&text]() -> Result<YAML::Node> { return loadYAML(text); },
                          [](const YAMLProblem& p) {
                            return Error("yaml: line " + std::to_string(p.line) + ": " + p.message);
                          });
  if (!loaded) return loaded.error();
  YAML::Node doc = *std::move(loaded);
  std::vector<ParsedRole> out;
  // A null document means no mappings yet and gives an empty list; any other document that is not
  // a sequence is an error.
  if (!doc.IsDefined() || doc.IsNull()) return out;
  if (!doc.IsSequence()) return Error("expected a list of role mappings");
  for (std::size_t i = 0; i < doc.size(); ++i) {
    // The const matters: operator[] on a non-const node may add the missing key to the tree, and
    // this same node is later written back.
    const YAML::Node entry = doc[i];
    const std::string where = "entry " + std::to_string(i);
    if (!entry.IsMap()) return Error(where + ": expected a mapping");
    ParsedRole parsed;
    parsed.node = entry;
    auto arn = scalarString(entry["rolearn"], where + ": rolearn");
    if (!arn) return arn.error();
    parsed.role.RoleARN = std::move(*arn);
    auto user = scalarString(entry["username"], where + ": username");
    if (!user) return user.error();
    parsed.role.Username = std::move(*user);
    const YAML::Node groups = entry["groups"];
    if (groups.IsDefined() && !groups.IsNull()) {
      if (!groups.IsSequence()) return Error(where + ": groups: expected a list");
      for (std::size_t g = 0; g < groups.size(); ++g) {
        // The path in the message leads to the bad item, for example "entry 0: groups[1]: expected
        // a string".
        auto group = scalarString(groups[g], where + ": groups[" + std::to_string(g) + "]");
        if (!group) return group.error();
        parsed.role.Groups.push_back(std::move(*group));
      }
    }
    out.push_back(std::move(parsed));
  }
  return out;
}

// system:masters is the built-in Kubernetes group with unrestricted access to the cluster, so
// every role added through this mapping becomes a full administrator.
MapRole adminMapping(const std::string& arn) { return {{"system:masters"}, arn, "admin"}; }

// The roles among arns that entries does not map yet.
std::vector<std::string> missingRoles(const std::vector<ParsedRole>& entries,
                                      const std::vector<std::string>& arns) {
  std::vector<std::string> missing;
  for (const std::string& arn : arns) {
    bool mapped = false;
    // Only the ARN is compared, as an exact string. A role already mapped to other groups or
    // another username counts as mapped, and its entry is left as it is.
    for (const ParsedRole& e : entries) mapped = mapped || e.role.RoleARN == arn;
    if (!mapped) missing.push_back(arn);
  }
  return missing;
}

// The mapRoles entry of a ConfigMap, or ErrMissingConfigMapMapRoles.
Result<std::string> mapRolesOf(const Object& configMap) {
  auto data = configMap.find("data");
  // A ConfigMap without data gives the same error as one without mapRoles. An empty mapRoles
  // string is not missing: it is returned and left for parseEntries to judge.
  if (data == configMap.end() || !data->is_object()) return ErrMissingConfigMapMapRoles;
  auto entry = data->find(kMapRolesKey);
  if (entry == data->end() || entry->is_null()) return ErrMissingConfigMapMapRoles;
  if (!entry->is_string()) return Error("mapRoles is not a string");
  return entry->get<std::string>();
}

}  // namespace

Result<MapRoles> parseMapRoles(const std::string& text) {
  auto entries = parseEntries(text);
  if (!entries) return entries.error();
  MapRoles out;
  // Only the three known keys survive here. Code that writes a list back must keep the nodes from
  // parseEntries, as ApplyIAMAuth does, or further keys in an entry would be lost.
  for (ParsedRole& e : *entries) out.push_back(std::move(e.role));
  return out;
}

std::string marshalMapRoles(const MapRoles& roles) {
  if (roles.empty()) return "[]\n";
  YAML::Emitter out;
  out << YAML::BeginSeq;
  for (const MapRole& role : roles) emitMapRole(out, role);
  out << YAML::EndSeq;
  return emitted(out);
}

// Returns the ARNs of all the roles looked up, not just those added, so the result does not show
// whether the ConfigMap was changed.
Result<std::vector<std::string>> ApplyIAMAuth(const base::Context& ctx, const Client& client,
                                              const std::string& clusterName,
                                              const std::string& namespace_,
                                              const std::string& configMapName,
                                              const NSurgeRoleLookup& getNSurgeRoles) {
  auto roles = getNSurgeRoles(ctx, clusterName);
  if (!roles) return base::wrap("failed to get nsurge IAM roles", roles.error());
  const RestClient& rest = *client.rest;

  const std::string name = base::quote(configMapName);
  const std::string ns = base::quote(namespace_);
  auto configMap = rest.Get(ctx, kConfigMaps, namespace_, configMapName);
  if (!configMap) {
    return base::wrap(fmt::format("failed to fetch the ConfigMap {} from namespace {}", name, ns),
                      configMap.error());
  }
  auto unmarshalFailed = [&](const Error& cause) {
    return base::wrap(fmt::format("failed to unmarshal map roles from ConfigMap {}", name), cause);
  };
  auto current = mapRolesOf(*configMap);
  if (!current) return current.error();
  auto entries = parseEntries(*current);
  if (!entries) return unmarshalFailed(entries.error());

  std::vector<std::string> arns;
  for (const auto& [kind, arn] : *roles) arns.push_back(arn);
  // This first read only decides whether there is work to do: with each role mapped, nothing is
  // written. Its entries are not used for the update.
  if (missingRoles(*entries, arns).empty()) return arns;

  // Every attempt merges into the ConfigMap as it is then: writing the list of the first read
  // would drop a mapping that another writer (a node group being created) added since.
  auto updated = retryOnConflict(
      ctx, conflictRetry,
      [&]() -> Result<void> {
        auto fresh = rest.Get(ctx, kConfigMaps, namespace_, configMapName);
        if (!fresh) {
          return base::wrap(fmt::format("failed to fetch ConfigMap {} from namespace {}", name, ns),
                            fresh.error());
        }
        auto text = mapRolesOf(*fresh);
        if (!text) return text.error();
        auto freshEntries = parseEntries(*text);
        if (!freshEntries) return unmarshalFailed(freshEntries.error());
        auto missing = missingRoles(*freshEntries, arns);
        // Another writer may have added the same roles since the first read or the last attempt;
        // that counts as success and needs no write.
        if (missing.empty()) return {};

        YAML::Emitter out;
        out << YAML::BeginSeq;
        // Existing entries go first, from their nodes, and the new admin mappings follow. With A
        // and B present and B and C wanted, the list becomes A, B, C.
        for (const ParsedRole& e : *freshEntries) emitNode(out, e.node);
        for (const std::string& arn : missing) emitMapRole(out, adminMapping(arn));
        out << YAML::EndSeq;
        // The emitter records an error instead of throwing, so it is checked before its text
        // replaces mapRoles; otherwise an incomplete list could be saved.
        if (!out.good()) {
          return base::wrap(
              fmt::format("failed to marshal map roles into ConfigMap {}'s data", name),
              Error(out.GetLastError()));
        }
        // Only this key changes in the object just fetched. The rest goes back as read, including
        // the resourceVersion by which the API server detects a concurrent change and answers with
        // a conflict.
        json::ObjectAt(*fresh, "data")[kMapRolesKey] = emitted(out);
        auto written = rest.Update(ctx, kConfigMaps, namespace_, *fresh);
        if (!written) return written.error();
        return {};
      },
      client.pause);
  if (!updated) return updated.error();
  return arns;
}

}  // namespace qvex::k8s
