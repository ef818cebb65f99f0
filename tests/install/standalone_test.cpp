// The standalone stack's own steps with the fake terraform: the infra-eks apply's fixed deadline
// and the listing of the product outputs.
#include "install/standalone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/fd_capture.h"
#include "support/scoped_env.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "terraform/outputs.h"

namespace qvex::install {
namespace {

const std::string kFakes = ::qvex::testing::SourceDir() + "/tests/fakes";

class StandaloneSteps : public ::testing::Test {
 protected:
  StandaloneSteps() {
    testing::ScopedEnv path("PATH", kFakes + ":" + std::getenv("PATH"));
    auto tf = terraform::InitClient(base::Logger());
    EXPECT_TRUE(tf) << tf.error().message();
    if (tf) terraform = *tf;
    paths.infraModuleConfigDir = dir.path() + "/infra-k8s.state";
    paths.qvexModuleConfigDir = dir.path() + "/qvex.state";
  }

  testing::TempDir dir{"qvex-standalone"};
  terraform::Client terraform;
  ClusterPaths paths;
  const std::string cluster = "s", noSrcDir, version = "dev";
  const render::ModuleDownloadURLs downloads;
  ModuleFiles files() const {
    return {.dirs = paths,
            .clusterName = cluster,
            .moduleSrcDir = noSrcDir,
            .overrideExistingParams = false,
            .version = version,
            .downloadURLs = downloads};
  }
};

TEST_F(StandaloneSteps, TheInfraApplyIsBoundByItsOwnDeadlineNotTheApplyTimeout) {
  // An existing file is applied as it is; Terraform takes a second, longer than any
  // --apply-timeout a test would set, and applyInfra takes none: its deadline is its own.
  dir.write("infra-k8s.state/main.tf", "module \"qvex_infra\" {\n  source = \"/nowhere\"\n}\n");
  dir.write("infra-k8s.state/fake-tf.json", R"({"apply": {"steps": [{"sleep": 1.0}]}})");
  dir.write("infra-k8s.state/fake-outputs.json",
            R"({"eks_cluster_name": {"sensitive": false, "type": "string", "value": "s"}})");
  const std::string region = "us-east-1", cidr = "10.0.0.0/16", key = "k", env = "k8s";
  testing::FdCapture out(1);
  auto outputs =
      applyInfra(base::Context::background(), terraform, files(),
                 {.region = region, .vpcCIDR = cidr, .sshKeyPairName = key, .environment = env});
  (void)out.finish();
  ASSERT_TRUE(outputs) << outputs.error().message();
  EXPECT_EQ(outputs->at("eks_cluster_name").Value, "s");
  EXPECT_EQ(kInfraApplyTimeout, std::chrono::minutes(30));
}

TEST_F(StandaloneSteps, TheListingMasksSensitiveOutputsAndSortsByName) {
  dir.write("qvex.state/main.tf", "");
  dir.write("qvex.state/fake-tf-state.json", R"({
    "qvex_console_admin_password": {"sensitive": true, "type": "string", "value": "s3cr3t-pw"},
    "is_standalone_flow": {"sensitive": false, "type": "bool", "value": true},
    "zones": {"sensitive": false, "type": ["list", "string"], "value": ["a", "b"]},
    "count": {"sensitive": false, "type": "number", "value": 1000000}})");
  std::vector<std::string> writes;
  auto r = printQVEXOutputs(base::Context::background(), terraform, paths.qvexModuleConfigDir,
                            [&](std::string_view text) -> base::Result<void> {
                              writes.emplace_back(text);
                              return {};
                            });
  ASSERT_TRUE(r) << r.error().message();
  // One write: the listing cannot be split by another line in between.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0],
            "Q-Vex Management Server\n"
            "----------------------\n"
            "count = 1e+06\n"
            "is_standalone_flow = true\n"
            "qvex_console_admin_password = <sensitive>\n"
            "zones = [a b]\n");
}

}  // namespace
}  // namespace qvex::install
