// The credential chain: each source in a temporary HOME, the precedence between them, malformed
// settings, and the cache in front of every source.
#include "aws/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "aws/credential_sources.h"
#include "aws_test_env.h"
#include "base/digest.h"
#include "fake_server.h"

namespace qvex::aws {
namespace {

using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

// A marker that the fake commands print as their secret, so that a test can search error messages
// for it.
constexpr std::string_view kSecret = "SUPERSECRETVALUE";

// Runs the whole path from files and variables to credentials. Tests fill env and the two files,
// then call retrieve(); derived fixtures add local servers and point the endpoint variables at
// them.
class ChainTest : public ::testing::Test {
 protected:
  ChainTest() {
    env["HOME"] = home.path();
    // No test may reach a real metadata service.
    env["AWS_EC2_METADATA_DISABLED"] = "true";
  }

  // The files are read anew by each retrieve(), so a test can rewrite them between two calls.
  void config(std::string_view text) { home.write(".aws/config", text); }
  void credentials(std::string_view text) { home.write(".aws/credentials", text); }

  // Writes an executable shell script and returns its path for use in credential_process. Without
  // the execute bit the path could not be run as a command.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = home.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Loads the configuration and asks a new provider, so nothing cached by an earlier call can
  // answer. The region is fixed, which keeps region settings out of these tests.
  base::Result<Credentials> retrieve(const std::string& profileOption = "",
                                     const base::Context& ctx = base::Context::background()) {
    auto cfg = loadConfigFrom(env, "us-east-1", profileOption, {}, {});
    // A failed load comes back in the same way as a failed retrieval, so tests check both through
    // one result.
    if (!cfg) return cfg.error();
    // The last argument tells the provider that the profile was given by option. That is what lets
    // a profile outrank the environment keys; AWS_PROFILE alone does not, as the Precedence test
    // shows.
    auto provider = NewCredentialsProvider(*cfg, http, !profileOption.empty());
    return provider->Retrieve(ctx);
  }

  testing::TempDir home;
  Environment env;
  std::shared_ptr<const base::http::Client> http = std::make_shared<base::http::Client>();
};

TEST_F(ChainTest, Precedence) {
  struct Case {
    std::string name;
    Environment env;
    std::string profileOption;
    std::string wantKey;
  };
  config("[default]\nregion = us-east-1\n[profile dev]\nregion = us-east-1\n");
  credentials(
      "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s\n"
      "[dev]\naws_access_key_id = AKIDDEV\naws_secret_access_key = s\naws_session_token = T\n");
  // Each possible source has its own access key ID, so the ID that comes back names the source
  // that won.
  const Environment envKeys = {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}};
  const std::vector<Case> cases = {
      {"environment keys beat the default profile", envKeys, "", "AKIDENV"},
      {"environment keys beat AWS_PROFILE",
       [&] {
         // The case needs the environment keys and AWS_PROFILE together, so a copy of envKeys is
         // extended in place.
         auto e = envKeys;
         e["AWS_PROFILE"] = "dev";
         return e;
       }(),
       "", "AKIDENV"},
      {"a profile given by option beats environment keys", envKeys, "dev", "AKIDDEV"},
      {"the old variable names",
       {{"AWS_ACCESS_KEY", "AKIDOLD"}, {"AWS_SECRET_KEY", "s"}},
       "",
       "AKIDOLD"},
      {"a key without its secret is no key", {{"AWS_ACCESS_KEY_ID", "AKIDENV"}}, "", "AKIDDEFAULT"},
      {"AWS_PROFILE selects the profile", {{"AWS_PROFILE", "dev"}}, "", "AKIDDEV"},
      {"the default profile", {}, "", "AKIDDEFAULT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case's variables are laid over the fixture's and taken away again before the assertions.
    // Otherwise the keys of the first case would still be set for the last one, which expects the
    // default profile. HOME and the metadata switch survive in both copies.
    Environment saved = env;
    for (const auto& [k, v] : c.env) env[k] = v;
    auto got = retrieve(c.profileOption);
    env = saved;
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->AccessKeyID, c.wantKey);
  }
}

TEST_F(ChainTest, StaticKeysCarryTheSessionToken) {
  credentials(
      "[default]\naws_access_key_id = AKID\naws_secret_access_key = SECRET\n"
      "aws_session_token = TOKEN\n");
  auto got = retrieve();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->SecretAccessKey, "SECRET");
  EXPECT_EQ(got->SessionToken, "TOKEN");
  // Static keys have no end of life, which is shown by an empty Expires and not by some far date.
  EXPECT_FALSE(got->Expires);
  EXPECT_EQ(got->Source, "SharedConfigCredentials");

