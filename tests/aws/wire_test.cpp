// Decoding of EC2, IAM and EKS answers (shapes as AWS and moto send them) and the flattened EC2
// request parameters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "aws/ec2_wire.h"
#include "aws/eks_types.h"
#include "aws/iam_types.h"

namespace qvex::aws {
namespace {

using ::testing::ElementsAre;

// The expected set is flat: a list element or filter part becomes its own name and value pair,
// with its position written into the name. Positions start at 1, so "subnet-1" lands under
// SubnetId.1 and there is no SubnetId.0.
TEST(EC2Params, ListsAndFiltersAreNumberedFromOne) {
  QueryParams params;
  addListParam(params, "SubnetId", {"subnet-1", "subnet-2"});
  // Two counters are at work. The filter number runs across the whole call while the value number
  // restarts within a filter, so "available" becomes Filter.2.Value.1 although two values were
  // written before it.
  addFilterParams(params, {{"name", {"a-*", "b-*"}}, {"state", {"available"}}});
  // An empty list must add nothing, not even a bare GroupId name. The expected set below therefore
  // has no entry for it.
  addListParam(params, "GroupId", {});
  // Comparing the whole collection also catches parameters that should not be there, which looking
  // up single names would miss.
  EXPECT_EQ(params, (QueryParams{{"SubnetId.1", "subnet-1"},
                                 {"SubnetId.2", "subnet-2"},
                                 {"Filter.1.Name", "name"},
                                 {"Filter.1.Value.1", "a-*"},
                                 {"Filter.1.Value.2", "b-*"},
                                 {"Filter.2.Name", "state"},
                                 {"Filter.2.Value.1", "available"}}));
}

// The two answers differ in form on purpose of coverage: the first has an XML declaration and a
// namespace ending in a slash, the second has neither. Decoding may depend on none of these.
TEST(EC2Wire, VpcsAndDhcpOptions) {
  auto vpcs = parseDescribeVpcs(R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeVpcsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>7a62c49f-347e-4fc4-9331-6e8eEXAMPLE</requestId>
  <vpcSet><item>
    <vpcId>vpc-0a1b</vpcId><ownerId>123456789012</ownerId><state>available</state>
    <cidrBlock>10.20.0.0/16</cidrBlock>
    <cidrBlockAssociationSet><item><cidrBlock>10.99.0.0/16</cidrBlock></item></cidrBlockAssociationSet>
    <dhcpOptionsId>dopt-1</dhcpOptionsId><isDefault>false</isDefault>
    <tagSet><item><key>Name</key><value>demo</value></item></tagSet>
  </item></vpcSet>
</DescribeVpcsResponse>)");
  // The result has to be checked with ASSERT, which leaves the test on failure, because the lines
  // after it dereference the result. The streamed message shows why decoding failed. The other
  // decoding tests follow the same pattern.
  ASSERT_TRUE(vpcs) << vpcs.error().message();
  ASSERT_EQ(vpcs->Vpcs.size(), 1u);
  const Vpc& v = vpcs->Vpcs[0];
  EXPECT_EQ(v.VpcId, "vpc-0a1b");
  // The nested association's CIDR must not be mistaken for the VPC's own.
  EXPECT_EQ(v.CidrBlock, "10.20.0.0/16");
  EXPECT_EQ(v.DhcpOptionsId, "dopt-1");
  EXPECT_FALSE(v.IsDefault);
  EXPECT_THAT(v.Tags, ElementsAre(Tag{"Name", "demo"}));

  // Here lists nest three deep: option sets hold configurations, and a configuration holds values
  // that are themselves items wrapping a value element. That is why an address is reached as
  // Values[1].Value and not as Values[1].
  auto dhcp = parseDescribeDhcpOptions(
      R"(<DescribeDhcpOptionsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15">
<dhcpOptionsSet><item><tagSet/><dhcpOptionsId>dopt-1</dhcpOptionsId><dhcpConfigurationSet>
  <item><key>domain-name-servers</key><valueSet><item><value>AmazonProvidedDNS</value></item><item><value>10.20.0.2</value></item></valueSet></item>
  <item><key>domain-name</key><valueSet><item><value>ec2.internal</value></item></valueSet></item>
</dhcpConfigurationSet></item></dhcpOptionsSet><requestId>r</requestId></DescribeDhcpOptionsResponse>)");
  ASSERT_TRUE(dhcp) << dhcp.error().message();
  // The answer contains six item elements, but only the one directly under dhcpOptionsSet is an
  // option set. Collecting items at any depth would give the wrong size here.
  ASSERT_EQ(dhcp->DhcpOptions.size(), 1u);
  const DhcpOptions& d = dhcp->DhcpOptions[0];
  EXPECT_EQ(d.DhcpOptionsId, "dopt-1");
  ASSERT_EQ(d.DhcpConfigurations.size(), 2u);
  EXPECT_EQ(d.DhcpConfigurations[0].Key, "domain-name-servers");
  ASSERT_EQ(d.DhcpConfigurations[0].Values.size(), 2u);
  EXPECT_EQ(d.DhcpConfigurations[0].Values[1].Value, "10.20.0.2");
  EXPECT_EQ(d.DhcpConfigurations[1].Values[0].Value, "ec2.internal");
}

// The identifiers are sent as subnet-b, then subnet-a, so a decoder that sorted its result would
// fail. The first item also starts with its zone and tags, so the position of an element within an
// item must not matter.
TEST(EC2Wire, SubnetsKeepAnswerOrderAndReadAbsentFieldsAsEmpty) {
  auto subnets = parseDescribeSubnets(
      R"(<DescribeSubnetsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15"><subnetSet>
<item><availabilityZoneId>use1-az6</availabilityZoneId><tagSet><item><key>Name</key><value>public-a</value></item></tagSet>
  <subnetId>subnet-b</subnetId><state>available</state><vpcId>vpc-1</vpcId><cidrBlock>10.20.0.0/24</cidrBlock>
  <availableIpAddressCount>250</availableIpAddressCount><availabilityZone>us-east-1a</availabilityZone>
  <defaultForAz>false</defaultForAz><mapPublicIpOnLaunch>true</mapPublicIpOnLaunch></item>
<item><subnetId>subnet-a</subnetId></item>
</subnetSet></DescribeSubnetsResponse>)");
  ASSERT_TRUE(subnets) << subnets.error().message();
  ASSERT_EQ(subnets->Subnets.size(), 2u);
  const Subnet& s = subnets->Subnets[0];
  EXPECT_EQ(s.SubnetId, "subnet-b");
  EXPECT_EQ(s.AvailabilityZone, "us-east-1a");
  // The zone name and the zone id have element names that share a beginning. Their values differ
  // here, so reading one in place of the other is noticed.
  EXPECT_EQ(s.AvailabilityZoneId, "use1-az6");
  EXPECT_TRUE(s.MapPublicIpOnLaunch);
  EXPECT_EQ(s.AvailableIpAddressCount, 250);
  EXPECT_THAT(s.Tags, ElementsAre(Tag{"Name", "public-a"}));
  // This item carries nothing but its id. Absent text reads as empty, an absent flag as false and
  // an absent set as an empty list, so a caller cannot tell a missing mapPublicIpOnLaunch from one
  // sent as false.
  const Subnet& bare = subnets->Subnets[1];
  EXPECT_EQ(bare.SubnetId, "subnet-a");
  EXPECT_EQ(bare.AvailabilityZone, "");
  EXPECT_FALSE(bare.MapPublicIpOnLaunch);
  EXPECT_TRUE(bare.Tags.empty());
}

// The first table is a VPC's main one and the second is tied to a subnet, which gives the two
// shapes of association that must decode into the same type.
TEST(EC2Wire, RouteTablesWithRoutesAssociationsAndNextToken) {
  auto page = parseDescribeRouteTables(
      R"(<DescribeRouteTablesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15"><routeTableSet>
<item><associationSet><item><main>true</main><routeTableAssociationId>rtbassoc-m</routeTableAssociationId><routeTableId>rtb-main</routeTableId><associationState><state>associated</state></associationState></item></associationSet>
  <routeTableId>rtb-main</routeTableId><routeSet><item><destinationCidrBlock>10.20.0.0/16</destinationCidrBlock><gatewayId>local</gatewayId><origin>CreateRouteTable</origin><state>active</state></item></routeSet><tagSet/><vpcId>vpc-1</vpcId></item>
<item><associationSet><item><main>false</main><routeTableAssociationId>rtbassoc-1</routeTableAssociationId><routeTableId>rtb-priv</routeTableId><subnetId>subnet-p</subnetId><associationState><state>associated</state></associationState></item></associationSet>
  <routeTableId>rtb-priv</routeTableId><routeSet>
    <item><destinationCidrBlock>0.0.0.0/0</destinationCidrBlock><natGatewayId>nat-1</natGatewayId><origin>CreateRoute</origin><state>active</state></item>
    <item><destinationCidrBlock>172.16.0.0/12</destinationCidrBlock><gatewayId>vgw-9</gatewayId><state>active</state></item>
  </routeSet><vpcId>vpc-1</vpcId></item>
</routeTableSet><nextToken>page-2</nextToken><requestId>r</requestId></DescribeRouteTablesResponse>)");
  ASSERT_TRUE(page) << page.error().message();
  // The token sits beside routeTableSet, not inside it. A non-empty value means that another page
  // follows, so code that wants the complete list has to keep asking.
  EXPECT_EQ(page->NextToken, "page-2");
  ASSERT_EQ(page->RouteTables.size(), 2u);
  const RouteTable& main = page->RouteTables[0];
  ASSERT_EQ(main.Associations.size(), 1u);
  EXPECT_TRUE(main.Associations[0].Main);
  // A main association names no subnet, and SubnetId stays empty. A search by subnet id alone will
  // thus not find the main table; Main has to be looked at for subnets without an association of
  // their own.
  EXPECT_EQ(main.Associations[0].SubnetId, "");
  // This text is one level deeper than its neighbours, in a state element within associationState.
  // Reading associationState as plain text, or looking for state directly in the association,
  // would not follow the answer's shape.
  EXPECT_EQ(main.Associations[0].State, "associated");
  const RouteTable& priv = page->RouteTables[1];
  EXPECT_EQ(priv.RouteTableId, "rtb-priv");
  // Indexing without a size check is only valid because the fixture gives this table one
  // association. Keep that item if the answer is edited, or check the size first as is done for
  // the main table.
  EXPECT_EQ(priv.Associations[0].SubnetId, "subnet-p");
  ASSERT_EQ(priv.Routes.size(), 2u);
  EXPECT_EQ(priv.Routes[0].NatGatewayId, "nat-1");
  // A route carries just the element for its kind of target, and the other target fields stay
  // empty. The kind is therefore told by which field is filled: this route has nat-1 in
  // NatGatewayId and nothing in GatewayId.
  EXPECT_EQ(priv.Routes[0].GatewayId, "");
  // The gatewayId element serves several kinds of target: it holds "local" in the first table and
  // a vgw- id here. Code that needs the kind must look at the value as well as at the field.
  EXPECT_EQ(priv.Routes[1].GatewayId, "vgw-9");
  EXPECT_EQ(priv.Routes[1].DestinationCidrBlock, "172.16.0.0/12");

  // An empty set is a successful answer with no tables, not an error. The missing token reads as
  // empty text, which is how the last page is recognised, and the missing namespace does no harm.
  auto last = parseDescribeRouteTables(
      "<DescribeRouteTablesResponse><routeTableSet/></DescribeRouteTablesResponse>");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->NextToken, "");
  EXPECT_TRUE(last->RouteTables.empty());
}

TEST(EC2Wire, GatewaysAndSecurityGroups) {
  auto igws = parseDescribeInternetGateways(
      R"(<DescribeInternetGatewaysResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15"><internetGatewaySet><item>
<attachmentSet><item><state>available</state><vpcId>vpc-1</vpcId></item></attachmentSet>
<internetGatewayId>igw-1</internetGatewayId><ownerId>123456789012</ownerId><tagSet/></item></internetGatewaySet></DescribeInternetGatewaysResponse>)");
  ASSERT_TRUE(igws) << igws.error().message();
  ASSERT_EQ(igws->InternetGateways.size(), 1u);
  EXPECT_EQ(igws->InternetGateways[0].InternetGatewayId, "igw-1");
  ASSERT_EQ(igws->InternetGateways[0].Attachments.size(), 1u);
  EXPECT_EQ(igws->InternetGateways[0].Attachments[0].VpcId, "vpc-1");

  // The address item comes before the gateway's own id. It must neither count as a second gateway
  // nor get in the way of the fields that follow it.
  auto nats = parseDescribeNatGateways(
      R"(<DescribeNatGatewaysResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15"><natGatewaySet><item>
<createTime>2024-01-01T00:00:00.000Z</createTime><natGatewayAddressSet><item><allocationId>eipalloc-1</allocationId></item></natGatewayAddressSet>
<natGatewayId>nat-1</natGatewayId><state>available</state><subnetId>subnet-pub</subnetId><vpcId>vpc-1</vpcId><connectivityType>public</connectivityType><tagSet/></item></natGatewaySet></DescribeNatGatewaysResponse>)");
  ASSERT_TRUE(nats) << nats.error().message();
  ASSERT_EQ(nats->NatGateways.size(), 1u);
  EXPECT_EQ(nats->NatGateways[0].NatGatewayId, "nat-1");
  EXPECT_EQ(nats->NatGateways[0].SubnetId, "subnet-pub");
  EXPECT_EQ(nats->NatGateways[0].ConnectivityType, "public");

  // The groups sit in securityGroupInfo, without the Set ending the other lists in this test have.
  // The egress rule adds two nested items, so of four item elements just two are groups.
  auto sgs = parseDescribeSecurityGroups(
      R"(<DescribeSecurityGroupsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15"><securityGroupInfo>
<item><groupId>sg-1</groupId><ipPermissionsEgress><item><ipProtocol>-1</ipProtocol><groups/><ipRanges><item><cidrIp>0.0.0.0/0</cidrIp></item></ipRanges></item></ipPermissionsEgress>
  <vpcId>vpc-1</vpcId><ownerId>123456789012</ownerId><groupName>eks-cluster-sg-demo</groupName><groupDescription>EKS created security group</groupDescription><ipPermissions/></item>
<item><groupId>sg-2</groupId><groupName>bare</groupName></item>
</securityGroupInfo></DescribeSecurityGroupsResponse>)");
  ASSERT_TRUE(sgs) << sgs.error().message();
  ASSERT_EQ(sgs->SecurityGroups.size(), 2u);
  EXPECT_EQ(sgs->SecurityGroups[0].GroupId, "sg-1");
  // The member name differs from the element name: Description is filled from groupDescription.
  // Looking for an element called description would leave it empty.
  EXPECT_EQ(sgs->SecurityGroups[0].Description, "EKS created security group");
  EXPECT_EQ(sgs->SecurityGroups[1].Description, "");
}

// Images and snapshots name similar things differently on the wire, and the decoded types even
// this out. The checks below pin that mapping, which cannot be derived from the member names.
TEST(EC2Wire, ImagesAndSnapshots) {
  auto images = parseDescribeImages(
      R"(<DescribeImagesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15"><imagesSet><item>
<blockDeviceMapping><item><ebs><snapshotId>snap-x</snapshotId><volumeSize>15</volumeSize></ebs><deviceName>/dev/sda1</deviceName></item></blockDeviceMapping>
<description/><name>nsurge-worker-2.0</name><rootDeviceType>ebs</rootDeviceType>
<tagSet><item><key>release</key><value>2.0</value></item></tagSet>
<imageId>ami-1</imageId><imageState>available</imageState><imageOwnerId>123456789012</imageOwnerId>
<creationDate>2024-02-01T00:00:00.000Z</creationDate><isPublic>true</isPublic><architecture>x86_64</architecture><imageType>machine</imageType></item></imagesSet></DescribeImagesResponse>)");
  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->Images.size(), 1u);
  const Image& i = images->Images[0];
  EXPECT_EQ(i.ImageId, "ami-1");
  EXPECT_EQ(i.Name, "nsurge-worker-2.0");
  EXPECT_EQ(i.CreationDate, "2024-02-01T00:00:00.000Z");
  // State, OwnerId and Public come from imageState, imageOwnerId and isPublic. The snapshot answer
  // below uses status and ownerId for the corresponding members.
  EXPECT_EQ(i.State, "available");
  EXPECT_EQ(i.OwnerId, "123456789012");
  EXPECT_TRUE(i.Public);
  EXPECT_THAT(i.Tags, ElementsAre(Tag{"release", "2.0"}));

