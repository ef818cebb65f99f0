// The cluster, network, image, snapshot and IAM lookups against moto seeded with a VPC of public
// and private subnets, gateways, security groups, an EKS cluster with node groups, product images,
// snapshots and the N-Surge IAM objects (tests/aws/data/moto_scenario.json).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "aws/eks_inventory.h"
#include "aws/protocol.h"
#include "aws/qvex_resources.h"
#include "aws/session.h"
#include "aws_test_env.h"
#include "moto_fixture.h"
#include "product/resources.h"

namespace qvex::aws {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The moto process is shared by the whole suite, while environment, home directory and session are
// made anew for each test. The lookups only read, so tests in one process do not disturb each
// other's data.
class MotoTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The pointer is static because no fixture object
  // exists yet at that time.
  static void SetUpTestSuite() { moto = new testing::MotoProcess(); }
  static void TearDownTestSuite() {
    delete moto;
    moto = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a moto that did not start
    // gives one clear failure. The environment has to be set before init, which builds the session
    // from it.
    ASSERT_TRUE(moto->ok());
    moto->useIn(env, home.path());
    init(id("snap-ubuntu"), id("snap-k8s"));
  }

  // (Re)builds the session with the manifest naming these snapshots for the region.
  void init(const std::string& ubuntuSnapshot, const std::string& k8sSnapshot) {
    // A test may call this again halfway through to swap the snapshots. The old session is
    // replaced, so anything taken from it before has to be read again.
    RegionSnapshotIDs snapshots;
    snapshots.Ubuntu = {{moto->region, ubuntuSnapshot}};
    snapshots.K8s = {{moto->region, k8sSnapshot}};
    auto r = InitClient(moto->region, "", snapshots, {}, {}, true, base::Logger());
    ASSERT_TRUE(r) << r.error().message();
    session = std::move(*r);
  }

  // The snapshots of the session's check, as the command looks them up.
  NamedByKind sessionSnapshots() const {
    // Reads the current session on each call, so it must be called after the init whose snapshots
    // are wanted.
    return {{product::kUbuntuSnapshot, session.UbuntuSnapshotID},
            {product::kK8sSnapshot, session.K8sSnapshotID}};
  }

  // Translates a name used in the scenario, such as "public-a" or "vpc:dhcp", into the ID of the
  // running moto, so tests need not know generated IDs.
  static std::string id(const std::string& ref) { return moto->id(ref); }

  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After
  // a failure it hands back an empty Cluster, without a VPC configuration, and the caller's
  // network lookup then fails as well.
  Cluster demoCluster() {
    auto inv = DescribeEKSCluster(base::Context::background(), session, "demo");
    EXPECT_TRUE(inv) << inv.error().message();
    return inv ? inv->cluster : Cluster{};
  }

  static testing::MotoProcess* moto;
  testing::CleanAWSEnv env;
  testing::TempDir home;
  Client session;
  base::Context ctx = base::Context::background();
};

testing::MotoProcess* MotoTest::moto = nullptr;

// Every test here starts its own moto (about 15 s), so each covers one operation group whole.