  // The file stays in place, so two complete sets now compete. The token must come from the same
  // source as the keys: ENVTOKEN, not TOKEN from the profile.
  env["AWS_ACCESS_KEY_ID"] = "AKIDENV";
  env["AWS_SECRET_ACCESS_KEY"] = "S";
  env["AWS_SESSION_TOKEN"] = "ENVTOKEN";
  got = retrieve();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SessionToken, "ENVTOKEN");
  EXPECT_EQ(got->Source, "EnvConfigCredentials");
}

TEST_F(ChainTest, CredentialProcess) {
  // The script prints its JSON through printf with a %s format, so the shell passes the document
  // on unchanged.
  std::string good =
      script("good.sh",
             "printf '%s' '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": "
             "\"SUPERSECRETVALUE\", \"SessionToken\": \"TOK\", \"Expiration\": "
             "\"2099-01-02T03:04:05Z\"}'\n");
  // The setting is a command line and not just a path, hence the extra argument, which the script
  // ignores.
  config("[default]\ncredential_process = " + good + " --some-arg\n");
  auto got = retrieve();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AccessKeyID, "AKIDPROC");
  EXPECT_EQ(got->SecretAccessKey, kSecret);
  EXPECT_EQ(got->SessionToken, "TOK");
  ASSERT_TRUE(got->Expires);
  // Compared as a point in time, so the test relies on ParseAWSTime, whose forms are checked on
  // their own at the end.
  EXPECT_EQ(*got->Expires, *ParseAWSTime("2099-01-02T03:04:05Z"));
}

