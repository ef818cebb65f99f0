// EC2 query parameters and the decoding of EC2's XML answers.
#include "aws/ec2_wire.h"

#include <fmt/format.h>

#include "aws/xml_reader.h"

namespace qvex::aws {

namespace {

using xml::Bool;
using xml::Int32;
using xml::Text;

// EC2 writes every list as a wrapper element holding one "item" per element.
template <class T, class F>
std::vector<T> items(pugi::xml_node parent, const char* set, F decode) {
  // A missing wrapper is a null node with no children, so the result is an empty vector, not an
  // error. Only direct "item" children count: items of a list nested deeper are left to that
  // element's own decoder. Document order is kept.
  std::vector<T> out;
  for (pugi::xml_node item : parent.child(set).children("item")) out.push_back(decode(item));
  return out;
}

// Shared by the record decoders whose elements carry a "tagSet"; n is the record's own element,
// not the set.
std::vector<Tag> tags(pugi::xml_node n) {
  return items<Tag>(n, "tagSet", [](pugi::xml_node t) {
    return Tag{Text(t, "key"), Text(t, "value")};
  });
}

// Like the other record decoders, takes one "item" element and looks names up directly beneath it.
// XML names are case-sensitive and start in lower case here, unlike the record's fields, so
// "VpcId" would find nothing.
Vpc vpc(pugi::xml_node n) {
  Vpc v;
  v.VpcId = Text(n, "vpcId");
  v.CidrBlock = Text(n, "cidrBlock");
  v.DhcpOptionsId = Text(n, "dhcpOptionsId");
  v.State = Text(n, "state");
  v.OwnerId = Text(n, "ownerId");
  v.IsDefault = Bool(n, "isDefault");
  v.Tags = tags(n);
  return v;
}

DhcpOptions dhcpOptions(pugi::xml_node n) {
  DhcpOptions d;
  d.DhcpOptionsId = Text(n, "dhcpOptionsId");
  d.OwnerId = Text(n, "ownerId");
  // Two lists deep: each configuration has a key and its own "valueSet", whose items wrap the text
  // in a further "value" element. A "domain-name-servers" entry with two servers becomes one
  // DhcpConfiguration with two Values.
  d.DhcpConfigurations = items<DhcpConfiguration>(n, "dhcpConfigurationSet", [](pugi::xml_node c) {
    return DhcpConfiguration{Text(c, "key"),
                             items<AttributeValue>(c, "valueSet", [](pugi::xml_node v) {
                               return AttributeValue{Text(v, "value")};
                             })};
  });
  d.Tags = tags(n);
  return d;
}

Subnet subnet(pugi::xml_node n) {
  Subnet s;
  s.SubnetId = Text(n, "subnetId");
  s.VpcId = Text(n, "vpcId");
  s.AvailabilityZone = Text(n, "availabilityZone");
  s.AvailabilityZoneId = Text(n, "availabilityZoneId");
  s.CidrBlock = Text(n, "cidrBlock");
  s.State = Text(n, "state");
  s.OwnerId = Text(n, "ownerId");
  s.MapPublicIpOnLaunch = Bool(n, "mapPublicIpOnLaunch");
  s.DefaultForAz = Bool(n, "defaultForAz");
  // An absent count reads as zero, so it can't be told from a subnet that has no free addresses.
  s.AvailableIpAddressCount = Int32(n, "availableIpAddressCount");
  s.Tags = tags(n);
  return s;
}

// Every kind of target is read into its own field, and those the route does not use stay empty.
// Code that follows routes, such as the EKS network inventory, tells the target by which field is
// filled.
Route route(pugi::xml_node n) {
  Route r;
  r.DestinationCidrBlock = Text(n, "destinationCidrBlock");
  r.DestinationIpv6CidrBlock = Text(n, "destinationIpv6CidrBlock");
  r.DestinationPrefixListId = Text(n, "destinationPrefixListId");
  r.GatewayId = Text(n, "gatewayId");
  r.NatGatewayId = Text(n, "natGatewayId");
  r.TransitGatewayId = Text(n, "transitGatewayId");
  r.VpcPeeringConnectionId = Text(n, "vpcPeeringConnectionId");
  r.NetworkInterfaceId = Text(n, "networkInterfaceId");
  r.InstanceId = Text(n, "instanceId");
  r.State = Text(n, "state");
  r.Origin = Text(n, "origin");
  return r;
}

RouteTableAssociation association(pugi::xml_node n) {
  RouteTableAssociation a;
  a.RouteTableAssociationId = Text(n, "routeTableAssociationId");
  a.RouteTableId = Text(n, "routeTableId");
  a.SubnetId = Text(n, "subnetId");
  a.GatewayId = Text(n, "gatewayId");
  a.Main = Bool(n, "main");
  // The state sits one level deeper, inside "associationState"; a lookup of "state" on the
  // association itself would miss it.
  a.State = Text(n.child("associationState"), "state");
  return a;
}

RouteTable routeTable(pugi::xml_node n) {
  RouteTable t;
  t.RouteTableId = Text(n, "routeTableId");
  t.VpcId = Text(n, "vpcId");
  t.OwnerId = Text(n, "ownerId");
  // The nested lists reuse the decoders above as plain functions. Routes keep the answer's order,
  // which the EKS inventory relies on to order its gateway lookups.
  t.Associations = items<RouteTableAssociation>(n, "associationSet", association);
  t.Routes = items<Route>(n, "routeSet", route);
  t.Tags = tags(n);
  return t;
}

InternetGateway internetGateway(pugi::xml_node n) {
  InternetGateway g;
  g.InternetGatewayId = Text(n, "internetGatewayId");
  g.OwnerId = Text(n, "ownerId");
  // A gateway that is attached to no VPC gets an empty list here.
  g.Attachments = items<InternetGatewayAttachment>(n, "attachmentSet", [](pugi::xml_node a) {
    return InternetGatewayAttachment{Text(a, "vpcId"), Text(a, "state")};
  });
  g.Tags = tags(n);
  return g;
}

NatGateway natGateway(pugi::xml_node n) {
  NatGateway g;
  g.NatGatewayId = Text(n, "natGatewayId");
  g.SubnetId = Text(n, "subnetId");
  g.VpcId = Text(n, "vpcId");
  g.State = Text(n, "state");
  g.ConnectivityType = Text(n, "connectivityType");
  g.Tags = tags(n);
  return g;
}

SecurityGroup securityGroup(pugi::xml_node n) {
  SecurityGroup g;
  g.GroupId = Text(n, "groupId");
  g.GroupName = Text(n, "groupName");
  // EC2 calls this element "groupDescription", so the field name can't be used to guess it.
  g.Description = Text(n, "groupDescription");
  g.VpcId = Text(n, "vpcId");
  g.OwnerId = Text(n, "ownerId");
  g.Tags = tags(n);
  return g;
}

Image image(pugi::xml_node n) {
  Image i;
  i.ImageId = Text(n, "imageId");
  i.Name = Text(n, "name");
  i.Description = Text(n, "description");
  i.CreationDate = Text(n, "creationDate");
  // Images prefix some element names: state and owner are "imageState" and "imageOwnerId", where
  // other records use "state" and "ownerId".
  i.State = Text(n, "imageState");
  i.OwnerId = Text(n, "imageOwnerId");
  i.Architecture = Text(n, "architecture");
  i.ImageType = Text(n, "imageType");
  i.RootDeviceType = Text(n, "rootDeviceType");
  i.Public = Bool(n, "isPublic");
  i.Tags = tags(n);
  return i;
}

Snapshot snapshot(pugi::xml_node n) {
  Snapshot s;
  s.SnapshotId = Text(n, "snapshotId");
  s.VolumeId = Text(n, "volumeId");
  s.Description = Text(n, "description");
  // Snapshots report their state as "status" and the reason as "statusMessage", hence the
  // different names on the two sides.
  s.State = Text(n, "status");
  s.StateMessage = Text(n, "statusMessage");
  s.StartTime = Text(n, "startTime");
  s.Progress = Text(n, "progress");
  s.OwnerId = Text(n, "ownerId");
  s.VolumeSize = Int32(n, "volumeSize");
  s.Encrypted = Bool(n, "encrypted");
  s.Tags = tags(n);
  return s;
}

// Decodes the answer of action: its root element is "<action>Response".
template <class F>
auto decode(std::string_view body, std::string_view action, F build)
    -> base::Result<decltype(build(pugi::xml_node()))> {
  // Owns the parsed tree that root and all nodes below it point into. The build function must copy
  // what it needs into the record, since the tree is gone once this returns.
  pugi::xml_document doc;
  auto root =
      xml::ParseRoot(doc, body, fmt::format("{}Response", action), fmt::format("EC2 {}", action));
  // The build function runs only on a root that was found, so the per-action lambdas need no check
  // of their own.
  if (!root) return root.error();
  return build(*root);
}

}  // namespace

// An empty list adds no parameter at all. Numbering restarts at 1 on each call, so a second call
// with the same name would repeat keys.
void addListParam(QueryParams& params, std::string_view name,
                  const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    params.emplace_back(fmt::format("{}.{}", name, i + 1), values[i]);
  }
}

