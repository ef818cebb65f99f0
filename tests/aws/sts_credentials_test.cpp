// Assumed-role and web identity credentials: their requests against a fake STS, and the whole
// session against moto's STS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "aws/credential_sources.h"
#include "aws/protocol.h"
#include "aws/session.h"
#include "aws_test_env.h"
#include "base/process.h"
#include "fake_server.h"

namespace qvex::aws {
namespace {

using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string stsAnswer(const std::string& action, const std::string& key) {
  return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
         "Result><Credentials><AccessKeyId>" + key +
         "</AccessKeyId><SecretAccessKey>S</SecretAccessKey><SessionToken>T</SessionToken>"
         "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></" +
         action + "Result></" + action + "Response>";
}

class FakeSTSTest : public ::testing::Test {
 protected:
  FakeSTSTest()
      : sts([](const httplib::Request& req, httplib::Response& res, int) {
          std::string action = req.get_param_value("Action");
          res.set_content(stsAnswer(action, action == "AssumeRole" ? "ASIAROLE" : "ASIAWEB"),
                          "text/xml");
        }) {
    env["HOME"] = home.path();
    env["AWS_ENDPOINT_URL_STS"] = sts.url();
    env["AWS_EC2_METADATA_DISABLED"] = "true";
  }

  base::Result<Credentials> retrieve(const std::string& profile = "") {
    auto cfg = loadConfigFrom(env, "eu-west-1", profile, {}, {});
    if (!cfg) return cfg.error();
    return NewCredentialsProvider(*cfg, std::make_shared<base::http::Client>(), !profile.empty())
        ->Retrieve(base::Context::background());
  }

  // The form parameters of a recorded request.
  static std::string param(const FakeServer::Recorded& r, const std::string& name) {
    httplib::Params params;
    httplib::detail::parse_query_text(r.body, params);
    auto it = params.find(name);
    return it == params.end() ? "<absent>" : it->second;
  }

  testing::TempDir home;
  Environment env;
  FakeServer sts;
};

TEST_F(FakeSTSTest, AssumeRoleSendsTheProfileSettings) {
  home.write(".aws/config",
             "[profile deploy]\nrole_arn = arn:aws:iam::123456789012:role/deploy\n"
             "source_profile = base\nexternal_id = ext-42\nrole_session_name = qvex-run\n"
             "duration_seconds = 1800\n"
             "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = S\n");
  auto got = retrieve("deploy");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AccessKeyID, "ASIAROLE");
  EXPECT_EQ(got->SessionToken, "T");
  EXPECT_EQ(got->Expires, ParseAWSTime("2099-01-01T00:00:00Z"));

  auto reqs = sts.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(param(reqs[0], "Action"), "AssumeRole");
  EXPECT_EQ(param(reqs[0], "Version"), "2011-06-15");
  EXPECT_EQ(param(reqs[0], "RoleArn"), "arn:aws:iam::123456789012:role/deploy");
  EXPECT_EQ(param(reqs[0], "RoleSessionName"), "qvex-run");
  EXPECT_EQ(param(reqs[0], "ExternalId"), "ext-42");
  EXPECT_EQ(param(reqs[0], "DurationSeconds"), "1800");
  EXPECT_THAT(reqs[0].header("Authorization"), StartsWith("AWS4-HMAC-SHA256 Credential=AKIDBASE/"));
  EXPECT_THAT(reqs[0].header("Authorization"), HasSubstr("/eu-west-1/sts/aws4_request"));
}

TEST_F(FakeSTSTest, ProfileThatIsItsOwnSource) {
  // A profile may name itself as source_profile: its own keys then assume its role.
  home.write(".aws/credentials",
             "[self]\nrole_arn = arn:aws:iam::1:role/self\nsource_profile = self\n"
             "aws_access_key_id = AKIDSELF\naws_secret_access_key = S\n");
  auto got = retrieve("self");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AccessKeyID, "ASIAROLE");
  EXPECT_THAT(sts.requests().back().header("Authorization"), HasSubstr("Credential=AKIDSELF/"));
  EXPECT_EQ(param(sts.requests().back(), "RoleArn"), "arn:aws:iam::1:role/self");
}

TEST_F(FakeSTSTest, CredentialSourceEnvironment) {
  home.write(".aws/config",
             "[default]\nrole_arn = arn:aws:iam::1:role/r\ncredential_source = Environment\n");
  auto got = retrieve();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to retrieve credentials, operation error STS: AssumeRole, get identity: get "
            "credentials: failed to refresh cached credentials, credential_source Environment: "
            "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set");
  // With keys in the environment the profile is only used when named by option: the keys
  // themselves win otherwise.
  env["AWS_ACCESS_KEY_ID"] = "AKIDENV";
  env["AWS_SECRET_ACCESS_KEY"] = "S";
  got = retrieve("default");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AccessKeyID, "ASIAROLE");
  EXPECT_THAT(sts.requests().back().header("Authorization"), HasSubstr("Credential=AKIDENV/"));
  EXPECT_THAT(param(sts.requests().back(), "RoleSessionName"), StartsWith("qvex-setup-"));
  EXPECT_EQ(param(sts.requests().back(), "DurationSeconds"), "900");
}