TEST_F(ChainTest, CredentialProcessFailures) {
  struct Case {
    std::string name, body, want;
  };
  // Apart from the "no secret" case, every command prints the marker, each time with another
  // reason to reject the output. The exit status case prints it and then fails, so output of a
  // failed command must not be quoted either.
  const std::vector<Case> cases = {
      {"exit status", "echo SUPERSECRETVALUE; exit 3\n",
       "process provider error: error in credential_process, exit status 3"},
      {"not JSON", "echo 'AccessKeyId=AKID SecretAccessKey=SUPERSECRETVALUE'\n",
       "process provider error: parse failed of credential_process output: not a JSON object"},
      {"wrong version",
       "echo '{\"Version\": 2, \"AccessKeyId\": \"A\", \"SecretAccessKey\": "
       "\"SUPERSECRETVALUE\"}'\n",
       "process provider error: wrong version in process output (not 1)"},
      {"no secret", "echo '{\"Version\": 1, \"AccessKeyId\": \"A\"}'\n",
       "process provider error: missing SecretAccessKey in process output"},
      {"bad expiration",
       "echo '{\"Version\": 1, \"AccessKeyId\": \"A\", \"SecretAccessKey\": "
       "\"SUPERSECRETVALUE\", \"Expiration\": \"tomorrow\"}'\n",
       "process provider error: invalid Expiration in process output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same script file is rewritten in each round, and so is the config that names it.
    config("[default]\ncredential_process = " + script("p.sh", c.body) + "\n");
    auto got = retrieve();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // The exact comparison above already rules the secret out. This line states the rule by
    // itself, so it still holds if someone changes an expected text.
    EXPECT_THAT(got.error().message(), Not(HasSubstr(kSecret)));
  }
}

// A command that hangs is stopped with everything it started when the caller's deadline passes;
// one that floods its output is stopped at the memory bound.
TEST_F(ChainTest, CredentialProcessIsBoundedInTimeMemoryAndOffspring) {
  std::string pidFile = home.path() + "/child.pid";
  // The script starts one sleep in the background, stores its process ID from $!, and then sleeps
  // itself. Stopping just the shell would leave the background sleep running for ten minutes.
  config("[default]\ncredential_process = " +
         script("hang.sh", "sleep 600 &\necho $! > " + pidFile + "\nsleep 600\n") + "\n");
  // Half a second gives the script time to write the ID and is far below its 600 seconds.
  auto got = retrieve("", base::Context::background().withTimeout(std::chrono::milliseconds(500)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "process provider error: error in credential_process, context deadline exceeded");
  std::ifstream in(pidFile);
  pid_t child = 0;
  // The ID has to be read before it is used: with child still 0, kill(0, 0) would address the
  // test's own process group and succeed in every round.
  ASSERT_TRUE(in >> child);
  // Killed with its group; reparented, it may stay a zombie of init for a moment.
  for (int i = 0; i < 250 && ::kill(child, 0) == 0; ++i) {
    // Signal 0 also succeeds for a zombie, so the state is looked up in /proc. It follows the
    // command name in parentheses, hence the search for ") Z ". The loop waits at most 250 times
    // 20 ms, about five seconds.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat, line);
    if (line.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Read once more, because the loop also ends when its rounds run out. An empty line means that
  // the process is gone; any state other than zombie means that it survived.
  std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
  std::string line;
  std::getline(stat, line);
  EXPECT_TRUE(line.empty() || line.find(") Z ") != std::string::npos)
      << "the command's own child outlived it: " << line;

  // The command yes repeats its argument without end, and this call has no deadline, so the output
  // bound is the one thing that can stop it.
  config("[default]\ncredential_process = yes SUPERSECRETVALUE\n");
  got = retrieve();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "process provider error: error in credential_process, output larger than 64 MiB (the "
            "most kept in memory); the command was stopped");
}

TEST_F(ChainTest, ProfileChainErrors) {
  struct Case {
    std::string name, config, option, want;
  };
  // Messages grow from the outside in. For the loop, a asks b and b asks a again, so the text has
  // one "failed to load assume role" part for a, one for b, and then the reason. A case whose
  // fault lies in the first profile has no such prefix.
  const std::vector<Case> cases = {
      {"source_profile loop",
       "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
       "[profile b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = a\n",
       "a",
       "failed to load assume role for arn:aws:iam::1:role/a, source profile b: failed to load "
       "assume role for arn:aws:iam::1:role/b, source profile a: source_profile loop: profile "
       "\"a\" is already in the chain and has no static credentials"},
      {"missing source profile",
       "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = nowhere\n", "a",
       "failed to load assume role for arn:aws:iam::1:role/a, source profile nowhere: failed to "
       "get shared config profile, nowhere"},
      {"source profile without credentials",
       "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
       "[profile b]\nregion = us-east-1\n",
       "a",
       "failed to load assume role for arn:aws:iam::1:role/a, source profile b: profile \"b\" "
       "has no credentials"},
      {"source without role", "[profile a]\nsource_profile = b\n", "a",
       "credential type source_profile requires role_arn, profile a"},
      {"credential_source without role", "[profile a]\ncredential_source = Environment\n", "a",
       "credential type credential_source requires role_arn, profile a"},
      {"two kinds",
       "[profile a]\nrole_arn = arn:aws:iam::1:role/a\ncredential_source = Environment\n"
       "credential_process = /bin/true\n",
       "a",
       "only one credential type may be specified per profile: source profile, credential "
       "source, credential process, web identity token (profile a)"},
      {"unknown credential_source",
       "[profile a]\nrole_arn = arn:aws:iam::1:role/a\ncredential_source = Magic\n", "a",
       "credential_source \"Magic\" is not supported: use Environment, Ec2InstanceMetadata or "
       "EcsContainer"},
      {"MFA",
       "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = a\n"
       "aws_access_key_id = K\naws_secret_access_key = S\nmfa_serial = arn:aws:iam::1:mfa/x\n",
       "a",
       "assume role with MFA enabled is not supported (mfa_serial of the profile with role "
       "arn:aws:iam::1:role/a)"},
      {"bad duration",
       "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
       "duration_seconds = soon\n[profile b]\naws_access_key_id = K\naws_secret_access_key = S\n",
       "a", "invalid duration_seconds \"soon\" for role arn:aws:iam::1:role/a"},
      {"nothing configured and no metadata service", "[default]\nregion = us-east-1\n", "",
       "access disabled to EC2 IMDS via client option, or \"AWS_EC2_METADATA_DISABLED\" "
       "environment variable"},
  };
  // None of the cases needs a server: each fails while the profile chain is being worked out, or,
  // in the last case, at the metadata service that the fixture has disabled.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole config file, so profiles named a in different cases do not mix.
    config(c.config);
    auto got = retrieve(c.option);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(ChainTest, WebIdentityNeedsItsRole) {
  // A token file without a role is an error and not a reason to try the next source. The file
  // exists here, so the missing role is the sole cause.
  env["AWS_WEB_IDENTITY_TOKEN_FILE"] = home.write("token", "jwt");
  auto got = retrieve();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to retrieve credentials, role ARN is not set for the web identity token file");
  // Now the role is set and the file is missing. The failure comes from opening the file, before a
  // token could be sent anywhere.
  env["AWS_ROLE_ARN"] = "arn:aws:iam::1:role/r";
  env["AWS_WEB_IDENTITY_TOKEN_FILE"] = home.path() + "/missing";
  got = retrieve();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to retrieve credentials, failed to read web identity token file, open " +
                home.path() + "/missing: no such file or directory");
}

// The cached SSO token: its file is named after the SHA-1 of the session name, or of the start
// URL for the legacy settings.
class SSOTest : public ChainTest {
 protected:
  // One fake server plays both the SSO portal and the OIDC service and tells them apart by path:
  // /token is the renewal, and any other path is answered as a request for role credentials.
  SSOTest()
      : portal([this](const httplib::Request& req, httplib::Response& res, int) {
          if (req.path == "/token") {
            createToken(req, res);
            return;
          }
          // Keeps the bearer token of the latest portal call, from which the tests see whether the
          // cached or the renewed token was used.
          bearer = req.get_header_value("x-amz-sso_bearer_token");
          // The portal gives the expiration in milliseconds since 1970: 4102444800000 is
          // 2100-01-01T00:00:00Z, the time SessionAndLegacySettings expects. Read as seconds it
          // would lie far beyond that.
          res.set_content(R"({"roleCredentials":{"accessKeyId":"AKIDSSO","secretAccessKey":"S",)"
                          R"("sessionToken":"T","expiration":4102444800000}})",
                          "application/json");
        }) {
    // Both services are redirected to the fake by their endpoint variables, so a test that
    // triggers a renewal by mistake also stays local and appears among the recorded requests.
    env["AWS_ENDPOINT_URL_SSO"] = portal.url();
    env["AWS_ENDPOINT_URL_SSO_OIDC"] = portal.url();
  }

  // The OIDC service's token renewal.
  void createToken(const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body);
    // Accepts exactly the values that ExpiredSessionTokenIsRenewed stores. The value() calls
    // supply an empty string for a missing field, so an incomplete request ends in the 400 answer
    // and not in an exception.
    if (body.value("refreshToken", "") != "REFRESH1" || body.value("clientId", "") != "CID" ||
        body.value("clientSecret", "") != "CSECRET" ||
        body.value("grantType", "") != "refresh_token") {
      res.status = 400;
      res.set_header("x-amzn-ErrorType", "InvalidGrantException");
      res.set_content(R"({"error":"invalid_grant","error_description":"Invalid refresh token"})",
                      "application/json");
      return;
    }
    // The new token lasts 28800 seconds, which is eight hours. The refresh token is replaced too,
    // and since REFRESH2 is not accepted above, a second renewal fails.
    res.set_content(
        R"({"accessToken":"RENEWED","expiresIn":28800,"refreshToken":"REFRESH2","tokenType":"Bearer"})",
        "application/json");
  }

  // Writes a token with neither a refresh token nor client registration. Once expiresAt has
  // passed, such an entry cannot be renewed. The key is hashed here exactly as it is passed,
  // without any normalising.
  void cacheToken(const std::string& key, const std::string& expiresAt) {
    home.write(".aws/sso/cache/" + base::HexEncode(base::SHA1(key)) + ".json",
               R"({"accessToken":"BEARER","expiresAt":")" + expiresAt +
                   R"(","region":"eu-west-1","startUrl":"https://corp.awsapps.com/start"})");
  }

  // Declared before portal because the handler writes to it: members are built in order and
  // destroyed in reverse, so the string exists for as long as the server does.
  std::string bearer;
  FakeServer portal;
};