// One filter "vpc-id" with values a and b gives Filter.1.Name=vpc-id, Filter.1.Value.1=a and
// Filter.1.Value.2=b; the next filter starts at Filter.2. The inner numbering comes from
// addListParam, which gets "Filter.1.Value" as its name.
void addFilterParams(QueryParams& params, const std::vector<Filter>& filters) {
  for (std::size_t i = 0; i < filters.size(); ++i) {
    params.emplace_back(fmt::format("Filter.{}.Name", i + 1), filters[i].Name);
    addListParam(params, fmt::format("Filter.{}.Value", i + 1), filters[i].Values);
  }
}

// The action name picks the expected root, and the set name picks the list below it. A wrong
// action name fails the parse, but a wrong set name quietly yields an empty list.
base::Result<DescribeVpcsOutput> parseDescribeVpcs(std::string_view body) {
  return decode(body, "DescribeVpcs",
                [](pugi::xml_node r) { return DescribeVpcsOutput{items<Vpc>(r, "vpcSet", vpc)}; });
}

base::Result<DescribeDhcpOptionsOutput> parseDescribeDhcpOptions(std::string_view body) {
  return decode(body, "DescribeDhcpOptions", [](pugi::xml_node r) {
    return DescribeDhcpOptionsOutput{items<DhcpOptions>(r, "dhcpOptionsSet", dhcpOptions)};
  });
}