TEST_F(MotoTest, ClusterInventoryAndExistence) {
  auto inv = DescribeEKSCluster(ctx, session, "demo");
  ASSERT_TRUE(inv) << inv.error().message();
  const Cluster& c = inv->cluster;
  EXPECT_EQ(c.Name, "demo");
  EXPECT_EQ(c.Version, "1.29");
  EXPECT_EQ(c.Status, "ACTIVE");
  EXPECT_THAT(c.Endpoint, StartsWith("https://"));
  ASSERT_TRUE(c.CertificateAuthority.has_value());
  EXPECT_FALSE(c.CertificateAuthority->Data.empty());
  EXPECT_EQ(c.AccessConfig.AuthenticationMode, "API_AND_CONFIG_MAP");
  ASSERT_EQ(c.Health.Issues.size(), 1u);
  EXPECT_EQ(c.Health.Issues[0].Code, "Ec2SubnetNotFound");
  EXPECT_THAT(c.Health.Issues[0].ResourceIds, ElementsAre("subnet-1", "subnet-2"));
  ASSERT_TRUE(c.ResourcesVpcConfig.has_value());
  const VpcConfigResponse& v = *c.ResourcesVpcConfig;
  EXPECT_EQ(v.VpcId, id("vpc"));
  // ElementsAre holds the subnets to the order of the cluster description, unlike the node groups
  // below, whose order is left open.
  EXPECT_THAT(v.SubnetIds, ElementsAre(id("public-a"), id("public-b"), id("private-a"),
                                       id("private-b"), id("isolated")));
  EXPECT_THAT(v.SecurityGroupIds, ElementsAre(id("sg-extra")));
  EXPECT_EQ(v.ClusterSecurityGroupId, id("sg-cluster"));
  EXPECT_TRUE(v.EndpointPublicAccess);
  EXPECT_THAT(v.PublicAccessCidrs, ElementsAre("203.0.113.0/24", "198.51.100.7/32"));

  std::vector<std::string> names;
  for (const Nodegroup& n : inv->nodegroups) names.push_back(n.NodegroupName);
  EXPECT_THAT(names, UnorderedElementsAre("system", "apps"));
  for (const Nodegroup& n : inv->nodegroups) {
    EXPECT_EQ(n.Status, "ACTIVE");
    // Both groups share one role, so the check needs no distinction by name. The release version
    // is checked for "system" alone.
    EXPECT_EQ(n.NodeRole, id("role:demo-eks-node-role"));
    if (n.NodegroupName == "system") {
      EXPECT_EQ(n.ReleaseVersion, "1.29.0-20240307");
    }
  }

  // For the inventory a missing cluster is an error, and its code stays readable beneath the added
  // text. IsClusterExist below turns the same situation into a plain false.
  auto missing = DescribeEKSCluster(ctx, session, "nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("failed to describe EKS cluster \"nope\": "));
  EXPECT_THAT(missing.error().message(), HasSubstr("No cluster found for name: nope."));
  EXPECT_TRUE(isErrorCode(missing.error(), "ResourceNotFoundException"));

  auto yes = IsClusterExist(ctx, session, "demo");
  ASSERT_TRUE(yes) << yes.error().message();
  EXPECT_TRUE(*yes);
  auto no = IsClusterExist(ctx, session, "nope");
  ASSERT_TRUE(no) << no.error().message();
  EXPECT_FALSE(*no);
}

