// One typed function per AWS API call the program makes: the request's parameters in, the
// decoded answer out, through the session's call layer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "aws/ec2_types.h"
#include "aws/ec2_wire.h"
#include "aws/eks_types.h"
#include "aws/iam_types.h"
#include "aws/session.h"
#include "base/context.h"
#include "base/error.h"

namespace qvex::aws {

// The ec2, eks, iam and sts parameters in this header share the type ServiceClient, so the
// compiler does not notice a client made for another service; the caller must pass the matching
// one. EC2 resources belong to a region, so the IDs must come from the region the client calls.
base::Result<DescribeVpcsOutput> ec2DescribeVpcs(const base::Context& ctx, const ServiceClient& ec2,
                                                 const std::vector<std::string>& vpcIDs);
base::Result<DescribeDhcpOptionsOutput> ec2DescribeDhcpOptions(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& dhcpIDs);
base::Result<DescribeSubnetsOutput> ec2DescribeSubnets(const base::Context& ctx,
                                                       const ServiceClient& ec2,
                                                       const std::vector<std::string>& subnetIDs);
// nextToken: none for the first page.
base::Result<DescribeRouteTablesOutput> ec2DescribeRouteTables(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<Filter>& filters,
    const std::optional<std::string>& nextToken = std::nullopt);
base::Result<DescribeInternetGatewaysOutput> ec2DescribeInternetGateways(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& igwIDs);
// EC2 goes on listing a deleted NAT gateway for a while, so a gateway in the answer is not
// necessarily usable; its state decides.
base::Result<DescribeNatGatewaysOutput> ec2DescribeNatGateways(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& natIDs);
base::Result<DescribeSecurityGroupsOutput> ec2DescribeSecurityGroups(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& groupIDs);
// EC2 returns an image only if it meets every filter, and a filter is met by any one of its
// values. There is no owner parameter, so without an owner filter the answer can include public
// images of other accounts.
base::Result<DescribeImagesOutput> ec2DescribeImages(const base::Context& ctx,
                                                     const ServiceClient& ec2,
                                                     const std::vector<Filter>& filters);
base::Result<DescribeSnapshotsOutput> ec2DescribeSnapshots(
    const base::Context& ctx, const ServiceClient& ec2, const std::vector<std::string>& snapshotIDs,
    const std::vector<Filter>& filters);

// A cluster name is unique within one account and region, so the client's region decides which
// cluster is found.
base::Result<DescribeClusterOutput> eksDescribeCluster(const base::Context& ctx,
                                                       const ServiceClient& eks,
                                                       const std::string& name);
// One page of names in the service's default page size; no maxResults, no nextToken.
base::Result<ListNodegroupsOutput> eksListNodegroups(const base::Context& ctx,
                                                     const ServiceClient& eks,
                                                     const std::string& clusterName);
// Nodegroup names are unique only within their cluster, hence both names. They are adjacent
// strings, so swapped arguments still compile.
base::Result<DescribeNodegroupOutput> eksDescribeNodegroup(const base::Context& ctx,
                                                           const ServiceClient& eks,
                                                           const std::string& clusterName,
                                                           const std::string& nodegroupName);

// The access entries of a cluster. principalArn is the IAM principal the entry lets in; the
// nextToken of the list calls is none for the first page.
base::Result<AccessEntryOutput> eksCreateAccessEntry(const base::Context& ctx,
                                                     const ServiceClient& eks,
                                                     const std::string& clusterName,
                                                     const CreateAccessEntryInput& input);
base::Result<AccessEntryOutput> eksDescribeAccessEntry(const base::Context& ctx,
                                                       const ServiceClient& eks,
                                                       const std::string& clusterName,
                                                       const std::string& principalArn);
// EKS answers with principal ARNs, not whole entries; eksDescribeAccessEntry gets the details of
// one. A caller that needs them all passes each answer's token to the next call until none comes
// back.
base::Result<ListAccessEntriesOutput> eksListAccessEntries(
    const base::Context& ctx, const ServiceClient& eks, const std::string& clusterName,
    const std::optional<std::string>& nextToken = std::nullopt);
base::Result<void> eksDeleteAccessEntry(const base::Context& ctx, const ServiceClient& eks,
                                        const std::string& clusterName,
                                        const std::string& principalArn);
// The access entry for principalArn must exist first, so eksCreateAccessEntry comes before this
// call. policyArn names an EKS access policy, not an IAM policy, and scope sets whether it applies
// to the whole cluster or to chosen namespaces.
base::Result<AssociateAccessPolicyOutput> eksAssociateAccessPolicy(
    const base::Context& ctx, const ServiceClient& eks, const std::string& clusterName,
    const std::string& principalArn, const std::string& policyArn, const AccessScope& scope);
base::Result<ListAssociatedAccessPoliciesOutput> eksListAssociatedAccessPolicies(
    const base::Context& ctx, const ServiceClient& eks, const std::string& clusterName,
    const std::string& principalArn, const std::optional<std::string>& nextToken = std::nullopt);

// IAM takes the bare role name, not the ARN or path: for a role ARN ending in role/eks/node the
// name is node.
base::Result<GetRoleOutput> iamGetRole(const base::Context& ctx, const ServiceClient& iam,
                                       const std::string& roleName);
// An instance profile's name may differ from that of its role, so the role must be read from the
// answer rather than assumed from name.
base::Result<GetInstanceProfileOutput> iamGetInstanceProfile(const base::Context& ctx,
                                                             const ServiceClient& iam,
                                                             const std::string& name);

// The account and principal whose credentials sign the session's calls.
base::Result<GetCallerIdentityOutput> stsGetCallerIdentity(const base::Context& ctx,
                                                           const ServiceClient& sts);

}  // namespace qvex::aws
