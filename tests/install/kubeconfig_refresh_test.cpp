// The kubeconfig refresh of a standalone stack: outputs, token, entry written; infra-eks outputs
// read through the fake terraform.
#include "install/kubeconfig_refresh.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/invocation.h"
#include "base/files.h"
#include "k8s/kubeconfig.h"
#include "support/scoped_env.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "terraform/outputs.h"

namespace qvex::install {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kFakeTools = ::qvex::testing::SourceDir() + "/tests/fakes";
const std::string kARN = "arn:aws:eks:eu-west-1:123456789012:cluster/stack";
const std::string kCA = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

terraform::OutputValue out(json value) {
  return terraform::OutputValue{
      .Sensitive = false, .Type = json("string"), .Value = std::move(value)};
}

// The four outputs of an applied infra-eks module.
terraform::Outputs infraOutputs() {
  return {
      {"eks_cluster_name", out("stack")},
      {"eks_cluster_arn", out(kARN)},
      {"eks_cluster_endpoint", out("https://ABCDEF.gr7.eu-west-1.eks.amazonaws.com")},
      // Base64 of kCA; the module gives it with padding.
      {"eks_cluster_certificate_authority_data",
       out("LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUIKLS0tLS1FTkQgQ0VSVElGSUNBVEUtLS0tLQo=")},
      {"vpc_id", out("vpc-1")},
  };
}

// A token source that records the cluster names it was asked for.
struct FakeTokens {
  std::vector<std::string> asked;
  std::optional<base::Error> failure;
  EKSTokenSource source() {
    return [this](const base::Context&, const std::string& name) -> base::Result<std::string> {
      asked.push_back(name);
      if (failure) return *failure;
      return "k8s-aws-v1.token-" + std::to_string(asked.size());
    };
  }
};

class KubeconfigRefresh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ScopedEnv path("PATH", kFakeTools + ":" + std::getenv("PATH"));
    auto r = terraform::InitClient(base::Logger());
    ASSERT_TRUE(r) << r.error().message();
    tf = *r;
  }
  void SetUp() override { path_ = root_ + "/.kube/config"; }

  base::Result<std::string> write(const terraform::Outputs& outputs) {
    return writeKubeconfig(base::Context::background(), outputs, path_, tokens_.source());
  }

  static terraform::Client tf;
  testing::TempDir tmp_{"qvex-refresh"};
  std::string root_ = tmp_.path();
  std::string path_;
  FakeTokens tokens_;
};

terraform::Client KubeconfigRefresh::tf;

TEST_F(KubeconfigRefresh, WritesTheEntryWithATokenForTheClusterName) {
  auto r = write(infraOutputs());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, path_);
  EXPECT_EQ(tokens_.asked, std::vector<std::string>{"stack"});

  auto cfg = k8s::loadKubeconfig(path_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->currentContext, kARN);
  EXPECT_EQ(cfg->clusters.at(kARN).server, "https://ABCDEF.gr7.eu-west-1.eks.amazonaws.com");
  EXPECT_EQ(cfg->clusters.at(kARN).certificateAuthorityData, kCA);
  EXPECT_EQ(cfg->users.at(kARN).token, "k8s-aws-v1.token-1");
  EXPECT_EQ(cfg->contexts.at(kARN).cluster, kARN);
  EXPECT_EQ(cfg->contexts.at(kARN).user, kARN);

  // Refreshing replaces the token.
  ASSERT_TRUE(write(infraOutputs()));
  cfg = k8s::loadKubeconfig(path_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->users.size(), 1u);
  EXPECT_EQ(cfg->users.at(kARN).token, "k8s-aws-v1.token-2");
}