  auto snaps = parseDescribeSnapshots(
      R"(<DescribeSnapshotsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15"><snapshotSet><item>
<tagSet/><snapshotId>snap-1</snapshotId><volumeId>vol-1</volumeId><status>error</status><statusMessage>copy failed</statusMessage>
<startTime>2024-01-01T00:00:00.000Z</startTime><progress>100%</progress><ownerId>123456789012</ownerId>
<description>Q-Vex Ubuntu base</description><volumeSize>20</volumeSize><encrypted>true</encrypted></item></snapshotSet></DescribeSnapshotsResponse>)");
  ASSERT_TRUE(snaps) << snaps.error().message();
  ASSERT_EQ(snaps->Snapshots.size(), 1u);
  const Snapshot& s = snaps->Snapshots[0];
  EXPECT_EQ(s.SnapshotId, "snap-1");
  // A snapshot's State is read from status and its StateMessage from statusMessage. A snapshot in
  // the error state still decodes normally, so it is up to the caller to look at State.
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.StateMessage, "copy failed");
  EXPECT_EQ(s.Description, "Q-Vex Ubuntu base");
  EXPECT_EQ(s.VolumeSize, 20);
  EXPECT_TRUE(s.Encrypted);

  // Finding no snapshots is a success with an empty list, so callers must test the list as well as
  // the result.
  auto none = parseDescribeSnapshots(
      "<DescribeSnapshotsResponse><snapshotSet/></DescribeSnapshotsResponse>");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Snapshots.empty());
}