TEST_F(SSOTest, SessionAndLegacySettings) {
  struct Case {
    std::string name, config, cacheKey;
  };
  // Both cases describe the same account, role and start URL. What differs is the cache key: the
  // session name corp in the first, the start URL itself in the second.
  const std::vector<Case> cases = {
      {"sso-session",
       "[profile dev]\nsso_session = corp\nsso_account_id = 111122223333\n"
       "sso_role_name = Admin\n[sso-session corp]\nsso_region = eu-west-1\n"
       "sso_start_url = https://corp.awsapps.com/start\n",
       "corp"},
      {"legacy",
       "[profile dev]\nsso_start_url = https://corp.awsapps.com/start\n"
       "sso_region = eu-west-1\nsso_account_id = 111122223333\nsso_role_name = Admin\n",
       "https://corp.awsapps.com/start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config(c.config);
    cacheToken(c.cacheKey, "2099-01-01T00:00:00Z");
    auto got = retrieve("dev");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->AccessKeyID, "AKIDSSO");
    // The expiry of the role credentials, not the 2099 date of the cached token.
    EXPECT_EQ(got->Expires, *ParseAWSTime("2100-01-01T00:00:00Z"));
    EXPECT_EQ(bearer, "BEARER");
    auto reqs = portal.requests();
    // Account and role travel in the query, while the token goes in a header of its own. The cache
    // is then removed, so the next case cannot succeed with the token of this one.
    EXPECT_EQ(reqs.back().target,
              "/federation/credentials?account_id=111122223333&role_name=Admin");
    EXPECT_EQ(reqs.back().header("Authorization"), "") << "the portal call is not signed";
    (void)base::removeAll(home.path() + "/.aws/sso");
  }
}

