// The inventory of an existing EKS cluster and its network: the cluster, its managed node groups,
// its VPC with DHCP options, subnets, gateways and security groups, and the VPC's route tables.
// Read only; the answers are handed back as AWS gave them, without judging them.
#pragma once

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

// Describes the cluster and every node group of ListNodegroups' first page. A node group that
// cannot be described does not stop the others, but its failure (joined with the others' in
// order) fails the whole call.
base::Result<EKSClusterInventory> DescribeEKSCluster(const base::Context& ctx, const Client& client,
                                                     const std::string& clusterName);

// Describes the network of cluster, one request after another. Failed route-table and gateway
// lookups do not stop the remaining ones but fail the whole call with their joined errors.
base::Result<EKSNetworkInventory> DescribeEKSNetwork(const base::Context& ctx, const Client& client,
                                                     const Cluster& cluster);

// One page of the route tables of the VPCs vpcIDs; token is none for the first page and the
// previous page's NextToken after that. The last page has an empty NextToken.
base::Result<DescribeRouteTablesOutput> DescribeRouteTables(
    const base::Context& ctx, const Client& client, const std::vector<std::string>& vpcIDs,
    const std::optional<std::string>& token);

// Whether EKS knows a cluster of that name.
base::Result<bool> IsClusterExist(const base::Context& ctx, const Client& client,
                                  const std::string& clusterName);

}  // namespace qvex::aws
