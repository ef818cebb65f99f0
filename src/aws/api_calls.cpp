// Typed AWS API calls over the session's call layer.
#include "aws/api_calls.h"

#include "aws/protocol.h"
#include "base/http.h"

namespace qvex::aws {

namespace {

// Sends one query-protocol action and decodes its answer.
template <class Parse>
auto query(const base::Context& ctx, const ServiceClient& svc, std::string_view action,
           const QueryParams& params, Parse parse) -> decltype(parse(std::string_view())) {
  auto body = CallQuery(ctx, svc, action, params);
  if (!body) return body.error();
  return parse(*body);
}

QueryParams listParams(std::string_view name, const std::vector<std::string>& values) {
  QueryParams params;
  AddListParam(params, name, values);
  return params;
}

std::string clusterPath(const std::string& name) {
  return "/clusters/" + base::http::URIEncode(name);
}

}  // namespace

base::Result<DescribeVpcsOutput> EC2DescribeVpcs(const base::Context& ctx, const ServiceClient& ec2,
                                                 const std::vector<std::string>& vpcIDs) {
  return query(ctx, ec2, "DescribeVpcs", listParams("VpcId", vpcIDs), ParseDescribeVpcs);
}

base::Result<DescribeDhcpOptionsOutput> EC2DescribeDhcpOptions(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& dhcpIDs) {
  return query(ctx, ec2, "DescribeDhcpOptions", listParams("DhcpOptionsId", dhcpIDs),
               ParseDescribeDhcpOptions);
}

base::Result<DescribeSubnetsOutput> EC2DescribeSubnets(const base::Context& ctx,
                                                       const ServiceClient& ec2,
                                                       const std::vector<std::string>& subnetIDs) {
  return query(ctx, ec2, "DescribeSubnets", listParams("SubnetId", subnetIDs),
               ParseDescribeSubnets);
}

base::Result<DescribeRouteTablesOutput> EC2DescribeRouteTables(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<Filter>& filters,
    const std::optional<std::string>& nextToken) {
  QueryParams params;
  AddFilterParams(params, filters);
  if (nextToken) params.emplace_back("NextToken", *nextToken);
  return query(ctx, ec2, "DescribeRouteTables", params, ParseDescribeRouteTables);
}

base::Result<DescribeInternetGatewaysOutput> EC2DescribeInternetGateways(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& igwIDs) {
  return query(ctx, ec2, "DescribeInternetGateways", listParams("InternetGatewayId", igwIDs),
               ParseDescribeInternetGateways);
}

base::Result<DescribeNatGatewaysOutput> EC2DescribeNatGateways(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& natIDs) {
  return query(ctx, ec2, "DescribeNatGateways", listParams("NatGatewayId", natIDs),
               ParseDescribeNatGateways);
}

base::Result<DescribeSecurityGroupsOutput> EC2DescribeSecurityGroups(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& groupIDs) {
  return query(ctx, ec2, "DescribeSecurityGroups", listParams("GroupId", groupIDs),
               ParseDescribeSecurityGroups);
}

base::Result<DescribeImagesOutput> EC2DescribeImages(const base::Context& ctx,
                                                     const ServiceClient& ec2,
                                                     const std::vector<Filter>& filters) {
  QueryParams params;
  AddFilterParams(params, filters);
  return query(ctx, ec2, "DescribeImages", params, ParseDescribeImages);
}

base::Result<DescribeSnapshotsOutput> EC2DescribeSnapshots(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& snapshotIDs,
    const std::vector<Filter>& filters) {
  QueryParams params = listParams("SnapshotId", snapshotIDs);
  AddFilterParams(params, filters);
  return query(ctx, ec2, "DescribeSnapshots", params, ParseDescribeSnapshots);
}

base::Result<DescribeClusterOutput> EKSDescribeCluster(const base::Context& ctx,
                                                       const ServiceClient& eks,
                                                       const std::string& name) {
  auto body = CallRESTJSON(ctx, eks, "DescribeCluster", "GET", clusterPath(name), {});
  if (!body) return body.error();
  return ParseDescribeCluster(*body);
}

base::Result<ListNodegroupsOutput> EKSListNodegroups(const base::Context& ctx,
                                                     const ServiceClient& eks,
                                                     const std::string& clusterName) {
  auto body = CallRESTJSON(ctx, eks, "ListNodegroups", "GET",
                           clusterPath(clusterName) + "/node-groups", {});
  if (!body) return body.error();
  return ParseListNodegroups(*body);
}

base::Result<DescribeNodegroupOutput> EKSDescribeNodegroup(const base::Context& ctx,
                                                           const ServiceClient& eks,
                                                           const std::string& clusterName,
                                                           const std::string& nodegroupName) {
  auto body = CallRESTJSON(
      ctx, eks, "DescribeNodegroup", "GET",
      clusterPath(clusterName) + "/node-groups/" + base::http::URIEncode(nodegroupName), {});
  if (!body) return body.error();
  return ParseDescribeNodegroup(*body);
}

base::Result<GetRoleOutput> IAMGetRole(const base::Context& ctx, const ServiceClient& iam,
                                       const std::string& roleName) {
  return query(ctx, iam, "GetRole", {{"RoleName", roleName}}, ParseGetRole);
}

base::Result<GetInstanceProfileOutput> IAMGetInstanceProfile(const base::Context& ctx,
                                                             const ServiceClient& iam,
                                                             const std::string& name) {
  return query(ctx, iam, "GetInstanceProfile", {{"InstanceProfileName", name}},
               ParseGetInstanceProfile);
}

}  // namespace qvex::aws