TEST_F(SSOTest, ExpiredSessionTokenIsRenewed) {
  config(
      "[profile dev]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = Admin\n"
      "[sso-session corp]\nsso_region = eu-west-1\nsso_start_url = https://x/start\n");
  // Unlike cacheToken(), this entry has everything a renewal needs: the client ID and secret, a
  // registration that is still valid, and a refresh token. Its access token expired in 2020.
  std::string file =
      home.write(".aws/sso/cache/" + base::HexEncode(base::SHA1("corp")) + ".json",
                 R"({"startUrl":"https://x/start","region":"eu-west-1","accessToken":"OLD",)"
                 R"("expiresAt":"2020-01-01T00:00:00Z","clientId":"CID","clientSecret":"CSECRET",)"
                 R"("registrationExpiresAt":"2099-01-01T00:00:00Z","refreshToken":"REFRESH1"})");
  ::chmod(file.c_str(), 0600);
  auto got = retrieve("dev");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AccessKeyID, "AKIDSSO");
  // The portal must have been asked with the token that the renewal returned, not with OLD from
  // the file.
  EXPECT_EQ(bearer, "RENEWED");

  // The renewal is written back into the cache file. The tokens and the expiry change, while the
  // fields that the service did not send, such as clientId and startUrl, have to survive.
  auto cache = nlohmann::json::parse(*base::readFile(file));
  EXPECT_EQ(cache["accessToken"], "RENEWED");
  EXPECT_EQ(cache["refreshToken"], "REFRESH2");
  EXPECT_EQ(cache["clientId"], "CID");
  EXPECT_EQ(cache["startUrl"], "https://x/start");
  auto expires = ParseAWSTime(cache["expiresAt"].get<std::string>());
  ASSERT_TRUE(expires);
  // The expiry is computed from the present time plus eight hours. Asking for more than seven
  // leaves an hour of slack for a slow run and still excludes a value that was not updated.
  EXPECT_GT(*expires, std::chrono::system_clock::now() + std::chrono::hours(7));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the cache keeps the mode the CLI gave it";

  // The refresh token is now REFRESH2, which this fake refuses: the session must be renewed by
  // the operator.
  cache["expiresAt"] = "2020-01-01T00:00:00Z";
  (void)base::writeFileAtomic(file, cache.dump(), {.mode = 0600});
  got = retrieve("dev");
  ASSERT_FALSE(got);
  // The error type comes from the response header. The part after it is empty, so the description
  // in the fake's body does not reach the message.
  EXPECT_EQ(got.error().message(),
            "the SSO session for profile \"dev\" has expired and could not be renewed: operation "
            "error SSO OIDC: CreateToken, https response error StatusCode: 400, RequestID: , "
            "InvalidGrantException: ; run \"aws sso login --profile dev\" to sign in");
  // The stored client secret and both refresh tokens must stay out of the text; the shared prefix
  // REFRESH covers REFRESH1 and REFRESH2.
  EXPECT_THAT(got.error().message(), Not(HasSubstr("REFRESH")));
  EXPECT_THAT(got.error().message(), Not(HasSubstr("CSECRET")));
}

TEST_F(SSOTest, MissingOrExpiredTokenAsksForLogin) {
  config(
      "[profile dev]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = Admin\n"
      "[sso-session corp]\nsso_region = eu-west-1\nsso_start_url = https://x/start\n");
  // No cache file has been written yet. The message names the path that was tried and the login
  // command with the profile filled in.
  auto got = retrieve("dev");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to read cached SSO token for profile \"dev\": open " + home.path() +
                "/.aws/sso/cache/" + base::HexEncode(base::SHA1("corp")) +
                ".json: no such file or directory; run \"aws sso login --profile dev\" to sign in");

  // Now the file exists but is out of date and has no refresh token, so the wording differs from
  // that of a failed renewal.
  cacheToken("corp", "2020-01-01T00:00:00Z");
  got = retrieve("dev");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "the SSO session for profile \"dev\" has expired or is invalid; run \"aws sso login "
            "--profile dev\" to sign in");
  // Neither attempt may contact the server: both failures are decided from the local cache alone.
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(SSOTest, IncompleteSettings) {
  // One value is missing from the profile and another from the session section. Both are reported
  // in a single message, so the user can complete the settings in one go.
  config(
      "[profile dev]\nsso_session = corp\nsso_role_name = Admin\n"
      "[sso-session corp]\nsso_start_url = https://x/start\n");
  auto got = retrieve("dev");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "profile \"dev\" is configured to use SSO but is missing required configuration: "
            "sso_account_id, sso_region");
  // A profile that names a session without a section fails on that name, before its missing
  // account and role are listed.
  config("[profile dev]\nsso_session = nowhere\n");
  got = retrieve("dev");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to find SSO session section, nowhere");
}