TEST(EC2Wire, MalformedOrForeignAnswersFail) {
  auto broken = parseDescribeVpcs("<DescribeVpcsResponse><vpcSet>");
  ASSERT_FALSE(broken);
  // Only the beginning of the message is pinned: it names the service and the operation. The
  // detail after the colon may change without breaking this test.
  EXPECT_TRUE(broken.error().message().starts_with("failed to decode EC2 DescribeVpcs answer: "))
      << broken.error().message();

  // This text is well-formed XML, so only the check of the root name can refuse it. Without that
  // check it would pass for an answer with no subnets, since absent sets read as empty.
  auto wrong = parseDescribeSubnets("<DescribeVpcsResponse/>");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(
      wrong.error().message(),
      "failed to decode EC2 DescribeSubnets answer: root element DescribeVpcsResponse instead "
      "of DescribeSubnetsResponse");
}

// IAM's shape differs from EC2's: the payload is wrapped in GetRoleResult, list elements are
// called member instead of item, and tags use Key and Value with capitals. The result still uses
// the same Tag type.
TEST(IAMWire, RoleWithEncodedTrustPolicy) {
  auto out = parseGetRole(
      R"(<GetRoleResponse xmlns="https://iam.amazonaws.com/doc/2010-05-08/"><GetRoleResult><Role>
<Path>/</Path><RoleName>prod-qvex-controller</RoleName><RoleId>AROAEXAMPLE</RoleId>
<Arn>arn:aws:iam::123456789012:role/prod-qvex-controller</Arn><CreateDate>2024-01-01T00:00:00Z</CreateDate>
<AssumeRolePolicyDocument>%7B%22Version%22%3A%222012-10-17%22%7D</AssumeRolePolicyDocument>
<MaxSessionDuration>3600</MaxSessionDuration><Tags><member><Key>owner</Key><Value>qvex</Value></member></Tags>
</Role></GetRoleResult><ResponseMetadata><RequestId>r</RequestId></ResponseMetadata></GetRoleResponse>)");
  ASSERT_TRUE(out) << out.error().message();
  // Decoding can succeed without a role being present, so the optional needs its own check before
  // it is dereferenced.
  ASSERT_TRUE(out->Role.has_value());
  EXPECT_EQ(out->Role->Arn, "arn:aws:iam::123456789012:role/prod-qvex-controller");
  EXPECT_EQ(out->Role->RoleName, "prod-qvex-controller");
  // IAM sends policy documents percent-encoded, and the decoder undoes that: %7B becomes an
  // opening brace, %22 a quote and %3A a colon. Users of this field get JSON text and must not
  // decode it a second time.
  EXPECT_EQ(out->Role->AssumeRolePolicyDocument, R"({"Version":"2012-10-17"})");
  EXPECT_EQ(out->Role->MaxSessionDuration, 3600);
  EXPECT_THAT(out->Role->Tags, ElementsAre(Tag{"owner", "qvex"}));

  // An error document has a different root and is refused, rather than being taken for an answer
  // without a role.
  auto wrong = parseGetRole("<ErrorResponse/>");
  ASSERT_FALSE(wrong);
}

