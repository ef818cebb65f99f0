// Amazon Resource Names.
#include "aws/arn.h"

namespace qvex::aws {

std::optional<ARN> ParseARN(std::string_view text) {
  constexpr std::string_view kPrefix = "arn:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  std::string parts[4];
  // Each round cuts one part off the front. For "arn:aws:iam::123:role/x" the parts become "aws",
  // "iam", "" and "123", and "role/x" remains as the resource.
  for (std::string& part : parts) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    part = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  // The resource may hold colons of its own ("arn:aws:logs:...:log-group:name:*").
  if (parts[0].empty() || parts[1].empty()) return std::nullopt;
  // An empty region, account or resource is accepted: "arn:aws:s3:::" yields a value with an empty
  // resource.
  return ARN{.partition = std::move(parts[0]),
             .service = std::move(parts[1]),
             .region = std::move(parts[2]),
             .account = std::move(parts[3]),
             .resource = std::string(text)};
}

}  // namespace qvex::aws
