// IAM objects as the program reads them from the API, and their decoding from the XML answers.
// Field names follow the IAM API; a field the answer left out reads as empty or zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/ec2_types.h"
#include "base/error.h"

namespace qvex::aws {

struct Role {
  std::string RoleName;
  std::string RoleId;
  std::string Arn;
  std::string Path;
  std::string CreateDate;
  std::string Description;
  // The trust policy as JSON text (IAM sends it percent-encoded; stored decoded).
  std::string AssumeRolePolicyDocument;
  std::int32_t MaxSessionDuration = 0;
  std::vector<Tag> Tags;
};

struct InstanceProfile {
  std::string InstanceProfileName;
  std::string InstanceProfileId;
  std::string Arn;
  std::string Path;
  std::string CreateDate;
  std::vector<Role> Roles;
  std::vector<Tag> Tags;
};

struct GetRoleOutput {
  std::optional<aws::Role> Role;
};

struct GetInstanceProfileOutput {
  std::optional<aws::InstanceProfile> InstanceProfile;
};

// STS GetCallerIdentity's answer: who signs this session's calls.
struct GetCallerIdentityOutput {
  std::string Account;
  std::string Arn;
  std::string UserId;
};

base::Result<GetRoleOutput> parseGetRole(std::string_view xml);
base::Result<GetCallerIdentityOutput> parseGetCallerIdentity(std::string_view xml);
base::Result<GetInstanceProfileOutput> parseGetInstanceProfile(std::string_view xml);

}  // namespace qvex::aws