TEST(IAMWire, InstanceProfileWithItsRoles) {
  auto out = parseGetInstanceProfile(
      R"(<GetInstanceProfileResponse xmlns="https://iam.amazonaws.com/doc/2010-05-08/"><GetInstanceProfileResult><InstanceProfile>
<Path>/</Path><InstanceProfileName>prod-qvex-worker</InstanceProfileName><InstanceProfileId>AIPAEXAMPLE</InstanceProfileId>
<Arn>arn:aws:iam::123456789012:instance-profile/prod-qvex-worker</Arn><CreateDate>2024-01-01T00:00:00Z</CreateDate>
<Roles><member><RoleName>prod-qvex-worker</RoleName><Arn>arn:aws:iam::123456789012:role/prod-qvex-worker</Arn></member></Roles><Tags/>
</InstanceProfile></GetInstanceProfileResult></GetInstanceProfileResponse>)");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->InstanceProfile.has_value());
  // The profile and the role inside it both have an Arn element, and the two values share their
  // final name. Comparing the full text, here and for the role below, shows that neither is read
  // in place of the other.
  EXPECT_EQ(out->InstanceProfile->Arn,
            "arn:aws:iam::123456789012:instance-profile/prod-qvex-worker");
  ASSERT_EQ(out->InstanceProfile->Roles.size(), 1u);
  EXPECT_EQ(out->InstanceProfile->Roles[0].Arn, "arn:aws:iam::123456789012:role/prod-qvex-worker");
}

