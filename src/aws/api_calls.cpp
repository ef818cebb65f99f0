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
  auto body = callQuery(ctx, svc, action, params);
  if (!body) return body.error();
  return parse(*body);
}

QueryParams listParams(std::string_view name, const std::vector<std::string>& values) {
  QueryParams params;
  addListParam(params, name, values);
  return params;
}

std::string clusterPath(const std::string& name) {
  return "/clusters/" + base::http::URIEncode(name);
}

// An access entry's path: the principal's ARN is one path segment, its "/" and ":" encoded.
std::string accessEntryPath(const std::string& clusterName, const std::string& principalArn) {
  return clusterPath(clusterName) + "/access-entries/" + base::http::URIEncode(principalArn);
}

QueryParams pageParams(const std::optional<std::string>& nextToken) {
  QueryParams params;
  if (nextToken) params.emplace_back("nextToken", *nextToken);
  return params;
}

}  // namespace

base::Result<DescribeVpcsOutput> ec2DescribeVpcs(const base::Context& ctx, const ServiceClient& ec2,
                                                 const std::vector<std::string>& vpcIDs) {
  return query(ctx, ec2, "DescribeVpcs", listParams("VpcId", vpcIDs), parseDescribeVpcs);
}

base::Result<DescribeDhcpOptionsOutput> ec2DescribeDhcpOptions(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& dhcpIDs) {
  return query(ctx, ec2, "DescribeDhcpOptions", listParams("DhcpOptionsId", dhcpIDs),
               parseDescribeDhcpOptions);
}

base::Result<DescribeSubnetsOutput> ec2DescribeSubnets(const base::Context& ctx,
                                                       const ServiceClient& ec2,
                                                       const std::vector<std::string>& subnetIDs) {
  return query(ctx, ec2, "DescribeSubnets", listParams("SubnetId", subnetIDs),
               parseDescribeSubnets);
}

base::Result<DescribeRouteTablesOutput> ec2DescribeRouteTables(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<Filter>& filters,
    const std::optional<std::string>& nextToken) {
  QueryParams params;
  addFilterParams(params, filters);
  if (nextToken) params.emplace_back("NextToken", *nextToken);
  return query(ctx, ec2, "DescribeRouteTables", params, parseDescribeRouteTables);
}

base::Result<DescribeInternetGatewaysOutput> ec2DescribeInternetGateways(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& igwIDs) {
  return query(ctx, ec2, "DescribeInternetGateways", listParams("InternetGatewayId", igwIDs),
               parseDescribeInternetGateways);
}

base::Result<DescribeNatGatewaysOutput> ec2DescribeNatGateways(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& natIDs) {
  return query(ctx, ec2, "DescribeNatGateways", listParams("NatGatewayId", natIDs),
               parseDescribeNatGateways);
}

base::Result<DescribeSecurityGroupsOutput> ec2DescribeSecurityGroups(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& groupIDs) {
  return query(ctx, ec2, "DescribeSecurityGroups", listParams("GroupId", groupIDs),
               parseDescribeSecurityGroups);
}

base::Result<DescribeImagesOutput> ec2DescribeImages(const base::Context& ctx,
                                                     const ServiceClient& ec2,
                                                     const std::vector<Filter>& filters) {
  QueryParams params;
  addFilterParams(params, filters);
  return query(ctx, ec2, "DescribeImages", params, parseDescribeImages);
}

base::Result<DescribeSnapshotsOutput> ec2DescribeSnapshots(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& snapshotIDs,
    const std::vector<Filter>& filters) {
  QueryParams params = listParams("SnapshotId", snapshotIDs);
  addFilterParams(params, filters);
  return query(ctx, ec2, "DescribeSnapshots", params, parseDescribeSnapshots);
}

base::Result<DescribeClusterOutput> eksDescribeCluster(const base::Context& ctx,
                                                       const ServiceClient& eks,
                                                       const std::string& name) {
  auto body = callRESTJSON(ctx, eks, "DescribeCluster", "GET", clusterPath(name), {});
  if (!body) return body.error();
  return parseDescribeCluster(*body);
}

base::Result<ListNodegroupsOutput> eksListNodegroups(const base::Context& ctx,
                                                     const ServiceClient& eks,
                                                     const std::string& clusterName) {
  auto body = callRESTJSON(ctx, eks, "ListNodegroups", "GET",
                           clusterPath(clusterName) + "/node-groups", {});
  if (!body) return body.error();
  return parseListNodegroups(*body);
}

