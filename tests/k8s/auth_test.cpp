#include "k8s/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace qvex::k8s {
namespace {

using namespace std::chrono_literals;

constexpr const char* kV1 = "client.authentication.k8s.io/v1";
constexpr const char* kV1beta1 = "client.authentication.k8s.io/v1beta1";

TEST(ParseExecCredential, TokensCertificatesAndExpiry) {
  auto token = ParseExecCredential(
      R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1",)"
      R"("spec":{},"status":{"expirationTimestamp":"2024-03-05T17:42:09Z","token":"k8s-aws-v1.abc"}})",
      kV1beta1);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->token, "k8s-aws-v1.abc");
  ASSERT_TRUE(token->expiry);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*token->expiry), 1709660529);

  auto offset = ParseExecCredential(
      R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",)"
      R"("status":{"expirationTimestamp":"2024-03-05T19:42:09.5+02:00","token":"t"}})",
      kV1);
  ASSERT_TRUE(offset) << offset.error().message();
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*offset->expiry), 1709660529);

  auto cert = ParseExecCredential(
      R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",)"
      R"("status":{"clientCertificateData":"CERT","clientKeyData":"KEY"}})",
      kV1);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->clientCertPEM, "CERT");
  EXPECT_EQ(cert->clientKeyPEM, "KEY");
  EXPECT_FALSE(cert->expiry);
}

TEST(ParseExecCredential, RefusesWhatTheClientCannotUse) {
  struct Case {
    std::string output;
    std::string message;
  };
  const std::string head =
      R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",)";
  const Case cases[] = {
      {"not json", "decoding stdout: the plugin's output is not an ExecCredential JSON object"},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1","status":{"token":"t"}})",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin "
       "returned version client.authentication.k8s.io/v1beta1"},
      {head + R"("status":{}})", "exec plugin didn't return a token or cert/key pair"},
      {head + "\"spec\":{}}", "exec plugin didn't return a status field"},
      {head + R"("status":{"clientCertificateData":"CERT"}})",
       "exec plugin returned only certificate or key, not both"},
      {head + R"("status":{"token":"t","expirationTimestamp":"tomorrow"}})",
       "decoding stdout: status.expirationTimestamp: not an RFC 3339 time"},
  };
  for (const Case& c : cases) {
    auto r = ParseExecCredential(c.output, kV1);
    ASSERT_FALSE(r) << c.output;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ExecInfo, ClusterOnlyWhenAskedFor) {
  ExecConfig exec;
  exec.apiVersion = kV1;
  Cluster cluster;
  cluster.server = "https://10.0.0.1:6443";
  cluster.tlsServerName = "kubernetes";
  auto plain = nlohmann::json::parse(ExecInfo(exec, cluster, "CA PEM"));
  EXPECT_EQ(plain, nlohmann::json::parse(
                       R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",)"
                       R"("spec":{"interactive":false}})"));

  exec.provideClusterInfo = true;
  auto info = nlohmann::json::parse(ExecInfo(exec, cluster, "CA PEM"));
  EXPECT_EQ(info["spec"]["cluster"]["server"], "https://10.0.0.1:6443");
  EXPECT_EQ(info["spec"]["cluster"]["tls-server-name"], "kubernetes");
  EXPECT_EQ(info["spec"]["cluster"]["certificate-authority-data"], base::encodeBase64("CA PEM"));
}

class PluginDir : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(base::writeFileAtomic(path, "#!/bin/sh\n" + body));
    ::chmod(path.c_str(), 0755);
    return path;
  }

  ::qvex::testing::TempDir tmp_{"k8s-auth-test"};
  std::string dir_ = tmp_.path();
};

TEST_F(PluginDir, RunsThePluginWithArgsEnvAndClusterInfo) {
  // The plugin echoes what it was given back inside its token.
  ExecConfig exec;
  exec.apiVersion = kV1;
  exec.command = script(
      "plugin",
      R"SH(printf '{"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","status":{"token":"%s|%s|%s"}}' "$1" "$GREETING" "$(printf %s "$KUBERNETES_EXEC_INFO" | tr -d '"')"
)SH");
  exec.args = {"--cluster=demo"};
  exec.env = {{"GREETING", "hello"}};
  exec.provideClusterInfo = true;
  exec.interactiveMode = "IfAvailable";
  Cluster cluster;
  cluster.server = "https://fake:443";
  auto cred = RunExecPlugin(base::Context::background(), exec, cluster, "");
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->token,
            "--cluster=demo|hello|{apiVersion:client.authentication.k8s.io/v1,"
            "kind:ExecCredential,spec:{cluster:{server:https://fake:443},interactive:false}}");
}

