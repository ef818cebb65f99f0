// The inventory of an EKS cluster and its network.
#include "aws/eks_inventory.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "aws/api_calls.h"
#include "aws/ops_common.h"
#include "aws/protocol.h"
#include "base/lookups.h"
#include "base/strings.h"

namespace qvex::aws {

base::Result<EKSClusterInventory> DescribeEKSCluster(const base::Context& ctx, const Client& client,
                                                     const std::string& clusterName,
                                                     const ClusterFound& onCluster,
                                                     const ClusterAnswer* known) {
  const ServiceClient& eks = client.EKS;

  ClusterAnswer described = known != nullptr ? *known : eksDescribeCluster(ctx, eks, clusterName);
  if (!described) {
    // Kept text, see docs/kept-texts.md.
    return base::wrap(fmt::format("failed to describe EKS cluster {}", base::quote(clusterName)),
                      described.error());
  }
  if (!described->Cluster) {
    return base::Error(fmt::format("failed to describe EKS cluster {}: the answer holds no cluster",
                                   base::quote(clusterName)));
  }
  EKSClusterInventory inventory{*std::move(described->Cluster), {}};
  if (onCluster) onCluster(inventory.cluster);

  // Only the first page of names: clusters with more node groups than one page holds are rare,
  // and the assessment lists what it got.
  auto names = eksListNodegroups(ctx, eks, clusterName);
  if (!names) {
    return base::wrap(
        fmt::format("failed to list EKS cluster {}'s node groups", base::quote(clusterName)),
        names.error());
  }
  const std::vector<std::string>& listed = names->Nodegroups;
  auto nodegroups = base::runLookups<DescribeNodegroupOutput>(
      ctx, listed.size(), [&](const base::Context& c, std::size_t i) {
        return eksDescribeNodegroup(c, eks, clusterName, listed[i]);
      });
  if (auto failed = base::joinFailures(nodegroups)) return *failed;
  for (auto& nodegroup : nodegroups) {
    if (nodegroup->Nodegroup) inventory.nodegroups.push_back(*std::move(nodegroup->Nodegroup));
  }
  return inventory;
}

namespace {

// The answer of one gateway lookup: a route names a NAT gateway, an internet gateway, or both.
using GatewayAnswer = std::variant<DescribeNatGatewaysOutput, DescribeInternetGatewaysOutput>;

// One subnet's explicitly associated route tables and the lookups of the gateways their routes
// name, in route order (for each route its NAT gateway first).
struct SubnetRoutes {
  DescribeRouteTablesOutput tables;
  std::vector<base::Result<GatewayAnswer>> gateways;
};

bool namesInternetGateway(const Route& route) { return route.GatewayId.starts_with("igw-"); }

// The route tables of subnet, then all the gateways their routes name at once.
base::Result<SubnetRoutes> describeSubnetRoutes(const base::Context& ctx, const ServiceClient& ec2,
                                                const std::string& subnetID) {
  auto tables = ec2DescribeRouteTables(ctx, ec2, {Filter{"association.subnet-id", {subnetID}}});
  if (!tables) return tables.error();
  struct Ask {
    bool nat;
    std::string id;
  };
  std::vector<Ask> asks;
  for (const RouteTable& table : tables->RouteTables) {
    for (const Route& route : table.Routes) {
      if (!route.NatGatewayId.empty()) asks.push_back({true, route.NatGatewayId});
      if (namesInternetGateway(route)) asks.push_back({false, route.GatewayId});
    }
  }
  auto gateways = base::runLookups<GatewayAnswer>(
      ctx, asks.size(), [&](const base::Context& c, std::size_t i) -> base::Result<GatewayAnswer> {
        if (asks[i].nat) {
          auto nat = ec2DescribeNatGateways(c, ec2, {asks[i].id});
          if (!nat) return nat.error();
          return GatewayAnswer(*std::move(nat));
        }
        auto igw = ec2DescribeInternetGateways(c, ec2, {asks[i].id});
        if (!igw) return igw.error();
        return GatewayAnswer(*std::move(igw));
      });
  return SubnetRoutes{*std::move(tables), std::move(gateways)};
}

// Takes a subnet's gateways into inv in route order, and its failures into failures, as the
// lookups made one after another would have: after a failed NAT gateway lookup the route's
// internet gateway is passed over.
void takeGateways(const std::string& subnetID, SubnetRoutes& routes, EKSNetworkInventory& inv,
                  std::vector<base::Error>& failures) {
  std::size_t next = 0;
  for (const RouteTable& table : routes.tables.RouteTables) {
    for (const Route& route : table.Routes) {
      if (!route.NatGatewayId.empty()) {
        auto& nat = routes.gateways[next++];
        if (!nat) {
          failures.push_back(nat.error());
          if (namesInternetGateway(route)) ++next;
          continue;
        }
        inv.subnetNATs[subnetID].push_back(
            std::get<DescribeNatGatewaysOutput>(std::move(*nat)).NatGateways);
      }
      if (namesInternetGateway(route)) {
        auto& igw = routes.gateways[next++];
        if (!igw) {
          failures.push_back(igw.error());
          continue;
        }
        inv.subnetIGWs[subnetID].push_back(
            std::get<DescribeInternetGatewaysOutput>(std::move(*igw)).InternetGateways);
      }
    }
  }
}

}  // namespace

base::Result<EKSNetworkInventory> DescribeEKSNetwork(const base::Context& ctx, const Client& client,
                                                     const Cluster& cluster,
                                                     const VpcsFound& onVpcs) {
  const ServiceClient& ec2 = client.EC2;

  if (!cluster.ResourcesVpcConfig) {
    return base::Error(
        fmt::format("failed to describe the network of EKS cluster {}: the cluster "
                    "description holds no VPC configuration",
                    base::quote(cluster.Name)));
  }
  const VpcConfigResponse& vpcConfig = *cluster.ResourcesVpcConfig;
  std::vector<std::string> groupIDs = vpcConfig.SecurityGroupIds;
  groupIDs.push_back(vpcConfig.ClusterSecurityGroupId);

  // Three chains at once, each a lookup and what depends on it. Leaving this scope early, at the
  // first failure, cancels whatever still runs.
  base::TaskGroup tasks(ctx);
  const base::Context& c = tasks.ctx();

  const std::string& vpcID = vpcConfig.VpcId;
  auto vpcAndDhcp = tasks.run<EKSNetworkInventory>([&]() -> base::Result<EKSNetworkInventory> {
    EKSNetworkInventory part;
    auto vpcs = ec2DescribeVpcs(c, ec2, {vpcID});
    if (!vpcs) {
      return base::wrap(fmt::format("failed to describe VPCs with ID {}", base::quote(vpcID)),
                        vpcs.error());
    }
    if (vpcs->Vpcs.empty()) {
      return base::Error(
          fmt::format("failed to describe VPCs with ID {}: no VPC found", base::quote(vpcID)));
    }
    part.vpcs = std::move(vpcs->Vpcs);
    if (onVpcs) onVpcs(part.vpcs);

    const std::string& dhcpID = part.vpcs.front().DhcpOptionsId;
    auto dhcp = ec2DescribeDhcpOptions(c, ec2, {dhcpID});
    if (!dhcp) {
      return base::wrap(fmt::format("failed to describe DHCPs with ID {}", base::quote(dhcpID)),
                        dhcp.error());
    }
    part.dhcpOpts = std::move(dhcp->DhcpOptions);
    return part;
  });

  struct SubnetsAndRoutes {
    std::vector<Subnet> subnets;
    std::vector<base::Result<SubnetRoutes>> routes;  // one per subnet
  };
  auto subnetsAndRoutes = tasks.run<SubnetsAndRoutes>([&]() -> base::Result<SubnetsAndRoutes> {
    auto subnets = ec2DescribeSubnets(c, ec2, vpcConfig.SubnetIds);
    if (!subnets) {
      return base::wrap(
          fmt::format("failed to describe subnets with IDs {}", formatList(vpcConfig.SubnetIds)),
          subnets.error());
    }
    const std::vector<Subnet>& found = subnets->Subnets;
    auto routes = base::runLookups<SubnetRoutes>(
        c, found.size(), [&](const base::Context& sc, std::size_t i) {
          return describeSubnetRoutes(sc, ec2, found[i].SubnetId);
        });
    return SubnetsAndRoutes{std::move(subnets->Subnets), std::move(routes)};
  });

  auto groups = tasks.run<DescribeSecurityGroupsOutput>(
      [&] { return ec2DescribeSecurityGroups(c, ec2, groupIDs); });

  // Read in the order of the lookups made one after another.
  auto inv = vpcAndDhcp.get();
  if (!inv) return inv.error();

  auto subnetsDone = subnetsAndRoutes.get();
  if (!subnetsDone) return subnetsDone.error();
  inv->subnets = std::move(subnetsDone->subnets);

  // Only route tables explicitly associated with a subnet count here: a subnet that relies on
  // the VPC's main route table gets no gateways.
  std::vector<base::Error> failures;
  for (std::size_t i = 0; i < inv->subnets.size(); ++i) {
    auto& routes = subnetsDone->routes[i];
    if (!routes) {
      failures.push_back(routes.error());
      continue;
    }
    takeGateways(inv->subnets[i].SubnetId, *routes, *inv, failures);
  }
  if (!failures.empty()) {
    return base::wrap("failed to describe subnets' NAT and Internet gateways",
                      base::join(std::move(failures)));
  }

  auto found = groups.get();
  if (!found) {
    return base::wrap(
        fmt::format("failed to describe security groups with IDs {}", formatList(groupIDs)),
        found.error());
  }
  inv->secgroups = std::move(found->SecurityGroups);
  return inv;
}

base::Result<DescribeRouteTablesOutput> DescribeRouteTables(
    const base::Context& ctx, const Client& client, const std::vector<std::string>& vpcIDs,
    const std::optional<std::string>& token) {
  auto page = ec2DescribeRouteTables(ctx, client.EC2, {Filter{"vpc-id", vpcIDs}}, token);
  if (!page) {
    return base::wrap(fmt::format("failed to describe route tables for VPC IDs {} and token {}",
                                  formatList(vpcIDs), base::quote(token.value_or(""))),
                      page.error());
  }
  return page;
}

namespace {

// Asks for pages until one carries no token: fetch(token) gives one page, keep(page) takes its
// items and returns the page's NextToken. A service that hands the same token back twice would
// keep the loop going forever; that answer fails instead.
template <class Page, class Fetch, class Keep>
base::Result<void> eachPage(const char* operation, Fetch fetch, Keep keep) {
  std::optional<std::string> token;
  while (true) {
    base::Result<Page> page = fetch(token);
    if (!page) return page.error();
    std::string next = keep(*std::move(page));
    if (next.empty()) return {};
    if (token && next == *token) {
      return base::Error(
          fmt::format("{} answered the same nextToken {} twice", operation, base::quote(next)));
    }
    token = std::move(next);
  }
}

}  // namespace

base::Result<std::vector<std::string>> ListAccessEntries(const base::Context& ctx,
                                                         const Client& client,
                                                         const std::string& clusterName) {
  std::vector<std::string> arns;
  auto done = eachPage<ListAccessEntriesOutput>(
      "ListAccessEntries",
      [&](const std::optional<std::string>& token) {
        return eksListAccessEntries(ctx, client.EKS, clusterName, token);
      },
      [&](ListAccessEntriesOutput page) {
        for (std::string& arn : page.AccessEntries) arns.push_back(std::move(arn));
        return std::move(page.NextToken);
      });
  if (!done) return done.error();
  return arns;
}

base::Result<std::vector<AssociatedAccessPolicy>> ListAssociatedAccessPolicies(
    const base::Context& ctx, const Client& client, const std::string& clusterName,
    const std::string& principalArn) {
  std::vector<AssociatedAccessPolicy> policies;
  auto done = eachPage<ListAssociatedAccessPoliciesOutput>(
      "ListAssociatedAccessPolicies",
      [&](const std::optional<std::string>& token) {
        return eksListAssociatedAccessPolicies(ctx, client.EKS, clusterName, principalArn, token);
      },
      [&](ListAssociatedAccessPoliciesOutput page) {
        for (auto& p : page.AssociatedAccessPolicies) policies.push_back(std::move(p));
        return std::move(page.NextToken);
      });
  if (!done) return done.error();
  return policies;
}

base::Result<bool> IsClusterExist(const base::Context& ctx, const Client& client,
                                  const std::string& clusterName) {
  base::Logger log = client.log.with("cluster", clusterName);

  auto described = eksDescribeCluster(ctx, client.EKS, clusterName);
  if (!described) {
    if (isErrorCode(described.error(), "ResourceNotFoundException")) {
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