// The EKS decoders take JSON that is already parsed, so invalid JSON text has to be dealt with
// before they are called. What they judge is the structure of the value.
TEST(EKSWire, ClusterWithEveryFieldReadLater) {
  auto out = parseDescribeCluster(nlohmann::json::parse(R"({"cluster": {
    "name": "demo", "arn": "arn:aws:eks:us-east-1:123456789012:cluster/demo", "createdAt": 1709660529.123,
    "version": "1.29", "platformVersion": "eks.7", "status": "ACTIVE",
    "endpoint": "https://ABC.gr7.us-east-1.eks.amazonaws.com", "roleArn": "arn:aws:iam::123456789012:role/eks",
    "certificateAuthority": {"data": "LS0tLS1CRUdJTg=="},
    "resourcesVpcConfig": {"subnetIds": ["subnet-1", "subnet-2"], "securityGroupIds": ["sg-extra"],
      "clusterSecurityGroupId": "sg-cluster", "vpcId": "vpc-1", "endpointPublicAccess": false,
      "endpointPrivateAccess": true, "publicAccessCidrs": ["0.0.0.0/0"]},
    "kubernetesNetworkConfig": {"serviceIpv4Cidr": "172.20.0.0/16"},
    "health": {"issues": [{"code": "Ec2SubnetNotFound", "message": "gone", "resourceIds": ["subnet-1", "subnet-2"]}]},
    "accessConfig": {"authenticationMode": "API_AND_CONFIG_MAP", "bootstrapClusterCreatorAdminPermissions": true},
    "tags": {"team": "infra"}}})"));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->Cluster.has_value());
  const Cluster& c = *out->Cluster;
  EXPECT_EQ(c.Name, "demo");
  EXPECT_EQ(c.Version, "1.29");
  EXPECT_EQ(c.Status, "ACTIVE");
  EXPECT_EQ(c.Endpoint, "https://ABC.gr7.us-east-1.eks.amazonaws.com");
  EXPECT_EQ(c.RoleArn, "arn:aws:iam::123456789012:role/eks");
  ASSERT_TRUE(c.CertificateAuthority.has_value());
  // The certificate data is passed on exactly as sent. Whoever uses Data has to do any decoding it
  // needs.
  EXPECT_EQ(c.CertificateAuthority->Data, "LS0tLS1CRUdJTg==");
  ASSERT_TRUE(c.ResourcesVpcConfig.has_value());
  const VpcConfigResponse& v = *c.ResourcesVpcConfig;
  EXPECT_EQ(v.VpcId, "vpc-1");
  EXPECT_THAT(v.SubnetIds, ElementsAre("subnet-1", "subnet-2"));
  // The cluster security group is kept apart and is not added to this list. Code that needs the
  // full set of groups must combine both members.
  EXPECT_THAT(v.SecurityGroupIds, ElementsAre("sg-extra"));
  EXPECT_EQ(v.ClusterSecurityGroupId, "sg-cluster");
  // The two access flags have opposite values, so swapping them would fail the test.
  EXPECT_FALSE(v.EndpointPublicAccess);
  EXPECT_TRUE(v.EndpointPrivateAccess);
  EXPECT_THAT(v.PublicAccessCidrs, ElementsAre("0.0.0.0/0"));
  // Health and AccessConfig are plain members, unlike CertificateAuthority and ResourcesVpcConfig,
  // which are optionals. They can be read without a presence check and are simply empty when not
  // sent.
  ASSERT_EQ(c.Health.Issues.size(), 1u);
  EXPECT_EQ(c.Health.Issues[0].Code, "Ec2SubnetNotFound");
  EXPECT_THAT(c.Health.Issues[0].ResourceIds, ElementsAre("subnet-1", "subnet-2"));
  EXPECT_EQ(c.AccessConfig.AuthenticationMode, "API_AND_CONFIG_MAP");
  EXPECT_EQ(c.Tags.at("team"), "infra");
}