TEST_F(MotoTest, NetworkInventoryAndRouteTables) {
  // Starts from the description moto returns, so the VPC, subnet and group IDs used here have
  // passed through the cluster lookup first.
  auto net = DescribeEKSNetwork(ctx, session, demoCluster());
  ASSERT_TRUE(net) << net.error().message();

  ASSERT_EQ(net->vpcs.size(), 1u);
  EXPECT_EQ(net->vpcs[0].VpcId, id("vpc"));
  EXPECT_EQ(net->vpcs[0].CidrBlock, "10.20.0.0/16");
  ASSERT_EQ(net->dhcpOpts.size(), 1u);
  EXPECT_EQ(net->dhcpOpts[0].DhcpOptionsId, id("vpc:dhcp"));

  std::vector<std::string> subnetIDs;
  for (const Subnet& s : net->subnets) subnetIDs.push_back(s.SubnetId);
  EXPECT_THAT(subnetIDs, UnorderedElementsAre(id("public-a"), id("public-b"), id("private-a"),
                                              id("private-b"), id("isolated")));
  for (const Subnet& s : net->subnets) {
    if (s.SubnetId == id("public-a")) {
      EXPECT_TRUE(s.MapPublicIpOnLaunch);
      EXPECT_EQ(s.AvailabilityZone, "us-east-1a");
      EXPECT_THAT(s.Tags, ElementsAre(Tag{"Name", "demo-public-a"}));
    }
    if (s.SubnetId == id("private-a")) {
      EXPECT_FALSE(s.MapPublicIpOnLaunch);
    }
  }

  // One answer per route naming a gateway: private-a has two routes through nat-a.
  auto gatewayIDs = [](const auto& answers, auto idOf) {
    // The answers are a list with one entry per gateway lookup, each with its own list of
    // gateways. Both levels are flattened in order and repeats are kept. idOf lets the same code
    // serve internet and NAT gateways.
    std::vector<std::string> out;
    for (const auto& answer : answers) {
      for (const auto& gw : answer) out.push_back(idOf(gw));
    }
    return out;
  };
  auto igwID = [](const InternetGateway& g) { return g.InternetGatewayId; };
  auto natID = [](const NatGateway& g) { return g.NatGatewayId; };
  // Only subnets with a gateway of that kind get a key. Of the five, the two public ones appear
  // here and the two private ones in the NAT map.
  ASSERT_EQ(net->subnetIGWs.size(), 2u);
  EXPECT_THAT(gatewayIDs(net->subnetIGWs.at(id("public-a")), igwID), ElementsAre(id("igw")));
  EXPECT_THAT(gatewayIDs(net->subnetIGWs.at(id("public-b")), igwID), ElementsAre(id("igw")));
  ASSERT_EQ(net->subnetNATs.size(), 2u);
  EXPECT_THAT(gatewayIDs(net->subnetNATs.at(id("private-a")), natID),
              ElementsAre(id("nat-a"), id("nat-a")));
  EXPECT_THAT(gatewayIDs(net->subnetNATs.at(id("private-b")), natID), ElementsAre(id("nat-b")));
  // The isolated subnet lives on the main route table only.
  EXPECT_FALSE(net->subnetIGWs.contains(id("isolated")));
  EXPECT_FALSE(net->subnetNATs.contains(id("isolated")));

  std::vector<std::string> groups;
  for (const SecurityGroup& g : net->secgroups) groups.push_back(g.GroupId + " " + g.Description);
  EXPECT_THAT(groups, UnorderedElementsAre(id("sg-extra") + " Additional cluster access",
                                           id("sg-cluster") + " EKS created security group"));

  auto page = DescribeRouteTables(ctx, session, {id("vpc")}, std::nullopt);
  ASSERT_TRUE(page) << page.error().message();
  // The whole answer fits on one page, so the token must be empty, which callers take as the end.
  EXPECT_EQ(page->NextToken, "");
  std::vector<std::string> tables;
  for (const RouteTable& t : page->RouteTables) tables.push_back(t.RouteTableId);
  EXPECT_THAT(tables, UnorderedElementsAre(id("vpc:main"), id("rt-public"), id("rt-private-a"),
                                           id("rt-private-b")));
  for (const RouteTable& t : page->RouteTables) {
    if (t.RouteTableId != id("rt-public")) continue;
    std::vector<std::string> associated;
    for (const auto& a : t.Associations) associated.push_back(a.SubnetId);
    EXPECT_THAT(associated, UnorderedElementsAre(id("public-a"), id("public-b")));
    ASSERT_EQ(t.Routes.size(), 2u);
    // Index 1 is the route after the VPC's own local route, which names no internet gateway.
    EXPECT_EQ(t.Routes[1].GatewayId, id("igw"));
  }

  // Fetched once and then copied for each case, which saves a cluster lookup per case.
  const Cluster demo = demoCluster();
  struct Case {
    std::string name;
    std::function<void(Cluster&)> change;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"unknown VPC", [](Cluster& c) { c.ResourcesVpcConfig->VpcId = "vpc-0000000000000dead"; },
       "failed to describe VPCs with ID \"vpc-0000000000000dead\": "},
      {"unknown subnet",
       [&](Cluster& c) {
         // One known and one unknown subnet: a single bad ID fails the whole step, and the message
         // lists both in the order given.
         c.ResourcesVpcConfig->SubnetIds = {id("public-a"), "subnet-0dead"};
       },
       "failed to describe subnets with IDs [" + id("public-a") + " subnet-0dead]: "},
      // Without a cluster security group the list still ends with its (empty) ID.
      {"no cluster security group",
       [](Cluster& c) { c.ResourcesVpcConfig->ClusterSecurityGroupId.clear(); },
       "failed to describe security groups with IDs [" + id("sg-extra") + " ]: "},
      {"no VPC configuration", [](Cluster& c) { c.ResourcesVpcConfig.reset(); },
       "failed to describe the network of EKS cluster \"demo\": the cluster description holds no "
       "VPC configuration"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy each time, so the change of one case does not carry over into the next.
    Cluster c = demo;
    tc.change(c);
    auto net = DescribeEKSNetwork(ctx, session, c);
    ASSERT_FALSE(net);
    EXPECT_THAT(net.error().message(), StartsWith(tc.wantPrefix));
  }
}

// Newest first, like the command's comparison.
int newestFirst(const Image& x, const Image& y) { return y.CreationDate < x.CreationDate ? -1 : 1; }