TEST_F(FakeSTSTest, WebIdentityIsUnsignedAndReadsTheTokenFile) {
  env["AWS_WEB_IDENTITY_TOKEN_FILE"] = home.write("token", "eyJ.jwt.sig");
  env["AWS_ROLE_ARN"] = "arn:aws:iam::1:role/pod";
  env["AWS_ROLE_SESSION_NAME"] = "pod-session";
  auto got = retrieve();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AccessKeyID, "ASIAWEB");
  auto r = sts.requests().back();
  EXPECT_EQ(param(r, "Action"), "AssumeRoleWithWebIdentity");
  EXPECT_EQ(param(r, "WebIdentityToken"), "eyJ.jwt.sig");
  EXPECT_EQ(param(r, "RoleArn"), "arn:aws:iam::1:role/pod");
  EXPECT_EQ(param(r, "RoleSessionName"), "pod-session");
  EXPECT_EQ(r.header("Authorization"), "");
  EXPECT_EQ(r.header("X-Amz-Security-Token"), "");

  // The profile form.
  env.erase("AWS_WEB_IDENTITY_TOKEN_FILE");
  home.write(".aws/config",
             "[profile pod]\nrole_arn = arn:aws:iam::1:role/p2\n"
             "web_identity_token_file = " +
                 home.path() + "/token\n");
  got = retrieve("pod");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(param(sts.requests().back(), "RoleArn"), "arn:aws:iam::1:role/p2");
}

TEST_F(FakeSTSTest, STSErrorsReachTheCaller) {
  FakeServer denied([](const httplib::Request&, httplib::Response& res, int) {
    res.status = 403;
    res.set_content(
        "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>"
        "User is not authorized to perform: sts:AssumeRole</Message></Error>"
        "<RequestId>rid</RequestId></ErrorResponse>",
        "text/xml");
  });
  env["AWS_ENDPOINT_URL_STS"] = denied.url();
  home.write(".aws/config",
             "[profile deploy]\nrole_arn = arn:aws:iam::1:role/deploy\nsource_profile = base\n"
             "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = S\n");
  auto got = retrieve("deploy");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to retrieve credentials, operation error STS: AssumeRole, https response "
            "error StatusCode: 403, RequestID: rid, api error AccessDenied: User is not "
            "authorized to perform: sts:AssumeRole");
  EXPECT_TRUE(isErrorCode(got.error(), "AccessDenied"));
}

// moto_server on a free loopback port for the length of one test.
class MotoServer {
 public:
  MotoServer() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::close(fd);

    auto path = base::LookPath("moto_server");
    if (!path) {
      ADD_FAILURE() << path.error().message();
      return;
    }
    base::SpawnOptions opts;
    opts.path = *path;
    opts.args = {"-H", "127.0.0.1", "-p", std::to_string(port_)};
    opts.stdoutMode = base::OutputMode::Discard;
    opts.stderrMode = base::OutputMode::Discard;
    auto child = base::Child::Start(base::Context::background(), std::move(opts));
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    base::http::Client http;
    for (int i = 0; i < 600; ++i) {
      auto r =
          http.Do(base::Context::background(), {"GET", url() + "/moto-api/reset-auth", {}, ""});
      if (r) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "moto_server did not start";
  }
  // Dropping the child stops and reaps the server.
  ~MotoServer() = default;

  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::optional<base::Child> child_;
};

class MotoSTSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { moto = new MotoServer(); }
  static void TearDownTestSuite() {
    delete moto;
    moto = nullptr;
  }

  MotoSTSTest() {
    env.set("HOME", home.path());
    env.set("AWS_ENDPOINT_URL", moto->url());
    env.set("AWS_EC2_METADATA_DISABLED", "true");
  }

  // The caller's ARN as STS sees it, through a session built for profile.
  std::string callerARN(const std::string& profile) {
    auto session = InitClient("us-east-1", profile, {}, {}, {}, false, base::Logger());
    if (!session) return session.error().message();
    auto xml = callQuery(base::Context::background(), session->STS, "GetCallerIdentity", {});
    if (!xml) return xml.error().message();
    std::size_t b = xml->find("<Arn>"), e = xml->find("</Arn>");
    return b == std::string::npos ? *xml : xml->substr(b + 5, e - b - 5);
  }

  static MotoServer* moto;
  testing::CleanAWSEnv env;
  testing::TempDir home;
};

MotoServer* MotoSTSTest::moto = nullptr;

TEST_F(MotoSTSTest, ChainedAssumeRole) {
  ASSERT_TRUE(moto->ready());
  home.write(".aws/config",
             "[profile admin]\nrole_arn = arn:aws:iam::123456789012:role/admin\n"
             "source_profile = hop\nrole_session_name = final\n"
             "[profile hop]\nrole_arn = arn:aws:iam::123456789012:role/hop\n"
             "source_profile = base\nrole_session_name = first\n");
  home.write(".aws/credentials",
             "[base]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\n"
             "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n");
  EXPECT_EQ(callerARN("admin"), "arn:aws:sts::123456789012:assumed-role/admin/final");
}

TEST_F(MotoSTSTest, WebIdentity) {
  ASSERT_TRUE(moto->ready());
  env.set("AWS_WEB_IDENTITY_TOKEN_FILE", home.write("token", "eyJhbGciOiJSUzI1NiJ9.e30.sig"));
  env.set("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/pod-role");
  env.set("AWS_ROLE_SESSION_NAME", "pod");
  EXPECT_EQ(callerARN(""), "arn:aws:sts::123456789012:assumed-role/pod-role/pod");
}

}  // namespace
}  // namespace qvex::aws
