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
  (void)parseDescribeVpcs(xml);
  (void)parseDescribeDhcpOptions(xml);
  (void)parseDescribeSubnets(xml);
  (void)parseDescribeRouteTables(xml);
  (void)parseDescribeInternetGateways(xml);
  (void)parseDescribeNatGateways(xml);
  (void)parseDescribeSecurityGroups(xml);
  (void)parseDescribeImages(xml);
  (void)parseDescribeSnapshots(xml);
  (void)parseGetRole(xml);
  (void)parseGetInstanceProfile(xml);
  (void)ParseSTSCredentials(std::string(xml), "AssumeRoleResult", "AssumeRoleProvider");
  (void)ParseSTSCredentials(std::string(xml), "AssumeRoleWithWebIdentityResult",
                            "WebIdentityCredentials");
  return 0;
}