// A JSON null is treated like a missing key: the null endpoint becomes empty text and the null
// health has no issues. For the parts held as optionals, absence stays visible as an empty
// optional.
TEST(EKSWire, ClusterBeingCreatedLacksOptionalParts) {
  auto out = parseDescribeCluster(nlohmann::json::parse(
      R"({"cluster": {"name": "new", "status": "CREATING", "endpoint": null, "health": null}})"));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->Cluster.has_value());
  EXPECT_EQ(out->Cluster->Endpoint, "");
  EXPECT_FALSE(out->Cluster->CertificateAuthority.has_value());
  EXPECT_FALSE(out->Cluster->ResourcesVpcConfig.has_value());
  EXPECT_TRUE(out->Cluster->Health.Issues.empty());
  EXPECT_EQ(out->Cluster->AccessConfig.AuthenticationMode, "");

  // The outermost value has to be an object, so an array is an error. An empty object is accepted
  // but yields no cluster, which means that callers have two things to check: the result and then
  // Cluster.
  EXPECT_FALSE(parseDescribeCluster(nlohmann::json::array()));
  auto empty = parseDescribeCluster(nlohmann::json::object());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Cluster.has_value());
}

TEST(EKSWire, NodegroupsListAndDescription) {
  auto list = parseListNodegroups(
      nlohmann::json::parse(R"({"nodegroups": ["b", "a"], "nextToken": "t2"})"));
  ASSERT_TRUE(list);
  // The names come back in the order sent, b before a, and are not sorted.
  EXPECT_THAT(list->Nodegroups, ElementsAre("b", "a"));
  EXPECT_EQ(list->NextToken, "t2");

  auto out = parseDescribeNodegroup(nlohmann::json::parse(R"({"nodegroup": {
    "nodegroupName": "system", "clusterName": "demo", "version": "1.29", "releaseVersion": "1.29.0-20240307",
    "status": "DEGRADED", "capacityType": "ON_DEMAND", "scalingConfig": {"minSize": 1, "maxSize": 3, "desiredSize": 2},
    "instanceTypes": ["t3.medium"], "subnets": ["subnet-1"], "amiType": "AL2_x86_64",
    "nodeRole": "arn:aws:iam::123456789012:role/node", "labels": {"tier": "system"},
    "health": {"issues": [{"code": "AsgInstanceLaunchFailures", "message": "no capacity", "resourceIds": ["eks-asg"]}]},
    "tags": {}}})"));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->Nodegroup.has_value());
  const Nodegroup& n = *out->Nodegroup;
  EXPECT_EQ(n.NodegroupName, "system");
  EXPECT_EQ(n.ReleaseVersion, "1.29.0-20240307");
  EXPECT_EQ(n.Status, "DEGRADED");
  EXPECT_EQ(n.NodeRole, "arn:aws:iam::123456789012:role/node");
  // The minimum, maximum and desired sizes are 1, 3 and 2. As they all differ, taking the wrong
  // one would show.
  EXPECT_EQ(n.ScalingConfig.DesiredSize, 2);
  EXPECT_EQ(n.Labels.at("tier"), "system");
  ASSERT_EQ(n.Health.Issues.size(), 1u);
  EXPECT_EQ(n.Health.Issues[0].Message, "no capacity");
}

