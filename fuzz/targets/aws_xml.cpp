// EC2, IAM and STS answers (XML).
#include <cstdint>
#include <string>
#include <string_view>

#include "aws/credential_sources.h"
#include "aws/ec2_wire.h"
#include "aws/iam_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  using namespace qvex::aws;
  (void)ParseDescribeVpcs(xml);
  (void)ParseDescribeDhcpOptions(xml);
  (void)ParseDescribeSubnets(xml);
  (void)ParseDescribeRouteTables(xml);
  (void)ParseDescribeInternetGateways(xml);
  (void)ParseDescribeNatGateways(xml);
  (void)ParseDescribeSecurityGroups(xml);
  (void)ParseDescribeImages(xml);
  (void)ParseDescribeSnapshots(xml);
  (void)ParseGetRole(xml);
  (void)ParseGetInstanceProfile(xml);
  (void)ParseSTSCredentials(std::string(xml), "AssumeRoleResult", "AssumeRoleProvider");
  (void)ParseSTSCredentials(std::string(xml), "AssumeRoleWithWebIdentityResult",
                            "WebIdentityCredentials");
  return 0;
}
