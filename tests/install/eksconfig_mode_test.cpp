// Which mechanism eksconfig lets the N-Surge roles in by: the cluster's authentication mode as
// the start-up's DescribeCluster answered it, or as EKS answers now when the start-up did not ask.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <string>

#include "aws/aws_test_env.h"
#include "aws/fake_server.h"
#include "aws/session.h"
#include "install/eksconfig.h"

namespace qvex::install {
namespace {

class EKSConfigMode : public ::testing::Test {
 protected:
  EKSConfigMode() {
    env.set("HOME", home.path());
    env.set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    env.set("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    env.set("AWS_ENDPOINT_URL", eks.url());
    auto made = aws::InitClient("us-east-1", "", {}, {}, {}, false, base::Logger());
    EXPECT_TRUE(made) << made.error().message();
    if (made) session = std::move(*made);
  }

  std::string mode(const aws::ClusterAnswer* answer) {
    const ClusterAccess cluster{.clusterName = name,
                                .paths = paths,
                                .aws = session,
                                .terraform = terraform,
                                .kube = kube,
                                .kubeconfig = none,
                                .httpTimeout = std::chrono::seconds(10),
                                .logger = logger,
                                .clusterAnswer = answer};
    return authenticationMode(base::Context::background(), cluster);
  }

  static aws::ClusterAnswer withMode(const std::string& mode) {
    aws::Cluster c;
    c.Name = "demo";
    c.AccessConfig.AuthenticationMode = mode;
    return aws::DescribeClusterOutput{c};
  }

  aws::testing::CleanAWSEnv env;
  ::qvex::testing::TempDir home;
  aws::testing::FakeServer eks{[](const httplib::Request&, httplib::Response& res, int) {
    res.set_content(
        R"({"cluster": {"name": "demo", "accessConfig": {"authenticationMode": "API"}}})",
        "application/json");
  }};
  aws::Client session;
  ClusterPaths paths;
  const std::string name = "demo", none;
  terraform::Client terraform;
  std::optional<k8s::Client> kube;
  base::Logger logger;
};

TEST_F(EKSConfigMode, TheStartUpsAnswerDecidesAndNoModeIsConfigMap) {
  const struct {
    aws::ClusterAnswer answer;
    std::string mode;
  } rows[] = {
      {withMode(""), "CONFIG_MAP"},
      {withMode("CONFIG_MAP"), "CONFIG_MAP"},
      {withMode("API_AND_CONFIG_MAP"), "API_AND_CONFIG_MAP"},
      {withMode("API"), "API"},
      {aws::DescribeClusterOutput{}, "CONFIG_MAP"},
      // A cluster the start-up could not describe keeps today's aws-auth step.
      {base::Error("denied"), "CONFIG_MAP"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(mode(&row.answer), row.mode);
  }
  EXPECT_TRUE(eks.requests().empty());
  EXPECT_TRUE(usesAccessEntriesOnly("API"));
  EXPECT_FALSE(usesAccessEntriesOnly("API_AND_CONFIG_MAP"));
  EXPECT_FALSE(usesAccessEntriesOnly("CONFIG_MAP"));

  // A stack created since the start-up: EKS is asked.
  EXPECT_EQ(mode(nullptr), "API");
  ASSERT_EQ(eks.requests().size(), 1u);
  EXPECT_EQ(eks.requests()[0].target, "/clusters/demo");
}

}  // namespace
}  // namespace qvex::install
