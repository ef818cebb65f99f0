// The EKS token: its form, and its signature recomputed by botocore.
#include "aws/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aws/protocol.h"
#include "aws_test_env.h"
#include "base/base64.h"
#include "base/process.h"
#include "support/source_dir.h"

namespace qvex::aws {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

ServiceClient stsFor(const std::string& region) {
  ServiceClient sts;
  sts.Service = Service::STS;
  sts.Endpoint = DefaultEndpoint(Service::STS, region);
  return sts;
}

std::string decoded(const std::string& token) {
  auto url = base::decodeBase64(std::string_view(token).substr(kEKSTokenPrefix.size()),
                                {base::Base64Alphabet::URL, false});
  EXPECT_TRUE(url) << url.error().message();
  return url ? *url : "";
}

struct TokenCheck {
  std::string token, cluster, region;
  Credentials creds;
};

// Runs verify_eks_token.py over the tokens; returns its output, one "OK" line per token that
// botocore signs the same way.
std::string botocoreVerdict(const std::vector<TokenCheck>& checks) {
  nlohmann::json input = nlohmann::json::array();
  for (const TokenCheck& c : checks) {
    input.push_back({{"token", c.token},
                     {"cluster", c.cluster},
                     {"region", c.region},
                     {"access_key", c.creds.AccessKeyID},
                     {"secret_key", c.creds.SecretAccessKey},
                     {"session_token", c.creds.SessionToken}});
  }
  auto python = base::LookPath("python3");
  if (!python) return python.error().message();
  base::SpawnOptions opts;
  opts.path = *python;
  opts.args = {::qvex::testing::SourceDir() + "/tests/aws/verify_eks_token.py"};
  opts.input = input.dump();
  opts.stderrMode = base::OutputMode::MergeWithStdout;
  std::string out;
  auto ran = base::Run(base::Context::background(), std::move(opts),
                       [&out](std::string_view d) { out.append(d); });
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!ran) out += " (" + ran.error().message() + ")";
  return out;
}

TEST(EKSTokenTest, BotocoreAcceptsTheSignature) {
  struct Case {
    std::string region, cluster;
    Credentials creds;
  };
  const std::vector<Case> cases = {
      {"us-east-1",
       "demo",
       {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}, ""}},
      {"eu-central-1",
       "prod-cluster_01",
       {"ASIAEXAMPLE", "secret/with+chars=", "FwoGZXIvYXdzE//token+with/slashes==", {}, ""}},
      {"cn-north-1", "c", {"AKID", "S", "T", {}, ""}},
  };
  auto now = std::chrono::system_clock::now();
  std::vector<TokenCheck> checks;
  for (const Case& c : cases) {
    auto token = presignEKSToken(stsFor(c.region), c.creds, c.cluster, now);
    ASSERT_TRUE(token) << token.error().message();
    checks.push_back({*token, c.cluster, c.region, c.creds});
  }
  EXPECT_EQ(botocoreVerdict(checks), "OK\nOK\nOK");
  // The check can fail: a token is bound to its cluster.
  checks.resize(1);
  checks[0].cluster = "other";
  EXPECT_THAT(botocoreVerdict(checks), HasSubstr("X-Amz-Signature: token has"));
}

TEST(EKSTokenTest, Form) {
  Credentials creds{"AKIDEXAMPLE", "SECRET", "SESSION", {}, ""};
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto token = presignEKSToken(stsFor("eu-west-1"), creds, "my-cluster", t0);
  ASSERT_TRUE(token) << token.error().message();
  ASSERT_THAT(*token, ::testing::StartsWith("k8s-aws-v1."));
  std::string body = token->substr(kEKSTokenPrefix.size());
  EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789-_"),
            std::string::npos);

  std::string url = decoded(*token);
  EXPECT_THAT(url, ::testing::StartsWith(
                       "https://sts.eu-west-1.amazonaws.com/?Action=GetCallerIdentity&Version="
                       "2011-06-15&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
                       "AKIDEXAMPLE%2F20231114%2Feu-west-1%2Fsts%2Faws4_request&X-Amz-Date="
                       "20231114T221320Z&X-Amz-Expires=60&X-Amz-SignedHeaders=host%3Bx-k8s-aws-id"
                       "&X-Amz-Security-Token=SESSION&X-Amz-Signature="));
  EXPECT_THAT(url, Not(HasSubstr("my-cluster")));
  EXPECT_THAT(url, Not(HasSubstr("SECRET")));

  auto later =
      presignEKSToken(stsFor("eu-west-1"), creds, "my-cluster", t0 + std::chrono::seconds(1));
  ASSERT_TRUE(later);
  EXPECT_NE(*later, *token);
}

TEST(EKSTokenTest, FromTheSession) {
  testing::CleanAWSEnv env;
  testing::TempDir home;
  env.set("HOME", home.path());
  env.set("AWS_ACCESS_KEY_ID", "AKIDSESSION");
  env.set("AWS_SECRET_ACCESS_KEY", "S");
  auto session = InitClient("ap-south-1", "", {}, {}, {}, false, base::Logger());
  ASSERT_TRUE(session);
  auto token = GetEKSToken(base::Context::background(), *session, "demo");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_THAT(decoded(*token),
              ::testing::StartsWith("https://sts.ap-south-1.amazonaws.com/?Action="));
  EXPECT_THAT(decoded(*token), HasSubstr("X-Amz-Credential=AKIDSESSION%2F"));

  // No credentials anywhere.
  env.set("AWS_ACCESS_KEY_ID", "");
  env.set("AWS_EC2_METADATA_DISABLED", "true");
  session = InitClient("ap-south-1", "", {}, {}, {}, false, base::Logger());
  ASSERT_TRUE(session);
  token = GetEKSToken(base::Context::background(), *session, "demo");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "failed to generate HTTP request: operation error STS: GetCallerIdentity, get "
            "identity: get credentials: failed to refresh cached credentials, access disabled to "
            "EC2 IMDS via client option, or \"AWS_EC2_METADATA_DISABLED\" environment variable");

  // No region: no endpoint to presign for.
  env.set("AWS_ACCESS_KEY_ID", "AKIDSESSION");
  session = InitClient("", "", {}, {}, {}, false, base::Logger());
  ASSERT_TRUE(session);
  token = GetEKSToken(base::Context::background(), *session, "demo");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "failed to generate HTTP request: an AWS region is required, but was not found");
}

}  // namespace
}  // namespace qvex::aws