// Fakes of the instance metadata service and the container endpoint.
class LocalEndpointTest : public ChainTest {
 protected:
  // Leaves a default profile without credentials, so the chain goes on to the local endpoints, and
  // lifts the block set by ChainTest. A test built on this fixture therefore has to set the
  // metadata endpoint itself, as the ones below do, or it could reach a real service.
  LocalEndpointTest() {
    config("[default]\nregion = us-east-1\n");
    env.erase("AWS_EC2_METADATA_DISABLED");
  }

  // The answer format shared by both kinds of endpoint. The session token is called Token here,
  // unlike SessionToken in the output of credential_process.
  static std::string document(const std::string& key) {
    return R"({"Code":"Success","AccessKeyId":")" + key +
           R"(","SecretAccessKey":"S","Token":"T","Expiration":"2099-01-01T00:00:00Z"})";
  }
};

TEST_F(LocalEndpointTest, IMDSv2) {
  // Follows the session protocol: a PUT yields a token, and any other request without that token
  // gets 401. The role name is asked for first, then the credentials of that role.
  FakeServer imds([](const httplib::Request& req, httplib::Response& res, int) {
    if (req.method == "PUT" && req.path == "/latest/api/token") {
      res.set_content("IMDSTOKEN", "text/plain");
      return;
    }
    if (req.get_header_value("X-aws-ec2-metadata-token") != "IMDSTOKEN") {
      res.status = 401;
      return;
    }
    if (req.path == "/latest/meta-data/iam/security-credentials/") {
      // The name comes with a line break that has to be trimmed. If it were kept, the next request
      // would not match the node-role path and would get 404.
      res.set_content("node-role\n", "text/plain");
    } else if (req.path == "/latest/meta-data/iam/security-credentials/node-role") {
      res.set_content(document("AKIDIMDS"), "application/json");
    } else {
      res.status = 404;
    }
  });
  // The trailing slash is deliberate: joined carelessly it would give a path starting with two
  // slashes, which the fake does not know.
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.url() + "/";
  auto got = retrieve();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AccessKeyID, "AKIDIMDS");
  EXPECT_EQ(got->Source, "EC2RoleProvider");
  auto reqs = imds.requests();
  // Exactly three requests: token, role name, credentials. The token is requested for 21600
  // seconds, which is six hours.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
}

TEST_F(LocalEndpointTest, IMDSv1WhereTheTokenAPIIsMissing) {
  // A 404 for the PUT means that the service has no token API, and the client is expected to go on
  // without one. The fake accepts requests with no token.
  FakeServer imds([](const httplib::Request& req, httplib::Response& res, int) {
    if (req.method == "PUT") {
      res.status = 404;
    } else if (req.path.ends_with("/security-credentials/")) {
      res.set_content("r", "text/plain");
    } else {
      res.set_content(document("AKIDV1"), "application/json");
    }
  });
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.url();
  auto got = retrieve();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AccessKeyID, "AKIDV1");
  // No token was obtained, so the header must be absent, which the helper reports as an empty
  // string.
  EXPECT_EQ(imds.requests().back().header("X-aws-ec2-metadata-token"), "");
}

TEST_F(LocalEndpointTest, IMDSWithoutRole) {
  // The token request succeeds, but the list of roles does not exist, as on an instance without a
  // role. The error has to say so and name the failing operation, GetMetadata and not GetToken.
  FakeServer imds([](const httplib::Request& req, httplib::Response& res, int) {
    if (req.method == "PUT") {
      res.set_content("tok", "text/plain");
    } else {
      res.status = 404;
    }
  });
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.url();
  auto got = retrieve();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "no EC2 IMDS role found, operation error ec2imds: GetMetadata, status 404");
}