// Each output is checked in turn; the first one missing or not a string gives its sentinel, and
// nothing is asked of AWS or written.
TEST_F(KubeconfigRefresh, MissingOrNonStringOutputs) {
  struct Case {
    std::string output;
    std::optional<json> value;  // none: the output is absent
    const base::Error* sentinel;
  };
  const Case cases[] = {
      {"eks_cluster_name", std::nullopt, &ErrEKSClusterNameInTerraformOutputs},
      {"eks_cluster_name", json(nullptr), &ErrEKSClusterNameInTerraformOutputs},
      {"eks_cluster_arn", json::array({"a", "b"}), &ErrEKSClusterARNInTerraformOutputs},
      {"eks_cluster_arn", json(42.0), &ErrEKSClusterARNInTerraformOutputs},
      {"eks_cluster_endpoint", std::nullopt, &ErrEKSClusterEndpointInTerraformOutputs},
      {"eks_cluster_endpoint", json(true), &ErrEKSClusterEndpointInTerraformOutputs},
      {"eks_cluster_certificate_authority_data", std::nullopt,
       &ErrEKSClusterCADataInTerraformOutputs},
      {"eks_cluster_certificate_authority_data", json::object({{"pem", "x"}}),
       &ErrEKSClusterCADataInTerraformOutputs},
  };
  for (const Case& c : cases) {
    terraform::Outputs outputs = infraOutputs();
    if (c.value) {
      outputs[c.output] = out(*c.value);
    } else {
      outputs.erase(c.output);
    }
    auto r = write(outputs);
    ASSERT_FALSE(r) << c.output;
    EXPECT_TRUE(base::errors::is(r.error(), *c.sentinel)) << r.error().message();
    EXPECT_EQ(r.error().message(),
              "missing \"" + c.output + "\" output from infra-eks Terraform module");
  }
  EXPECT_EQ(ErrEKSClusterNameInTerraformOutputs.message(),
            "missing \"eks_cluster_name\" output from infra-eks Terraform module");
  EXPECT_TRUE(tokens_.asked.empty());
  EXPECT_FALSE(fs::exists(path_));

  // Read in order: with everything missing, the name is reported.
  auto r = write({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::errors::is(r.error(), ErrEKSClusterNameInTerraformOutputs));
}

TEST_F(KubeconfigRefresh, CertificateAuthorityDataIsStandardBase64WithPadding) {
  struct Case {
    std::string base64;
    std::optional<std::string> bytes;  // none: refused with the message below
    std::string error;
  };
  const Case cases[] = {
      {"YQ==", "a", ""},
      {"YWI=", "ab", ""},
      {"YWJj", "abc", ""},
      {"/+8=", "\xff\xef", ""},
      {"YQ", std::nullopt, "illegal base64 data at input byte 0"},
      {"_-8=", std::nullopt, "illegal base64 data at input byte 0"},
      {"YWJj!", std::nullopt, "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    terraform::Outputs outputs = infraOutputs();
    outputs["eks_cluster_certificate_authority_data"] = out(c.base64);
    auto r = write(outputs);
    if (!c.bytes) {
      ASSERT_FALSE(r) << c.base64;
      EXPECT_EQ(r.error().message(),
                "failed to decode the certificate authority's data: " + c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.base64 << ": " << r.error().message();
    auto cfg = k8s::loadKubeconfig(path_);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->clusters.at(kARN).certificateAuthorityData, *c.bytes) << c.base64;
  }
}

TEST_F(KubeconfigRefresh, TokenAndWriteFailuresAreWrapped) {
  const base::Error noCredentials("failed to generate HTTP request: no credentials");
  tokens_.failure = noCredentials;
  auto r = write(infraOutputs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to fetch the EKS token: failed to generate HTTP request: no credentials");
  EXPECT_TRUE(base::errors::is(r.error(), noCredentials));
  EXPECT_FALSE(fs::exists(path_));

  // A kubeconfig whose folder is a file.
  tokens_.failure.reset();
  std::ofstream(root_ + "/file") << "x";
  path_ = root_ + "/file/config";
  r = write(infraOutputs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to write to kube config: failed to write kube config to file: failed to create "
            "the kubeconfig's directory: mkdir " +
                root_ + "/file: not a directory");
}

// The refresh as the commands run it: the infra-eks outputs come from `terraform output -json`.
class UpdateKubeconfig : public KubeconfigRefresh {
 protected:
  void SetUp() override {
    KubeconfigRefresh::SetUp();
    infraModuleConfigDir = root_ + "/stack/infra-k8s.state";
    fs::create_directories(infraModuleConfigDir);
  }
  // The applied state the fake prints for `output -json`.
  void applied(const json& outputs) {
    std::ofstream(infraModuleConfigDir + "/fake-tf-state.json") << outputs.dump();
  }
  static json appliedInfra() {
    json j;
    for (const auto& [name, v] : infraOutputs()) {
      j[name] = {{"sensitive", false}, {"type", "string"}, {"value", v.Value}};
    }
    return j;
  }
  // Runs the refresh and returns what it printed.
  std::string run(base::Result<void>& result) {
    std::string shown;
    result =
        runUpdateKubeconfig(base::Context::background(), tf, infraModuleConfigDir, path_,
                            tokens_.source(), [&](std::string_view text) -> base::Result<void> {
                              shown += text;
                              return {};
                            });
    return shown;
  }

  std::string infraModuleConfigDir;
};

TEST_F(UpdateKubeconfig, WritesTheEntryFromTheInfraOutputs) {
  applied(appliedInfra());
  base::Result<void> r;
  EXPECT_EQ(run(r), "Reading infra-eks module's outputs...\n");
  ASSERT_TRUE(r) << r.error().message();
  auto cfg = k8s::loadKubeconfig(path_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->currentContext, kARN);
  EXPECT_EQ(tokens_.asked, std::vector<std::string>{"stack"});
}

TEST_F(UpdateKubeconfig, Failures) {
  base::Result<void> r;

  // Never applied: no outputs at all. The message ends with a line break.
  run(r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to update kubeconfig file. Terraform outputs are empty at " +
                infraModuleConfigDir + "\n");

  // The outputs cannot be read.
  std::ofstream(infraModuleConfigDir + "/fake-tf.json") << R"({"output": {"exit": 1}})";
  run(r);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to fetch the Terraform module \"" +
                                              infraModuleConfigDir +
                                              "\"'s outputs: failed to execute command "))
      << r.error().message();
  fs::remove(infraModuleConfigDir + "/fake-tf.json");

  // An output missing: the inner error is kept as text only.
  json partial = appliedInfra();
  partial.erase("eks_cluster_endpoint");
  applied(partial);
  run(r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to write to kube config file \"" + path_ +
                                     "\": missing \"eks_cluster_endpoint\" output from infra-eks "
                                     "Terraform module");
  EXPECT_FALSE(base::errors::is(r.error(), ErrEKSClusterEndpointInTerraformOutputs));
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace qvex::install