TEST_F(MotoTest, ImagesAndSnapshots) {
  auto images =
      DescribeSortedQVEXImages(ctx, session, product::qvexImageNamePatterns(), newestFirst);
  ASSERT_TRUE(images) << images.error().message();
  // Keeps the order of the result, which the checks below compare exactly. at() throws if a kind
  // is missing.
  auto idsOf = [&](const char* key) {
    std::vector<std::string> out;
    for (const Image& i : images->at(key).Images) out.push_back(i.ImageId);
    return out;
  };
  ASSERT_EQ(images->size(), 3u);
  EXPECT_THAT(idsOf(product::kMgmtServerImages),
              ElementsAre(id("mgmt-new"), id("mgmt-mid"), id("mgmt-old")));
  // Both name patterns count; the image still pending does not.
  EXPECT_THAT(idsOf(product::kControllerImages), ElementsAre(id("ctrl-b"), id("ctrl-a")));
  EXPECT_THAT(idsOf(product::kWorkerImages), ElementsAre(id("worker")));
  // The text is compared only up to the dot, so the test does not depend on the fraction of a
  // second.
  EXPECT_THAT(images->at(product::kMgmtServerImages).Images[0].CreationDate,
              StartsWith("2024-03-05T17:42:09."));

  // The Kubernetes snapshot still pending comes back as an empty list.
  init(id("snap-ubuntu"), id("snap-pending"));
  auto snaps = DescribeSortedQVEXSnapshots(ctx, session, sessionSnapshots());
  ASSERT_TRUE(snaps) << snaps.error().message();
  // Both kinds must have a key even though one of them has no completed snapshot.
  ASSERT_EQ(snaps->size(), 2u);
  ASSERT_EQ(snaps->at(product::kUbuntuSnapshot).Snapshots.size(), 1u);
  const Snapshot& u = snaps->at(product::kUbuntuSnapshot).Snapshots[0];
  EXPECT_EQ(u.SnapshotId, id("snap-ubuntu"));
  EXPECT_EQ(u.Description, "Q-Vex Ubuntu base");
  EXPECT_EQ(u.State, "completed");
  EXPECT_EQ(u.VolumeSize, 20);
  EXPECT_THAT(snaps->at(product::kK8sSnapshot).Snapshots, IsEmpty());

  // Neither ID exists in moto, so both lookups fail, in contrast to the pending snapshot above,
  // which merely gives an empty list.
  init("snap-00000000000000bad", "snap-00000000000000ugh");
  auto failed = DescribeSortedQVEXSnapshots(ctx, session, sessionSnapshots());
  ASSERT_FALSE(failed);
  // One line per failed lookup; the lookups run at once, so their order is not fixed.
  const std::string& msg = failed.error().message();
  // One line break means two lines, one for each of the two snapshots.
  ASSERT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
  EXPECT_THAT(msg, HasSubstr("InvalidSnapshot.NotFound"));
  EXPECT_EQ(failed.error().wrapped().size(), 2u);
}

TEST_F(MotoTest, NSurgeIAMKeysOnlyWhatExists) {
  struct Case {
    std::string cluster;
    std::vector<std::string> roles, profiles;
  };
  // The clusters cover both kinds of object present, only one role, only profiles, and nothing at
  // all. In each case the lookup succeeds, and what is missing simply has no key.
  const std::vector<Case> cases = {
      {"demo", {"controller", "worker"}, {"controller", "worker"}},
      {"half", {"controller"}, {}},
      {"profiles", {}, {"controller", "worker"}},
      {"nobody", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    auto iam = GetNSurgeIAM(ctx, session, c.cluster, product::nsurgeIAMNames(c.cluster));
    ASSERT_TRUE(iam) << iam.error().message();
    std::vector<std::string> roles, profiles;
    for (const auto& [kind, out] : iam->roles) {
      roles.push_back(kind);
      ASSERT_TRUE(out.Role.has_value());
      // The name is built from cluster and kind: "demo" and "controller" give
      // "demo-qvex-controller". A role filed under the wrong kind would therefore show up here.
      EXPECT_EQ(out.Role->Arn, "arn:aws:iam::123456789012:role/" + c.cluster + "-qvex-" + kind);
    }
    for (const auto& [kind, out] : iam->instanceProfiles) {
      profiles.push_back(kind);
      ASSERT_TRUE(out.InstanceProfile.has_value());
      EXPECT_EQ(out.InstanceProfile->Arn,
                "arn:aws:iam::123456789012:instance-profile/" + c.cluster + "-qvex-" + kind);
    }
    // The vectors are compared whole and in order, so an extra kind fails as much as a missing
    // one, and "controller" has to come before "worker".
    EXPECT_EQ(roles, c.roles);
    EXPECT_EQ(profiles, c.profiles);
  }
}

}  // namespace
}  // namespace qvex::aws
