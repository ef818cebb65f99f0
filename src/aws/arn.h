// Amazon Resource Names: the partition, service, region and account a resource lives in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvex::aws {

// "arn:PARTITION:SERVICE:REGION:ACCOUNT:RESOURCE". IAM's ARNs have no region, S3's neither
// region nor account: those parts are empty.
struct ARN {
  std::string partition;
  std::string service;
  std::string region;
  std::string account;
  std::string resource;
};

// The parts of text, or none when it is not an ARN (fewer than six parts, or no partition or
// service).
std::optional<ARN> ParseARN(std::string_view text);

}  // namespace qvex::aws
