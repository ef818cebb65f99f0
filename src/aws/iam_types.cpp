// Decoding of the IAM XML answers.
#include "aws/iam_types.h"

#include "aws/xml_reader.h"

namespace qvex::aws {

namespace {

using xml::Int32;
using xml::Text;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the percent-encoding IAM applies to policy documents; a malformed escape stays as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// IAM writes every list as a wrapper element holding one "member" per element.
std::vector<Tag> tags(pugi::xml_node n) {
  std::vector<Tag> out;
  for (pugi::xml_node m : n.child("Tags").children("member")) {
    out.push_back(Tag{Text(m, "Key"), Text(m, "Value")});
  }
  return out;
}

Role role(pugi::xml_node n) {
  Role r;
  r.RoleName = Text(n, "RoleName");
  r.RoleId = Text(n, "RoleId");
  r.Arn = Text(n, "Arn");
  r.Path = Text(n, "Path");
  r.CreateDate = Text(n, "CreateDate");
  r.Description = Text(n, "Description");
  r.AssumeRolePolicyDocument = percentDecode(Text(n, "AssumeRolePolicyDocument"));
  r.MaxSessionDuration = Int32(n, "MaxSessionDuration");
  r.Tags = tags(n);
  return r;
}

}  // namespace

base::Result<GetRoleOutput> parseGetRole(std::string_view body) {
  pugi::xml_document doc;
  auto root = xml::ParseRoot(doc, body, "GetRoleResponse", "IAM GetRole");
  if (!root) return root.error();
  GetRoleOutput out;
  if (pugi::xml_node r = root->child("GetRoleResult").child("Role")) out.Role = role(r);
  return out;
}

base::Result<GetInstanceProfileOutput> parseGetInstanceProfile(std::string_view body) {
  pugi::xml_document doc;
  auto root = xml::ParseRoot(doc, body, "GetInstanceProfileResponse", "IAM GetInstanceProfile");
  if (!root) return root.error();
  GetInstanceProfileOutput out;
  if (pugi::xml_node n = root->child("GetInstanceProfileResult").child("InstanceProfile")) {
    InstanceProfile p;
    p.InstanceProfileName = Text(n, "InstanceProfileName");
    p.InstanceProfileId = Text(n, "InstanceProfileId");
    p.Arn = Text(n, "Arn");
    p.Path = Text(n, "Path");
    p.CreateDate = Text(n, "CreateDate");
    for (pugi::xml_node m : n.child("Roles").children("member")) p.Roles.push_back(role(m));
    p.Tags = tags(n);
    out.InstanceProfile = std::move(p);
  }
  return out;
}

base::Result<GetCallerIdentityOutput> parseGetCallerIdentity(std::string_view body) {
  pugi::xml_document doc;
  auto root = xml::ParseRoot(doc, body, "GetCallerIdentityResponse", "STS GetCallerIdentity");
  if (!root) return root.error();
  pugi::xml_node n = root->child("GetCallerIdentityResult");
  return GetCallerIdentityOutput{
      .Account = Text(n, "Account"), .Arn = Text(n, "Arn"), .UserId = Text(n, "UserId")};
}

}  // namespace qvex::aws
