#include "aws/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "aws_test_env.h"

namespace qvex::aws {
namespace {

class InitClientTest : public ::testing::Test {
 protected:
  InitClientTest() {
    env.set("HOME", home.path());
    manifest.Snapshots.Ubuntu = {{"us-east-1", "snap-0123456789abcdef0"},
                                 {"eu-west-1", "snap-0fedcba9876543210"}};
    manifest.Snapshots.K8s = {{"us-east-1", "snap-00000000000000001"}};
    ResetClientForTesting();
  }
  ~InitClientTest() override { ResetClientForTesting(); }

  base::Result<void> init(const std::string& region, bool check, const std::string& profile = "") {
    return InitClient(region, profile, manifest, {}, {}, check, base::Logger());
  }

  testing::CleanAWSEnv env;
  testing::TempDir home;
  qvex::Manifest manifest;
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
    EXPECT_EQ(GetClient(), nullptr);
  }
}

TEST_F(InitClientTest, CheckedRegionGetsItsSnapshotIDsAndEndpoints) {
  base::Logger logger;
  ASSERT_TRUE(InitClient("us-east-1", "", manifest, {}, {}, true, logger));
  const Client* c = GetClient();
  ASSERT_NE(c, nullptr);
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
    ResetClientForTesting();
    auto r = init(c.region, c.check);
    ASSERT_TRUE(r) << r.error().message();
    const Client* client = GetClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Region, c.region);
    EXPECT_EQ(client->UbuntuSnapshotID, "");
    EXPECT_EQ(client->K8sSnapshotID, "");
  }
  // Without a region (the last case) the endpoints cannot be resolved: that waits for the first
  // call instead of failing commands that make none.
  ASSERT_FALSE(GetClient()->EKS.Endpoint);
  EXPECT_EQ(GetClient()->EKS.Endpoint.error().message(),
            "an AWS region is required, but was not found");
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
  EXPECT_EQ(GetClient(), nullptr);
}

TEST_F(InitClientTest, FirstSuccessFixesTheClient) {
  ASSERT_FALSE(init("ap-east-1", true));  // a failure fixes nothing
  ASSERT_TRUE(init("us-east-1", false));
  const Client* first = GetClient();
  ASSERT_NE(first, nullptr);
  // A later call keeps the first client, even with settings that would fail on their own.
  EXPECT_TRUE(init("ap-east-1", true));
  EXPECT_TRUE(init("eu-west-1", false, "nope"));
  EXPECT_EQ(GetClient(), first);
  EXPECT_EQ(GetClient()->Region, "us-east-1");
}

TEST_F(InitClientTest, ConcurrentCallsBuildOneClient) {
  std::vector<const Client*> seen(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        if (init(i % 2 ? "us-east-1" : "eu-west-1", false)) seen[i] = GetClient();
      });
    }
  }
  ASSERT_NE(GetClient(), nullptr);
  for (const Client* c : seen) EXPECT_EQ(c, GetClient());
}

}  // namespace
}  // namespace qvex::aws
