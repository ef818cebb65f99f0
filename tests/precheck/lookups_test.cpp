// precheck's lookups against a fake AWS endpoint: they run at once, and their outcome is still the
// one of the steps made one after another. Labelled concurrent: the ThreadSanitizer build runs it
// over the task group, the in-flight limits and the lookups' shared state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "aws/aws_test_env.h"
#include "aws/fake_server.h"
#include "aws/session.h"
#include "precheck/steps.h"
#include "support/fd_capture.h"

namespace qvex::precheck {
namespace {

using aws::testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a request asks for: the query action, or the EKS path.
std::string callOf(const httplib::Request& req) {
  httplib::Params params;
  httplib::detail::parse_query_text(req.body, params);
  auto it = params.find("Action");
  return it != params.end() ? it->second : req.method + " " + req.path;
}

// The calls seen so far, so that one answer can wait until others have been asked for.
class Seen {
 public:
  void add(const std::string& call) {
    std::lock_guard lock(mu_);
    calls_.insert(call);
    cv_.notify_all();
  }
  bool await(const std::set<std::string>& wanted) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::all_of(wanted.begin(), wanted.end(),
                         [&](const std::string& c) { return calls_.count(c) > 0; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> calls_;
};

void xmlError(httplib::Response& res, const std::string& code) {
  res.status = 400;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>" +
                      code +
                      "</Code><Message>simulated</Message></Error></Errors>"
                      "<RequestID>req-e</RequestID></Response>",
                  "text/xml");
}

TEST(PrecheckLookups, RunAtOnceAndFailWithTheFirstStepInOrder) {
  aws::testing::CleanAWSEnv env;
  ::qvex::testing::TempDir home;
  env.set("HOME", home.path());
  env.set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  env.set("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");

  // The VPC lookup, the network step's first, answers only once the image, snapshot and IAM
  // lookups (later steps) have been asked for: made one after another, they never would be, and
  // the held answer gives up after 20 seconds.
  Seen seen;
  std::atomic<bool> othersArrived = false;
  FakeServer server([&](const httplib::Request& req, httplib::Response& res, int) {
    const std::string call = callOf(req);
    seen.add(call);
    if (call == "GET /clusters/demo") {
      nlohmann::json cluster = {{"cluster",
                                 {{"name", "demo"},
                                  {"status", "ACTIVE"},
                                  {"resourcesVpcConfig",
                                   {{"vpcId", "vpc-1"},
                                    {"subnetIds", {"subnet-1", "subnet-2"}},
                                    {"securityGroupIds", nlohmann::json::array()},
                                    {"clusterSecurityGroupId", "sg-cluster"}}}}}};
      res.set_content(cluster.dump(), "application/json");
    } else if (call == "GET /clusters/demo/node-groups") {
      res.set_content(R"({"nodegroups": []})", "application/json");
    } else if (call == "DescribeVpcs") {
      othersArrived = seen.await({"DescribeImages", "DescribeSnapshots", "GetRole"});
      xmlError(res, "InvalidVpcID.NotFound");
    } else {
      xmlError(res, "UnauthorizedOperation");
    }
  });
  env.set("AWS_ENDPOINT_URL", server.url());

  aws::RegionSnapshotIDs snapshots;
  snapshots.Ubuntu = {{"us-east-1", "snap-ubuntu"}};
  snapshots.K8s = {{"us-east-1", "snap-k8s"}};
  auto session = aws::InitClient("us-east-1", "", snapshots, {}, {}, true, base::Logger());
  ASSERT_TRUE(session) << session.error().message();

  // Everything the precheck reads; the failed lookup ends it before the report and the module
  // file, so the directories and settings stay empty.
  const std::string clusterName = "demo", none;
  const install::ClusterPaths paths;
  const terraform::Client terraform;
  std::optional<k8s::Client> kube;
  const base::Logger logger;
  const render::ModuleDownloadURLs downloads;
  const install::ClusterAccess cluster{.clusterName = clusterName,
                                       .paths = paths,
                                       .aws = *session,
                                       .terraform = terraform,
                                       .kube = kube,
                                       .kubeconfig = none,
                                       .httpTimeout = std::chrono::seconds(30),
                                       .logger = logger};
  const install::ModuleFiles files{.dirs = paths,
                                   .clusterName = clusterName,
                                   .moduleSrcDir = none,
                                   .overrideExistingParams = false,
                                   .version = none,
                                   .downloadURLs = downloads};
  const PrecheckSettings settings{
      .assess = {}, .sshKeyPairName = none, .terminationProtection = true, .reportJSON = none};

  ::qvex::testing::FdCapture out(1);
  auto r = runPrecheck(base::Context::background(), cluster, settings, files, false);
  (void)out.finish();
  ASSERT_FALSE(r);
  EXPECT_TRUE(othersArrived) << "the later lookups were not asked for while the network one ran";
  EXPECT_THAT(r.error().message(), StartsWith("failed to describe EKS network resources: "));
  EXPECT_THAT(r.error().message(), HasSubstr("InvalidVpcID.NotFound"));
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("UnauthorizedOperation")));
}

}  // namespace
}  // namespace qvex::precheck
