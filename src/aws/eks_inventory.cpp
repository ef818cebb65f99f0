// The inventory of an EKS cluster and its network.
#include "aws/eks_inventory.h"

#include <fmt/format.h>

#include "aws/api_calls.h"
#include "aws/ops_common.h"
#include "aws/protocol.h"
#include "base/strings.h"

namespace qvex::aws {

base::Result<EKSClusterInventory> DescribeEKSCluster(const base::Context& ctx, const Client& client,
                                                     const std::string& clusterName) {
  const ServiceClient& eks = client.EKS;

  auto described = EKSDescribeCluster(ctx, eks, clusterName);
  if (!described) {
    return base::wrap(fmt::format("failed to describe EKS cluster {}", base::quote(clusterName)),
                      described.error());
  }
  if (!described->Cluster) {
    return base::Error(fmt::format("failed to describe EKS cluster {}: the answer holds no cluster",
                                   base::quote(clusterName)));
  }
  EKSClusterInventory inventory{*std::move(described->Cluster), {}};

  // Only the first page of names: clusters with more node groups than one page holds are rare,
  // and the assessment lists what it got.
  auto names = EKSListNodegroups(ctx, eks, clusterName);
  if (!names) {
    return base::wrap(
        fmt::format("failed to list EKS cluster {}'s node groups", base::quote(clusterName)),
        names.error());
  }
  std::vector<base::Error> failures;
  for (const std::string& name : names->Nodegroups) {
    auto nodegroup = EKSDescribeNodegroup(ctx, eks, clusterName, name);
    if (!nodegroup) {
      failures.push_back(nodegroup.error());
    } else if (nodegroup->Nodegroup) {
      inventory.nodegroups.push_back(*std::move(nodegroup->Nodegroup));
    }
  }
  if (!failures.empty()) return base::join(std::move(failures));
  return inventory;
}

base::Result<EKSNetworkInventory> DescribeEKSNetwork(const base::Context& ctx, const Client& client,
                                                     const Cluster& cluster) {
  const ServiceClient& ec2 = client.EC2;

  if (!cluster.ResourcesVpcConfig) {
    return base::Error(
        fmt::format("failed to describe the network of EKS cluster {}: the cluster "
                    "description holds no VPC configuration",
                    base::quote(cluster.Name)));
  }
  const VpcConfigResponse& vpcConfig = *cluster.ResourcesVpcConfig;
  EKSNetworkInventory inv;

  const std::string& vpcID = vpcConfig.VpcId;
  auto vpcs = EC2DescribeVpcs(ctx, ec2, {vpcID});
  if (!vpcs) {
    return base::wrap(fmt::format("failed to describe VPCs with ID {}", base::quote(vpcID)),
                      vpcs.error());
  }
  if (vpcs->Vpcs.empty()) {
    return base::Error(
        fmt::format("failed to describe VPCs with ID {}: no VPC found", base::quote(vpcID)));
  }
  inv.vpcs = std::move(vpcs->Vpcs);

  const std::string& dhcpID = inv.vpcs.front().DhcpOptionsId;
  auto dhcp = EC2DescribeDhcpOptions(ctx, ec2, {dhcpID});
  if (!dhcp) {
    return base::wrap(fmt::format("failed to describe DHCPs with ID {}", base::quote(dhcpID)),
                      dhcp.error());
  }
  inv.dhcpOpts = std::move(dhcp->DhcpOptions);

  auto subnets = EC2DescribeSubnets(ctx, ec2, vpcConfig.SubnetIds);
  if (!subnets) {
    return base::wrap(
        fmt::format("failed to describe subnets with IDs {}", FormatList(vpcConfig.SubnetIds)),
        subnets.error());
  }
  inv.subnets = std::move(subnets->Subnets);

  // Only route tables explicitly associated with a subnet count here: a subnet that relies on
  // the VPC's main route table gets no gateways.
  std::vector<base::Error> failures;
  for (const Subnet& subnet : inv.subnets) {
    auto tables =
        EC2DescribeRouteTables(ctx, ec2, {Filter{"association.subnet-id", {subnet.SubnetId}}});
    if (!tables) {
      failures.push_back(tables.error());
      continue;
    }
    for (const RouteTable& table : tables->RouteTables) {
      for (const Route& route : table.Routes) {
        if (!route.NatGatewayId.empty()) {
          auto nat = EC2DescribeNatGateways(ctx, ec2, {route.NatGatewayId});
          if (!nat) {
            failures.push_back(nat.error());
            continue;
          }
          inv.subnetNATs[subnet.SubnetId].push_back(std::move(nat->NatGateways));
        }
        if (route.GatewayId.starts_with("igw-")) {
          auto igw = EC2DescribeInternetGateways(ctx, ec2, {route.GatewayId});
          if (!igw) {
            failures.push_back(igw.error());
            continue;
          }
          inv.subnetIGWs[subnet.SubnetId].push_back(std::move(igw->InternetGateways));
        }
      }
    }
  }
  if (!failures.empty()) {
    return base::wrap("failed to describe subnets' NAT and Internet gateways",
                      base::join(std::move(failures)));
  }

  std::vector<std::string> groupIDs = vpcConfig.SecurityGroupIds;
  groupIDs.push_back(vpcConfig.ClusterSecurityGroupId);
  auto groups = EC2DescribeSecurityGroups(ctx, ec2, groupIDs);
  if (!groups) {
    return base::wrap(
        fmt::format("failed to describe security groups with IDs {}", FormatList(groupIDs)),
        groups.error());
  }
  inv.secgroups = std::move(groups->SecurityGroups);
  return inv;
}

base::Result<DescribeRouteTablesOutput> DescribeRouteTables(
    const base::Context& ctx, const Client& client, const std::vector<std::string>& vpcIDs,
    const std::optional<std::string>& token) {
  auto page = EC2DescribeRouteTables(ctx, client.EC2, {Filter{"vpc-id", vpcIDs}}, token);
  if (!page) {
    return base::wrap(fmt::format("failed to describe route tables for VPC IDs {} and token {}",
                                  FormatList(vpcIDs), base::quote(token.value_or(""))),
                      page.error());
  }
  return page;
}

base::Result<bool> IsClusterExist(const base::Context& ctx, const Client& client,
                                  const std::string& clusterName) {
  base::Logger log = client.log.with("cluster", clusterName);

  auto described = EKSDescribeCluster(ctx, client.EKS, clusterName);
  if (!described) {
    if (IsErrorCode(described.error(), "ResourceNotFoundException")) {
      log.debug().err(described.error()).msg("Cluster not found");
      return false;
    }
    return base::wrap(fmt::format("failed to describe cluster {}", base::quote(clusterName)),
                      described.error());
  }
  log.debug().msg("Cluster found");
  return true;
}

}  // namespace qvex::aws