TEST_F(PluginDir, PluginFailuresReadAsKubectlShowsThem) {
  ExecConfig exec;
  exec.apiVersion = kV1;
  exec.command = script("failing", "echo 'no credentials' >&2\nexit 3\n");
  auto failed = RunExecPlugin(base::Context::background(), exec, {}, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "exec: executable " + exec.command + " failed with exit code 3");

  exec.command = "qvex-no-such-plugin";
  exec.installHint = "Install it from the vendor.";
  auto missing = RunExecPlugin(base::Context::background(), exec, {}, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: executable qvex-no-such-plugin not found\n\nInstall it from the vendor.");

  exec.command = script("garbage", "echo hello\n");
  auto garbage = RunExecPlugin(base::Context::background(), exec, {}, "");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(),
            "decoding stdout: the plugin's output is not an ExecCredential JSON object");

  exec.interactiveMode = "Always";
  auto interactive = RunExecPlugin(base::Context::background(), exec, {}, "");
  ASSERT_FALSE(interactive);
  EXPECT_EQ(interactive.error().message(),
            "exec plugin cannot support interactive mode: standard input is not a terminal");
}

TEST_F(PluginDir, AuthenticatorCachesUntilExpiryOrRefusal) {
  // Each run hands out a new token: "token-<n>", with n counted in a file.
  std::string counter = dir_ + "/runs";
  RestConfig config;
  config.exec = ExecConfig{};
  config.exec->apiVersion = kV1;
  config.exec->command = script(
      "counting", "n=$(($(cat " + counter +
                      " 2>/dev/null || echo 0) + 1))\n"
                      "echo $n > " +
                      counter +
                      "\n"
                      "printf "
                      "'{\"kind\":\"ExecCredential\",\"apiVersion\":\"client.authentication.k8s.io/"
                      "v1\",\"status\":{\"token\":\"token-%s\"%s}}' $n \"$EXPIRY\"\n");
  config.exec->env = {{"EXPIRY", ""}};
  Authenticator auth(config, "");
  auto ctx = base::Context::background();
  auto first = auth.Credentials(ctx);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->authorization, "Bearer token-1");
  EXPECT_EQ(auth.Credentials(ctx)->authorization, "Bearer token-1");  // no expiry: cached
  EXPECT_EQ(auth.execRuns(), 1);
  EXPECT_TRUE(auth.Refused(*first));
  EXPECT_EQ(auth.Credentials(ctx)->authorization, "Bearer token-2");
  EXPECT_EQ(auth.execRuns(), 2);

  // An answer that has already expired is used once and fetched afresh for the next request.
  config.exec->env = {{"EXPIRY", R"(,"expirationTimestamp":"2020-01-01T00:00:00Z")"}};
  Authenticator expiring(config, "");
  EXPECT_EQ(expiring.Credentials(ctx)->authorization, "Bearer token-3");
  EXPECT_EQ(expiring.Credentials(ctx)->authorization, "Bearer token-4");
  // A far expiry keeps the answer.
  config.exec->env = {{"EXPIRY", R"(,"expirationTimestamp":"2999-01-01T00:00:00Z")"}};
  Authenticator lasting(config, "");
  EXPECT_EQ(lasting.Credentials(ctx)->authorization, "Bearer token-5");
  EXPECT_EQ(lasting.Credentials(ctx)->authorization, "Bearer token-5");
}

TEST_F(PluginDir, TokenFileIsReadAgainAfterARefusal) {
  std::string file = dir_ + "/token";
  ASSERT_TRUE(base::writeFileAtomic(file, "first\n"));
  RestConfig config;
  config.bearerTokenFile = file;
  config.bearerToken = "first";
  Authenticator auth(config, "");
  auto ctx = base::Context::background();
  auto used = auth.Credentials(ctx);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->authorization, "Bearer first");
  ASSERT_TRUE(base::writeFileAtomic(file, "second\n"));
  EXPECT_EQ(auth.Credentials(ctx)->authorization, "Bearer first");  // within the minute
  EXPECT_TRUE(auth.Refused(*used));
  EXPECT_EQ(auth.Credentials(ctx)->authorization, "Bearer second");

  RestConfig basic;
  basic.username = "admin";
  basic.password = "pw";
  Authenticator basicAuth(basic, "");
  auto b = basicAuth.Credentials(ctx);
  EXPECT_EQ(b->authorization, "Basic " + base::encodeBase64("admin:pw"));
  EXPECT_FALSE(basicAuth.Refused(*b));  // nothing to renew
}

}  // namespace
}  // namespace qvex::k8s
