#include "aws/session.h"

#include <gtest/gtest.h>

#include "aws_test_env.h"

namespace qvex::aws {
namespace {

class InitClientTest : public ::testing::Test {
 protected:
  InitClientTest() {
    env.set("HOME", home.path());
    snapshots.Ubuntu = {{"us-east-1", "snap-0123456789abcdef0"},
                        {"eu-west-1", "snap-0fedcba9876543210"}};
    snapshots.K8s = {{"us-east-1", "snap-00000000000000001"}};
  }

  base::Result<Client> init(const std::string& region, bool check,
                            const std::string& profile = "") {
    return InitClient(region, profile, snapshots, {}, {}, check, base::Logger());
  }

  testing::CleanAWSEnv env;
  testing::TempDir home;
  RegionSnapshotIDs snapshots;
};

TEST_F(InitClientTest, SnapshotCheckFailuresStopTheSession) {
  struct Case {
    std::string region, awsRegion, want;
  };
  const std::vector<Case> cases = {
      {"ap-east-1", "",
       "failed to look up snapshot IDs: failed to find Ubuntu snapshots in region \"ap-east-1\""},
      {"eu-west-1", "",
       "failed to look up snapshot IDs: failed to find K8s snapshots in region \"eu-west-1\""},
      // The resolved region is checked, wherever it came from.
      {"", "ap-east-1",
       "failed to look up snapshot IDs: failed to find Ubuntu snapshots in region \"ap-east-1\""},
      {"US-EAST-1", "",
       "failed to look up snapshot IDs: failed to find Ubuntu snapshots in region \"US-EAST-1\""},
      {"odd\"region", "",
       "failed to look up snapshot IDs: failed to find Ubuntu snapshots in region "
       "\"odd\\\"region\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region + "/" + c.awsRegion);
    env.set("AWS_REGION", c.awsRegion);
    auto r = init(c.region, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(InitClientTest, CheckedRegionGetsItsSnapshotIDsAndEndpoints) {
  auto c = init("us-east-1", true);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Region, "us-east-1");
  EXPECT_EQ(c->UbuntuSnapshotID, "snap-0123456789abcdef0");
  EXPECT_EQ(c->K8sSnapshotID, "snap-00000000000000001");
  EXPECT_EQ(c->Config.Profile, "default");
  ASSERT_TRUE(c->EC2.Endpoint);
  EXPECT_EQ(c->EC2.Endpoint->URL, "https://ec2.us-east-1.amazonaws.com");
  ASSERT_TRUE(c->IAM.Endpoint);
  EXPECT_EQ(c->IAM.Endpoint->URL, "https://iam.amazonaws.com");
  EXPECT_EQ(c->STS.Service, Service::STS);
}

TEST_F(InitClientTest, WithoutCheckOrRegionTheSnapshotIDsStayEmpty) {
  struct Case {
    std::string region;
    bool check;
  };
  // An unlisted region with the check off; no region from anywhere, even with the check on.
  for (const Case& c : {Case{"ap-east-1", false}, Case{"", true}}) {
    SCOPED_TRACE(c.region);
    auto client = init(c.region, c.check);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(client->Region, c.region);
    EXPECT_EQ(client->UbuntuSnapshotID, "");
    EXPECT_EQ(client->K8sSnapshotID, "");
    if (c.region.empty()) {
      // Without a region the endpoints cannot be resolved: that waits for the first call instead
      // of failing commands that make none.
      ASSERT_FALSE(client->EKS.Endpoint);
      EXPECT_EQ(client->EKS.Endpoint.error().message(),
                "an AWS region is required, but was not found");
    }
  }
}

TEST_F(InitClientTest, ConfigurationFailuresAreWrapped) {
  auto missing = init("us-east-1", true, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to load AWS configs: failed to load default AWS config: failed to get shared "
            "config profile, nope");
  EXPECT_NE(base::errors::as<SharedConfigProfileNotExist>(missing.error()), nullptr);

  std::string config = home.write(".aws/config", "[default]\nregion\n");
  auto malformed = init("", false);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(),
            "failed to load AWS configs: failed to load default AWS config: "
            "failed to load shared config file, " +
                config + ", line 2: expected a [section] header, \"key = value\" or a comment");
}

TEST_F(InitClientTest, ServicesShareOneConnectionPoolAndOneCredentialCache) {
  auto c = init("us-east-1", false);
  ASSERT_TRUE(c) << c.error().message();
  for (const ServiceClient* s : {&c->EKS, &c->IAM, &c->STS}) {
    EXPECT_EQ(s->HTTP, c->EC2.HTTP);
    EXPECT_EQ(s->Credentials, c->EC2.Credentials);
  }
  // Two sessions are two values: nothing of one leaks into the other.
  auto other = init("eu-west-1", false);
  ASSERT_TRUE(other);
  EXPECT_NE(other->EC2.HTTP, c->EC2.HTTP);
  EXPECT_EQ(c->Region, "us-east-1");
}

}  // namespace
}  // namespace qvex::aws