base::Result<DescribeSubnetsOutput> parseDescribeSubnets(std::string_view body) {
  return decode(body, "DescribeSubnets", [](pugi::xml_node r) {
    return DescribeSubnetsOutput{items<Subnet>(r, "subnetSet", subnet)};
  });
}

base::Result<DescribeRouteTablesOutput> parseDescribeRouteTables(std::string_view body) {
  return decode(body, "DescribeRouteTables", [](pugi::xml_node r) {
    // The token sits beside the list, directly under the root. Its absence reads as empty, which
    // tells the caller that this was the last page.
    return DescribeRouteTablesOutput{items<RouteTable>(r, "routeTableSet", routeTable),
                                     Text(r, "nextToken")};
  });
}

base::Result<DescribeInternetGatewaysOutput> parseDescribeInternetGateways(std::string_view body) {
  return decode(body, "DescribeInternetGateways", [](pugi::xml_node r) {
    return DescribeInternetGatewaysOutput{
        items<InternetGateway>(r, "internetGatewaySet", internetGateway)};
  });
}

base::Result<DescribeNatGatewaysOutput> parseDescribeNatGateways(std::string_view body) {
  return decode(body, "DescribeNatGateways", [](pugi::xml_node r) {
    return DescribeNatGatewaysOutput{items<NatGateway>(r, "natGatewaySet", natGateway)};
  });
}

base::Result<DescribeSecurityGroupsOutput> parseDescribeSecurityGroups(std::string_view body) {
  return decode(body, "DescribeSecurityGroups", [](pugi::xml_node r) {
    // This list is wrapped in "securityGroupInfo", not in a name ending in "Set" as the others
    // are.
    return DescribeSecurityGroupsOutput{
        items<SecurityGroup>(r, "securityGroupInfo", securityGroup)};
  });
}

base::Result<DescribeImagesOutput> parseDescribeImages(std::string_view body) {
  return decode(body, "DescribeImages", [](pugi::xml_node r) {
    // The wrapper is the plural "imagesSet", while most of the other sets use the singular.
    return DescribeImagesOutput{items<Image>(r, "imagesSet", image)};
  });
}

base::Result<DescribeSnapshotsOutput> parseDescribeSnapshots(std::string_view body) {
  return decode(body, "DescribeSnapshots", [](pugi::xml_node r) {
    // No token is read here, so the output holds just the snapshots of this one answer.
    return DescribeSnapshotsOutput{items<Snapshot>(r, "snapshotSet", snapshot)};
  });
}

}  // namespace qvex::aws