TEST(EKSWire, AccessEntriesAndTheirPolicies) {
  auto out = parseAccessEntry(nlohmann::json::parse(R"({"accessEntry": {
    "clusterName": "demo", "principalArn": "arn:aws:iam::123456789012:role/demo-qvex-controller",
    "kubernetesGroups": ["viewers"], "accessEntryArn": "arn:aws:eks:us-east-1:123456789012:access-entry/demo/role/123456789012/demo-qvex-controller/a1b2",
    "createdAt": 1709660529.25, "modifiedAt": 1709660600, "tags": {"qvex-setup:cluster": "demo"},
    "username": "admin", "type": "STANDARD"}})"));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->AccessEntry.has_value());
  const AccessEntry& e = *out->AccessEntry;
  EXPECT_EQ(e.ClusterName, "demo");
  EXPECT_EQ(e.PrincipalArn, "arn:aws:iam::123456789012:role/demo-qvex-controller");
  EXPECT_THAT(e.KubernetesGroups, ElementsAre("viewers"));
  EXPECT_THAT(e.AccessEntryArn, ::testing::StartsWith("arn:aws:eks:us-east-1:"));
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  ASSERT_TRUE(e.CreatedAt.has_value());
  // The fraction of the time stamp must survive: 1709660529.25 seconds is 1709660529250
  // milliseconds. The cast cuts off instead of rounding, so a time even slightly too early would
  // give a number ending in 249.
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(e.CreatedAt->time_since_epoch()).count(),
            1709660529250);
  ASSERT_TRUE(e.ModifiedAt.has_value());
  // This time stamp is sent as a whole number, without a fraction, and must be accepted just like
  // the fractional one.
  EXPECT_EQ(*e.ModifiedAt, system_clock::time_point(std::chrono::seconds(1709660600)));
  EXPECT_EQ(e.Tags.at("qvex-setup:cluster"), "demo");
  EXPECT_EQ(e.Username, "admin");
  EXPECT_EQ(e.Type, "STANDARD");

  // Time stamps that are not numbers read as absent, never as the epoch.
  auto odd = parseAccessEntry(nlohmann::json::parse(
      R"({"accessEntry": {"principalArn": "p", "createdAt": "2024-03-05T17:42:09Z"}})"));
  ASSERT_TRUE(odd && odd->AccessEntry);
  // A time stamp of the wrong type does not make the whole entry fail; only that member is left
  // empty. ModifiedAt, which was not sent at all, ends up the same.
  EXPECT_FALSE(odd->AccessEntry->CreatedAt.has_value());
  EXPECT_FALSE(odd->AccessEntry->ModifiedAt.has_value());
  EXPECT_FALSE(parseAccessEntry(nlohmann::json::array()));

  auto list = parseListAccessEntries(
      nlohmann::json::parse(R"({"accessEntries": ["arn:b", "arn:a"], "nextToken": "t2"})"));
  ASSERT_TRUE(list);
  EXPECT_THAT(list->AccessEntries, ElementsAre("arn:b", "arn:a"));
  EXPECT_EQ(list->NextToken, "t2");

  auto policies = parseListAssociatedAccessPolicies(nlohmann::json::parse(R"({
    "clusterName": "demo", "principalArn": "arn:r", "associatedAccessPolicies": [
      {"policyArn": "arn:aws:eks::aws:cluster-access-policy/AmazonEKSViewPolicy",
       "accessScope": {"type": "namespace", "namespaces": ["a", "b"]}, "associatedAt": 1709660529},
      {"policyArn": "arn:aws:eks::aws:cluster-access-policy/AmazonEKSClusterAdminPolicy",
       "accessScope": {"type": "cluster", "namespaces": []}}]})"));
  ASSERT_TRUE(policies) << policies.error().message();
  EXPECT_EQ(policies->PrincipalArn, "arn:r");
  // This answer has no nextToken, so the token reads as empty text, just as in the other paged
  // lists.
  EXPECT_EQ(policies->NextToken, "");
  ASSERT_EQ(policies->AssociatedAccessPolicies.size(), 2u);
  EXPECT_EQ(policies->AssociatedAccessPolicies[0].AccessScope.Type, "namespace");
  EXPECT_THAT(policies->AssociatedAccessPolicies[0].AccessScope.Namespaces, ElementsAre("a", "b"));
  EXPECT_TRUE(policies->AssociatedAccessPolicies[0].AssociatedAt.has_value());
  EXPECT_EQ(policies->AssociatedAccessPolicies[1].AccessScope.Type, "cluster");

  // Associating a policy answers with a single object under associatedAccessPolicy, not with a
  // list. Its scope has no namespaces key here, and that must not be an error.
  auto associated = parseAssociateAccessPolicy(nlohmann::json::parse(R"({
    "clusterName": "demo", "principalArn": "arn:r",
    "associatedAccessPolicy": {"policyArn": "arn:p", "accessScope": {"type": "cluster"}}})"));
  ASSERT_TRUE(associated && associated->AssociatedAccessPolicy);
  EXPECT_EQ(associated->AssociatedAccessPolicy->PolicyArn, "arn:p");
}

TEST(EKSWire, CreateAccessEntryBodyLeavesOutWhatIsEmpty) {
  // The body is compared as text, so key order counts. The keys stand in alphabetical order, as
  // nlohmann::json keeps them by default, whatever order the members are set in. No groups were
  // given, and kubernetesGroups is missing instead of being an empty array.
  EXPECT_EQ(createAccessEntryBody({.PrincipalArn = "arn:r",
                                   .Tags = {{"qvex-setup:cluster", "demo"}},
                                   .Username = "admin",
                                   .Type = "STANDARD"})
                .dump(),
            R"({"principalArn":"arn:r","tags":{"qvex-setup:cluster":"demo"},"type":"STANDARD",)"
            R"("username":"admin"})");
  // With only an ARN and one group set, tags, type and username must vanish from the body. Sending
  // them as empty values would be a different request from leaving them out.
  EXPECT_EQ(createAccessEntryBody({.PrincipalArn = "arn:n", .KubernetesGroups = {"g"}}).dump(),
            R"({"kubernetesGroups":["g"],"principalArn":"arn:n"})");
}

}  // namespace
}  // namespace qvex::aws