base::Result<DescribeNodegroupOutput> eksDescribeNodegroup(const base::Context& ctx,
                                                           const ServiceClient& eks,
                                                           const std::string& clusterName,
                                                           const std::string& nodegroupName) {
  auto body = callRESTJSON(
      ctx, eks, "DescribeNodegroup", "GET",
      clusterPath(clusterName) + "/node-groups/" + base::http::URIEncode(nodegroupName), {});
  if (!body) return body.error();
  return parseDescribeNodegroup(*body);
}

base::Result<AccessEntryOutput> eksCreateAccessEntry(const base::Context& ctx,
                                                     const ServiceClient& eks,
                                                     const std::string& clusterName,
                                                     const CreateAccessEntryInput& input) {
  auto body =
      callRESTJSON(ctx, eks, "CreateAccessEntry", "POST",
                   clusterPath(clusterName) + "/access-entries", {}, createAccessEntryBody(input));
  if (!body) return body.error();
  return parseAccessEntry(*body);
}

base::Result<AccessEntryOutput> eksDescribeAccessEntry(const base::Context& ctx,
                                                       const ServiceClient& eks,
                                                       const std::string& clusterName,
                                                       const std::string& principalArn) {
  auto body = callRESTJSON(ctx, eks, "DescribeAccessEntry", "GET",
                           accessEntryPath(clusterName, principalArn), {});
  if (!body) return body.error();
  return parseAccessEntry(*body);
}

base::Result<ListAccessEntriesOutput> eksListAccessEntries(
    const base::Context& ctx, const ServiceClient& eks, const std::string& clusterName,
    const std::optional<std::string>& nextToken) {
  auto body = callRESTJSON(ctx, eks, "ListAccessEntries", "GET",
                           clusterPath(clusterName) + "/access-entries", pageParams(nextToken));
  if (!body) return body.error();
  return parseListAccessEntries(*body);
}

base::Result<void> eksDeleteAccessEntry(const base::Context& ctx, const ServiceClient& eks,
                                        const std::string& clusterName,
                                        const std::string& principalArn) {
  auto body = callRESTJSON(ctx, eks, "DeleteAccessEntry", "DELETE",
                           accessEntryPath(clusterName, principalArn), {});
  if (!body) return body.error();
  return {};
}

base::Result<AssociateAccessPolicyOutput> eksAssociateAccessPolicy(
    const base::Context& ctx, const ServiceClient& eks, const std::string& clusterName,
    const std::string& principalArn, const std::string& policyArn, const AccessScope& scope) {
  nlohmann::json accessScope = {{"type", scope.Type}};
  if (!scope.Namespaces.empty()) accessScope["namespaces"] = scope.Namespaces;
  auto body = callRESTJSON(ctx, eks, "AssociateAccessPolicy", "POST",
                           accessEntryPath(clusterName, principalArn) + "/access-policies", {},
                           nlohmann::json{{"policyArn", policyArn}, {"accessScope", accessScope}});
  if (!body) return body.error();
  return parseAssociateAccessPolicy(*body);
}

base::Result<ListAssociatedAccessPoliciesOutput> eksListAssociatedAccessPolicies(
    const base::Context& ctx, const ServiceClient& eks, const std::string& clusterName,
    const std::string& principalArn, const std::optional<std::string>& nextToken) {
  auto body = callRESTJSON(ctx, eks, "ListAssociatedAccessPolicies", "GET",
                           accessEntryPath(clusterName, principalArn) + "/access-policies",
                           pageParams(nextToken));
  if (!body) return body.error();
  return parseListAssociatedAccessPolicies(*body);
}

base::Result<GetRoleOutput> iamGetRole(const base::Context& ctx, const ServiceClient& iam,
                                       const std::string& roleName) {
  return query(ctx, iam, "GetRole", {{"RoleName", roleName}}, parseGetRole);
}

base::Result<GetInstanceProfileOutput> iamGetInstanceProfile(const base::Context& ctx,
                                                             const ServiceClient& iam,
                                                             const std::string& name) {
  return query(ctx, iam, "GetInstanceProfile", {{"InstanceProfileName", name}},
               parseGetInstanceProfile);
}

base::Result<GetCallerIdentityOutput> stsGetCallerIdentity(const base::Context& ctx,
                                                           const ServiceClient& sts) {
  return query(ctx, sts, "GetCallerIdentity", {}, parseGetCallerIdentity);
}

}  // namespace qvex::aws