TEST_F(LocalEndpointTest, IMDSThatNeverAnswersIsGivenUpQuickly) {
  // The handler needs the server in order to hang, but the server is still being constructed when
  // the handler is made. The pointer is captured by reference and filled in before the first
  // request is sent.
  FakeServer* self = nullptr;
  FakeServer imds([&self](const httplib::Request&, httplib::Response&, int) { self->hang(); });
  self = &imds;
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.url();
  auto got = retrieve();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "no EC2 IMDS role found, operation error ec2imds: GetToken, context deadline exceeded");
  // The metadata request's own limit, not the caller's deadline.
  EXPECT_FALSE(base::errors::is(got.error(), base::ErrDeadlineExceeded));
  // A single request: after a timeout the token is neither requested again nor skipped in favour
  // of the older protocol, since either would prolong the wait on machines without the service.
  EXPECT_EQ(imds.requests().size(), 1u);
}

TEST_F(LocalEndpointTest, ContainerCredentialsBeatIMDS) {
  // Demands the full header value "Bearer pod-token", so the content of the token file must be
  // sent as it stands, without another prefix.
  FakeServer container([](const httplib::Request& req, httplib::Response& res, int) {
    if (req.get_header_value("Authorization") != "Bearer pod-token") {
      res.status = 403;
      res.set_content(R"({"code":"AccessDenied","message":"bad token"})", "application/json");
      return;
    }
    res.set_content(document("AKIDPOD"), "application/json");
  });
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:1";  // never reached
  env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = container.url() + "/v1/credentials";
  // Both token sources are set and only the file holds the right one. Success therefore proves
  // that the file outranks the variable.
  env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "wrong";
  env["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = home.write("pod-token", "Bearer pod-token");
  auto got = retrieve();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AccessKeyID, "AKIDPOD");
  EXPECT_EQ(container.requests().at(0).target, "/v1/credentials");

  // With the file gone the wrong token is used. The refusal is reported with the message from the
  // JSON body, and the chain does not move on to the metadata endpoint after it.
  env.erase("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  got = retrieve();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to load credentials, the container credential endpoint answered with status "
            "403: bad token");

  // Profile keys come before the container.
  credentials("[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = S\n");
  got = retrieve();
  ASSERT_TRUE(got);
  // The container variables are still set with the bad token, so getting AKIDFILE shows that the
  // profile is tried first.
  EXPECT_EQ(got->AccessKeyID, "AKIDFILE");
}

TEST(ContainerURLTest, OnlyLocalHostsOverPlainHTTP) {
  struct Case {
    Environment env;
    std::string want, err;
  };
  const std::vector<Case> cases = {
      {{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"}},
       "http://169.254.170.2/v2/credentials/abc",
       ""},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:8080/x"}},
       "http://127.0.0.1:8080/x",
       ""},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.23/v1/credentials"}},
       "http://169.254.170.23/v1/credentials",
       ""},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[fd00:ec2::23]/v1/credentials"}},
       "http://[fd00:ec2::23]/v1/credentials",
       ""},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[::1]:9/x"}}, "http://[::1]:9/x", ""},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost:9/x"}},
       "http://localhost:9/x",
       ""},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.example.com/x"}},
       "https://creds.example.com/x",
       ""},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.5/x"}},
       "",
       "invalid endpoint host, \"10.0.0.5\", only loopback hosts are allowed"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.169.254/x"}},
       "",
       "invalid endpoint host, \"169.254.169.254\", only loopback hosts are allowed"},
  };
  for (const Case& c : cases) {
    // Each environment holds a single variable, so its value is enough to identify the case.
    SCOPED_TRACE(c.env.begin()->second);
    auto got = ContainerCredentialsURL(c.env);
    // The result has two layers. The optional tells whether the container variables are set at
    // all, and the Result inside it whether the URL is acceptable, hence the double dereference
    // further down.
    ASSERT_TRUE(got.has_value());
    if (!c.err.empty()) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().message(), c.err);
    } else {
      ASSERT_TRUE(*got) << got->error().message();
      EXPECT_EQ(**got, c.want);
    }
  }
  // Without the variables there is neither a URL nor an error, which lets a caller tell "not
  // configured" from "refused".
  EXPECT_FALSE(ContainerCredentialsURL({}).has_value());
}

