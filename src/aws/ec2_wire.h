// The EC2 query protocol's side of the program's EC2 calls: request parameters in the flattened
// form EC2 expects ("SubnetId.1", "Filter.1.Value.1") and the XML answers decoded into records.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/ec2_types.h"
#include "base/error.h"

namespace qvex::aws {

// The same type as the call layer's request parameters (aws/protocol.h), declared here too so
// that the wire format does not depend on the session.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct Filter {
  std::string Name;
  std::vector<std::string> Values;
};

// Appends "<name>.1" ... "<name>.N" for values, in order.
void addListParam(QueryParams& params, std::string_view name,
                  const std::vector<std::string>& values);

// Appends "Filter.N.Name" and "Filter.N.Value.M" for every filter, numbered from 1 in order.
void addFilterParams(QueryParams& params, const std::vector<Filter>& filters);

// Decoders of the EC2 answers (the XML of a successful call). They fail only on text that is not
// XML or lacks the answer's root element; missing fields read as empty.
base::Result<DescribeVpcsOutput> parseDescribeVpcs(std::string_view xml);
base::Result<DescribeDhcpOptionsOutput> parseDescribeDhcpOptions(std::string_view xml);
base::Result<DescribeSubnetsOutput> parseDescribeSubnets(std::string_view xml);
base::Result<DescribeRouteTablesOutput> parseDescribeRouteTables(std::string_view xml);
base::Result<DescribeInternetGatewaysOutput> parseDescribeInternetGateways(std::string_view xml);
base::Result<DescribeNatGatewaysOutput> parseDescribeNatGateways(std::string_view xml);
base::Result<DescribeSecurityGroupsOutput> parseDescribeSecurityGroups(std::string_view xml);
base::Result<DescribeImagesOutput> parseDescribeImages(std::string_view xml);
base::Result<DescribeSnapshotsOutput> parseDescribeSnapshots(std::string_view xml);

}  // namespace qvex::aws
