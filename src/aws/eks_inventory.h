// The inventory of an existing EKS cluster and its network: the cluster, its managed node groups,
// its VPC with DHCP options, subnets, gateways and security groups, and the VPC's route tables.
// Read only; the answers are handed back as AWS gave them, without judging them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aws/ec2_types.h"
#include "aws/eks_types.h"
#include "aws/session.h"
#include "base/context.h"
#include "base/error.h"

namespace qvex::aws {

struct EKSClusterInventory {
  aws::Cluster cluster;
  // One per node group that could be described, in the order ListNodegroups named them.
  std::vector<Nodegroup> nodegroups;
};

struct EKSNetworkInventory {
  std::vector<Vpc> vpcs;  // the cluster's VPC first
  std::vector<DhcpOptions> dhcpOpts;
  std::vector<Subnet> subnets;  // the cluster's subnets, in the order AWS returned them
  // Subnet ID -> one DescribeInternetGateways (DescribeNatGateways) answer per route of the
  // subnet's explicitly associated route tables that names such a gateway; the same gateway
  // appears as often as routes name it. No entry for a subnet without such a route.
  std::map<std::string, std::vector<std::vector<InternetGateway>>> subnetIGWs;
  std::map<std::string, std::vector<std::vector<NatGateway>>> subnetNATs;
  // The additional security groups and the cluster security group.
  std::vector<SecurityGroup> secgroups;
};

// Called with the cluster as soon as DescribeCluster answered, before its node groups are in:
// what needs only the cluster can be looked up meanwhile.
using ClusterFound = std::function<void(const Cluster&)>;

// DescribeCluster's answer, or its failure, as an earlier step of the run received it.
using ClusterAnswer = base::Result<DescribeClusterOutput>;

// Describes the cluster (or takes known, DescribeCluster's answer already received this run, as
// if it had just come), then every node group of ListNodegroups' first page at once. A node group
// that cannot be described does not stop the others, but its failure (joined with the others' in
// the order the list named them) fails the whole call.
base::Result<EKSClusterInventory> DescribeEKSCluster(const base::Context& ctx, const Client& client,
                                                     const std::string& clusterName,
                                                     const ClusterFound& onCluster = {},
                                                     const ClusterAnswer* known = nullptr);

// Called with the cluster's VPCs as soon as DescribeVpcs found them, before the rest of the
// network is in: the VPCs' route tables can be asked for meanwhile.
using VpcsFound = std::function<void(const std::vector<Vpc>&)>;

// Describes the network of cluster. Each lookup starts as soon as what it needs is known (the
// DHCP options when the VPC answered, a subnet's gateways when its route tables did), but the
// answer and the error are those of the lookups made one after another: the first failing one,
// in the order VPC, DHCP options, subnets, route tables and gateways, security groups, ends the
// call and cancels the rest. Failed route-table and gateway lookups do not stop the others but
// fail the whole call with their errors joined in subnet and route order; a gateway looked up for
// a route whose NAT gateway lookup failed is left out, as if it had not been asked for.
base::Result<EKSNetworkInventory> DescribeEKSNetwork(const base::Context& ctx, const Client& client,
                                                     const Cluster& cluster,
                                                     const VpcsFound& onVpcs = {});

// One page of the route tables of the VPCs vpcIDs; token is none for the first page and the
// previous page's NextToken after that. The last page has an empty NextToken.
base::Result<DescribeRouteTablesOutput> DescribeRouteTables(
    const base::Context& ctx, const Client& client, const std::vector<std::string>& vpcIDs,
    const std::optional<std::string>& token);

// Every principal ARN that has an access entry in the cluster, all pages in order.
base::Result<std::vector<std::string>> ListAccessEntries(const base::Context& ctx,
                                                         const Client& client,
                                                         const std::string& clusterName);

// Every access policy associated with principalArn's entry in the cluster, all pages in order.
base::Result<std::vector<AssociatedAccessPolicy>> ListAssociatedAccessPolicies(
    const base::Context& ctx, const Client& client, const std::string& clusterName,
    const std::string& principalArn);

// Whether EKS knows a cluster of that name.
base::Result<bool> IsClusterExist(const base::Context& ctx, const Client& client,
                                  const std::string& clusterName);

}  // namespace qvex::aws