TEST(CredentialsProviderTest, CachesAndRefreshesBeforeExpiry) {
  using namespace std::chrono;
  // A clock the test moves by hand. Both lambdas capture it by reference, so each advance is seen
  // by the provider and by the expiry of the next credentials, and nothing has to wait.
  auto now = system_clock::time_point(seconds(1'700'000'000));
  int fetches = 0;
  CredentialsProvider provider(
      [&](const base::Context&) -> base::Result<Credentials> {
        ++fetches;
        // The third fetch fails once; the fourth works again.
        if (fetches == 3) return base::Error("source down");
        return Credentials{"AKID" + std::to_string(fetches), "S", "T", now + hours(1), "test"};
      },
      [&] { return now; });
  auto ctx = base::Context::background();
  ASSERT_EQ(provider.Retrieve(ctx)->AccessKeyID, "AKID1");
  // After 54 minutes of the hour six are left, so the cached set is still good.
  now += minutes(54);
  ASSERT_EQ(provider.Retrieve(ctx)->AccessKeyID, "AKID1");
  EXPECT_EQ(fetches, 1);
  // Now 55 minutes and one second have passed and 4:59 remain. The set is still valid but is
  // replaced ahead of its expiry.
  now += minutes(1) + seconds(1);  // inside the refresh window
  ASSERT_EQ(provider.Retrieve(ctx)->AccessKeyID, "AKID2");
  // The second set was fetched with one hour to live and has just reached its end. With nothing
  // valid to fall back on, the failure of the source is passed to the caller.
  now += hours(1);
  auto failed = provider.Retrieve(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "source down");
  ASSERT_EQ(provider.Retrieve(ctx)->AccessKeyID, "AKID4") << "a failure is not cached";
}

TEST(CredentialsProviderTest, ShortLivedCredentialsLiveHalfTheirTime) {
  using namespace std::chrono;
  auto now = system_clock::time_point(seconds(1'700'000'000));
  int fetches = 0;
  CredentialsProvider provider(
      [&](const base::Context&) -> base::Result<Credentials> {
        ++fetches;
        // Four minutes is less than what the previous test leaves before a refresh. A fixed margin
        // of that size would count these credentials as stale at once and fetch on every call.
        return Credentials{"AKID", "S", "", now + minutes(4), "test"};
      },
      [&] { return now; });
  auto ctx = base::Context::background();
  ASSERT_TRUE(provider.Retrieve(ctx));
  // One minute in, three are left: under half the lifetime is used and the cache still answers.
  now += minutes(1);
  ASSERT_TRUE(provider.Retrieve(ctx));
  EXPECT_EQ(fetches, 1);
  // At 2:01 the half of the four minutes is passed, with 1:59 still to run, and a second fetch is
  // due.
  now += minutes(1) + seconds(1);
  ASSERT_TRUE(provider.Retrieve(ctx));
  EXPECT_EQ(fetches, 2);
}

TEST(CredentialsProviderTest, ConcurrentCallersShareOneFetch) {
  // Atomic because the source runs on the threads of the callers. If the provider let two fetches
  // overlap, a plain counter would be a data race and could hide the very fault looked for.
  std::atomic<int> fetches{0};
  CredentialsProvider provider([&](const base::Context&) -> base::Result<Credentials> {
    ++fetches;
    // Keeps the first fetch busy long enough for other threads to arrive during it. Those that
    // come later find the result in the cache, since it has no expiry, so the count is one in
    // either case.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Credentials{"AKID", "S", "", std::nullopt, "test"};
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(provider.Retrieve(base::Context::background())); });
  }
  // The threads refer to locals of this test, so they must all have ended before the count is read
  // and the provider is destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetches.load(), 1);
}

TEST(ParseAWSTimeTest, Forms) {
  using namespace std::chrono;
  auto base = sys_days(year(2024) / 3 / 5) + hours(17) + minutes(42) + seconds(9);
  // An unparsable text gives an empty result, which compares unequal to any time, so these lines
  // check for success as well.
  EXPECT_EQ(ParseAWSTime("2024-03-05T17:42:09Z"), base);
  EXPECT_EQ(ParseAWSTime("2024-03-05T17:42:09.123Z"), base + milliseconds(123));
  // An offset is subtracted to reach UTC: 19:42:09 at +02:00 is 17:42:09.
  EXPECT_EQ(ParseAWSTime("2024-03-05T19:42:09+02:00"), base);
  // A negative offset moves the time forward: 17:42:09.5 at -01:30 is 19:12:09.5 in UTC, the base
  // plus 90 minutes and 500 ms.
  EXPECT_EQ(ParseAWSTime("2024-03-05T17:42:09.5-01:30"), base + milliseconds(500) + minutes(90));
  // Rejected are a date without a time, a time without a zone, a month 13, a 30 February, text
  // after the zone, and a decimal point with neither digits nor zone behind it. The calendar check
  // matters, as 2024-02-30 has the right shape and would otherwise slide into March.
  for (const char* bad :
       {"", "2024-03-05", "2024-03-05T17:42:09", "2024-13-05T17:42:09Z", "2024-02-30T17:42:09Z",
        "2024-03-05T17:42:09Zjunk", "2024-03-05T17:42:09."}) {
    EXPECT_FALSE(ParseAWSTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace qvex::aws
