// destroy's opening, which decides the flow of this destroy from the flow found and the record an
// earlier run left, and the test of a failure that is nothing but state left behind.
#include "install/destroy.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "aws/aws_test_env.h"
#include "aws/fake_server.h"
#include "aws/session.h"
#include "support/temp_dir.h"
#include "terraform/terraform.h"

namespace qvex::install {
namespace {

// A state whose one resource has an instance, as a half-destroyed stack's infra-eks state has.
constexpr const char* kStateWithResource =
    R"({"version": 4, "resources": [{"type": "aws_eks_cluster", "name": "this",
        "instances": [{"attributes": {"name": "demo"}}]}]})";

class DestroyOpening : public ::testing::Test {
 protected:
  DestroyOpening() {
    env.set("HOME", home.path());
    env.set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    env.set("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    env.set("AWS_ENDPOINT_URL", eks.url());
    auto made = aws::InitClient("us-east-1", "", {}, {}, {}, false, base::Logger());
    EXPECT_TRUE(made) << made.error().message();
    if (made) session = std::move(*made);
    paths.configDir = home.path() + "/demo";
    paths.infraModuleConfigDir = paths.configDir + "/infra-k8s.state";
  }

  base::Result<DestroyFlow> start(bool isStandaloneFlow) {
    const ClusterAccess cluster{.clusterName = name,
                                .paths = paths,
                                .aws = session,
                                .terraform = terraform,
                                .kube = kube,
                                .kubeconfig = none,
                                .httpTimeout = std::chrono::seconds(10),
                                .logger = logger};
    return startDestroy(base::Context::background(), cluster, isStandaloneFlow);
  }
  std::string marker() const { return paths.configDir + "/.destroying-standalone"; }

  aws::testing::CleanAWSEnv env;
  ::qvex::testing::TempDir home;
  // EKS knows no cluster: the existing-cluster opening has no DaemonSet to remove.
  aws::testing::FakeServer eks{[](const httplib::Request&, httplib::Response& res, int) {
    res.status = 404;
    res.set_content(R"({"message": "No cluster found for name: demo."})", "application/json");
    res.set_header("x-amzn-ErrorType", "ResourceNotFoundException");
  }};
  aws::Client session;
  ClusterPaths paths;
  const std::string name = "demo", none;
  terraform::Client terraform;
  std::optional<k8s::Client> kube;
  base::Logger logger;
};

TEST_F(DestroyOpening, TheFlowComesFromTheFlowFoundAndTheRecordOfAnEarlierRun) {
  // A standalone destroy records that it started, before any module goes.
  home.write("demo/infra-k8s.state/terraform.tfstate", kStateWithResource);
  auto flow = start(true);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(*flow, DestroyFlow::Standalone);
  EXPECT_TRUE(std::filesystem::exists(marker()));

  // Its re-run, after the product module went, reads the existing-cluster flow: the record and
  // the infra-eks state that still lists resources make it go on with the stack, and EKS is not
  // asked about a cluster to take a DaemonSet from.
  flow = start(false);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(*flow, DestroyFlow::StandaloneResumed);
  EXPECT_TRUE(eks.requests().empty());

  // With the infra-eks state empty, the record no longer counts: an existing cluster's destroy,
  // which asks EKS whether the cluster is there.
  home.write("demo/infra-k8s.state/terraform.tfstate", R"({"version": 4, "resources": []})");
  flow = start(false);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(*flow, DestroyFlow::ExistingCluster);
  EXPECT_FALSE(eks.requests().empty());
}

TEST(DestroyFailures, OnlyStateLeftIsTrueForLeftStateAloneThroughJoins) {
  const base::Error infra =
      base::wrapAs("the infra-eks module still holds state", ErrInfraStateLeft);
  const base::Error module = base::wrapAs("a module still holds state", ErrModuleStateLeft);
  const base::Error terraformFailed("failed to destroy the Terraform module: exit status 1");
  EXPECT_TRUE(onlyStateLeft(infra));
  EXPECT_TRUE(onlyStateLeft(base::join({infra, module})));
  EXPECT_FALSE(onlyStateLeft(terraformFailed));
  EXPECT_FALSE(onlyStateLeft(base::join({module, terraformFailed})));
}

}  // namespace
}  // namespace qvex::install
