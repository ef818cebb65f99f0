// The API endpoint probe against the fake API server: answers, refusals and broken inputs.
#include "precheck/endpoint_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "../k8s/fake_apiserver.h"
#include "base/base64.h"
#include "support/scoped_env.h"

namespace qvex::precheck {
namespace {

using std::chrono::seconds;

install::EKSTokenSource fixedToken(std::string token) {
  return [token](const base::Context&, const std::string&) -> base::Result<std::string> {
    return token;
  };
}

aws::Cluster clusterFor(const std::string& endpoint, const std::string& caPEM) {
  aws::Cluster c;
  c.Name = "demo";
  c.Endpoint = endpoint;
  c.CertificateAuthority = aws::Certificate{base::encodeBase64(caPEM)};
  return c;
}

class EndpointProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new k8s::testing::FakeAPIServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static k8s::testing::FakeAPIServer* server_;
};
k8s::testing::FakeAPIServer* EndpointProbeTest::server_ = nullptr;

TEST_F(EndpointProbeTest, StatusOfTheAnswerDecides) {
  struct Case {
    std::string name, path, token;
    bool connStatus;
  };
  for (const Case& c : std::vector<Case>{
           {"authorised on the root", "", "fake-token", false},
           {"authorised on a path", "/version", "fake-token", false},
           // Only the accepted token gets in, so this also shows it went out as the bearer.
           {"refused token", "", "someone-else", true},
           {"unknown path", "/nothing-here", "fake-token", true},
       }) {
    SCOPED_TRACE(c.name);
    auto r = clusterEndpointReachabilityCheck(base::Context::background(),
                                              clusterFor(server_->url + c.path, server_->caPEM),
                                              "demo", fixedToken(c.token), seconds(30));
    EXPECT_FALSE(r.error.has_value()) << r.error->message();
    EXPECT_EQ(r.value, c.connStatus);
  }
}

TEST_F(EndpointProbeTest, IgnoresTheProxyOfTheEnvironment) {
  ::qvex::testing::ScopedEnv upper("HTTPS_PROXY", "http://127.0.0.1:9");
  ::qvex::testing::ScopedEnv lower("https_proxy", "http://127.0.0.1:9");
  auto r = clusterEndpointReachabilityCheck(base::Context::background(),
                                            clusterFor(server_->url, server_->caPEM), "demo",
                                            fixedToken("fake-token"), seconds(30));
  EXPECT_FALSE(r.error.has_value()) << r.error->message();
  EXPECT_FALSE(r.value);
}

TEST_F(EndpointProbeTest, TrustsOnlyTheClusterAuthority) {
  k8s::testing::FakeAPIServer other;
  auto r = clusterEndpointReachabilityCheck(base::Context::background(),
                                            clusterFor(server_->url, other.caPEM), "demo",
                                            fixedToken("fake-token"), seconds(30));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.value);
  EXPECT_TRUE(
      r.error->message().starts_with("failed to do HTTP GET request to \"" + server_->url + "\": "))
      << r.error->message();
}

TEST_F(EndpointProbeTest, CAWithPaddingAndSurroundingTextIsAccepted) {
  // A PEM with text around it, in lengths that need one and two padding characters.
  for (std::string extra : {"", "x", "xy"}) {
    aws::Cluster c = clusterFor(server_->url, "comment\n" + server_->caPEM + extra);
    auto r = clusterEndpointReachabilityCheck(base::Context::background(), c, "demo",
                                              fixedToken("fake-token"), seconds(30));
    EXPECT_FALSE(r.error.has_value()) << r.error->message();
  }
}

TEST_F(EndpointProbeTest, UnusableBlocksBeforeTheCertificateAreSkipped) {
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  for (const std::string& before : {broken, key, key + broken}) {
    aws::Cluster c = clusterFor(server_->url, before + server_->caPEM);
    auto r = clusterEndpointReachabilityCheck(base::Context::background(), c, "demo",
                                              fixedToken("fake-token"), seconds(30));
    EXPECT_FALSE(r.error.has_value()) << r.error->message();
  }
}

TEST(EndpointProbe, NothingListening) {
  // A port that was just free: bind, read it, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  std::string endpoint = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  k8s::testing::FakeAPIServer server;
  auto r = clusterEndpointReachabilityCheck(base::Context::background(),
                                            clusterFor(endpoint, server.caPEM), "demo",
                                            fixedToken("t"), seconds(30));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.value);
  EXPECT_TRUE(
      r.error->message().starts_with("failed to do HTTP GET request to \"" + endpoint + "\": "))
      << r.error->message();
}

TEST(EndpointProbe, AnEndpointThatNeverAnswersIsGivenUpAfterTheTimeout) {
  // Listens, so the connection is made, but nobody ever reads or answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string endpoint = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  k8s::testing::FakeAPIServer server;
  auto r = clusterEndpointReachabilityCheck(base::Context::background(),
                                            clusterFor(endpoint, server.caPEM), "demo",
                                            fixedToken("t"), std::chrono::milliseconds(300));
  ::close(fd);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.value);
  EXPECT_EQ(r.error->message(),
            "failed to do HTTP GET request to \"" + endpoint + "\": context deadline exceeded");
}

TEST(EndpointProbe, BrokenInputsFailBeforeAnyRequest) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nnot really\n-----END CERTIFICATE-----\n";
  auto withCA = [](std::optional<std::string> data, std::string endpoint) {
    aws::Cluster c;
    c.Name = "demo";
    c.Endpoint = std::move(endpoint);
    if (data) c.CertificateAuthority = aws::Certificate{*data};
    return c;
  };
  struct Case {
    std::string name;
    aws::Cluster cluster;
    std::string message;
  };
  const std::string nilMsg = "unexpected EKS cluster config (or required fields) is nil";
  for (const Case& c : std::vector<Case>{
           {"no endpoint", withCA(base::encodeBase64(pem), ""), nilMsg},
           {"no authority", withCA(std::nullopt, "https://127.0.0.1:1"), nilMsg},
           {"no data", withCA("", "https://127.0.0.1:1"), nilMsg},
           {"not base64", withCA("@@@@", "https://127.0.0.1:1"),
            "failed to base64 decode the certificate: illegal base64 data at input byte 0"},
           {"no certificate", withCA(base::encodeBase64(pem), "https://127.0.0.1:1"),
            "failed to append cluster certificate to cert pool"},
       }) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    auto r = clusterEndpointReachabilityCheck(
        base::Context::background(), c.cluster, "demo",
        [&](const base::Context&, const std::string&) -> base::Result<std::string> {
          asked = true;
          return std::string("t");
        },
        seconds(1));
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.value);
    EXPECT_EQ(r.error->message(), c.message);
    EXPECT_FALSE(asked);
  }
}

TEST(EndpointProbe, TokenFailureNamesTheCluster) {
  k8s::testing::FakeAPIServer server;
  auto r = clusterEndpointReachabilityCheck(
      base::Context::background(), clusterFor(server.url, server.caPEM), "demo",
      [](const base::Context&, const std::string& name) -> base::Result<std::string> {
        return base::Error("no credentials for " + name);
      },
      seconds(1));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.value);
  EXPECT_EQ(r.error->message(),
            "failed to get token for accessing EKS cluster \"demo\": no credentials for demo");
}

}  // namespace
}  // namespace qvex::precheck
