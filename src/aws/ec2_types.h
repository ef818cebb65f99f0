// EC2 objects as the program reads them from the API, and the answers that carry them. Field
// names follow the EC2 API; a field the answer left out reads as empty, false or zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvex::aws {

struct Tag {
  std::string Key;
  std::string Value;

  bool operator==(const Tag&) const = default;
};

struct Vpc {
  std::string VpcId;
  std::string CidrBlock;
  std::string DhcpOptionsId;
  std::string State;
  std::string OwnerId;
  bool IsDefault = false;
  std::vector<Tag> Tags;
};

struct AttributeValue {
  std::string Value;
};

struct DhcpConfiguration {
  std::string Key;
  std::vector<AttributeValue> Values;
};

struct DhcpOptions {
  std::string DhcpOptionsId;
  std::string OwnerId;
  std::vector<DhcpConfiguration> DhcpConfigurations;
  std::vector<Tag> Tags;
};

struct Subnet {
  std::string SubnetId;
  std::string VpcId;
  std::string AvailabilityZone;
  std::string AvailabilityZoneId;
  std::string CidrBlock;
  std::string State;
  std::string OwnerId;
  bool MapPublicIpOnLaunch = false;
  bool DefaultForAz = false;
  std::int32_t AvailableIpAddressCount = 0;
  std::vector<Tag> Tags;
};

struct Route {
  std::string DestinationCidrBlock;
  std::string DestinationIpv6CidrBlock;
  std::string DestinationPrefixListId;
  std::string GatewayId;  // an internet gateway ("igw-"), a virtual private gateway, or "local"
  std::string NatGatewayId;
  std::string TransitGatewayId;
  std::string VpcPeeringConnectionId;
  std::string NetworkInterfaceId;
  std::string InstanceId;
  std::string State;
  std::string Origin;
};

struct RouteTableAssociation {
  std::string RouteTableAssociationId;
  std::string RouteTableId;
  std::string SubnetId;  // empty for the main association and gateway associations
  std::string GatewayId;
  bool Main = false;
  std::string State;  // of the association: associated, disassociated...
};

struct RouteTable {
  std::string RouteTableId;
  std::string VpcId;
  std::string OwnerId;
  std::vector<RouteTableAssociation> Associations;
  std::vector<Route> Routes;
  std::vector<Tag> Tags;
};

struct InternetGatewayAttachment {
  std::string VpcId;
  std::string State;
};

struct InternetGateway {
  std::string InternetGatewayId;
  std::string OwnerId;
  std::vector<InternetGatewayAttachment> Attachments;
  std::vector<Tag> Tags;
};

struct NatGateway {
  std::string NatGatewayId;
  std::string SubnetId;
  std::string VpcId;
  std::string State;
  std::string ConnectivityType;
  std::vector<Tag> Tags;
};

struct SecurityGroup {
  std::string GroupId;
  std::string GroupName;
  std::string Description;
  std::string VpcId;
  std::string OwnerId;
  std::vector<Tag> Tags;
};

struct Image {
  std::string ImageId;
  std::string Name;
  std::string Description;
  std::string CreationDate;  // as AWS wrote it, e.g. "2024-03-05T17:42:09.123Z"
  std::string State;
  std::string OwnerId;
  std::string Architecture;
  std::string ImageType;
  std::string RootDeviceType;
  bool Public = false;
  std::vector<Tag> Tags;
};

struct Snapshot {
  std::string SnapshotId;
  std::string VolumeId;
  std::string Description;
  std::string State;
  std::string StateMessage;
  std::string StartTime;
  std::string Progress;
  std::string OwnerId;
  std::int32_t VolumeSize = 0;  // GiB
  bool Encrypted = false;
  std::vector<Tag> Tags;
};

// The answers, one per EC2 action the program calls.
struct DescribeVpcsOutput {
  std::vector<Vpc> Vpcs;
};
struct DescribeDhcpOptionsOutput {
  std::vector<aws::DhcpOptions> DhcpOptions;
};
struct DescribeSubnetsOutput {
  std::vector<Subnet> Subnets;
};
struct DescribeRouteTablesOutput {
  std::vector<RouteTable> RouteTables;
  std::string NextToken;  // empty on the last page
};
struct DescribeInternetGatewaysOutput {
  std::vector<InternetGateway> InternetGateways;
};
struct DescribeNatGatewaysOutput {
  std::vector<NatGateway> NatGateways;
};
struct DescribeSecurityGroupsOutput {
  std::vector<SecurityGroup> SecurityGroups;
};
struct DescribeImagesOutput {
  std::vector<Image> Images;
};
struct DescribeSnapshotsOutput {
  std::vector<Snapshot> Snapshots;
};

}  // namespace qvex::aws
