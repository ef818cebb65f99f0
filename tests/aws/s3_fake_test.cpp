// The S3 calls against a fake endpoint, for what moto does not answer: concurrent conditional
// writes (409), throttling and server errors, a bucket in another region (301), and an endpoint
// nobody listens on. Also the addressing rule, which needs no server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aws/protocol.h"
#include "aws/s3.h"
#include "aws/session.h"
#include "aws_test_env.h"
#include "base/digest.h"
#include "fake_server.h"

namespace qvex::aws {
namespace {

using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(S3AddressTest, VirtualHostedOnlyForAWSEndpointsAndSingleLabelBuckets) {
  const Endpoint aws{"https://s3.eu-west-1.amazonaws.com", "eu-west-1", "s3", false};
  const Endpoint moto{"http://127.0.0.1:5000", "us-east-1", "s3", true};
  const Endpoint local{"http://localhost:9000", "us-east-1", "s3", true};
  const Endpoint proxy{"https://s3.internal.example.com", "eu-west-1", "s3", true};
  struct Case {
    const Endpoint& endpoint;
    std::string bucket, key;
    std::string wantHostPrefix, wantPath;
  };
  const std::vector<Case> cases = {
      {aws, "qvex-state", "a/b.tf", "qvex-state.", "/a/b.tf"},
      {aws, "qvex-state", "", "qvex-state.", "/"},
      // A dotted bucket would not match the endpoint's wildcard certificate.
      {aws, "qvex.state", "a/b.tf", "", "/qvex.state/a/b.tf"},
      {moto, "qvex-state", "a/b.tf", "", "/qvex-state/a/b.tf"},
      {moto, "qvex-state", "", "", "/qvex-state"},
      {local, "qvex-state", "k", "", "/qvex-state/k"},
      {proxy, "qvex-state", "k", "", "/qvex-state/k"},
      // Segments are encoded, slashes (also doubled or leading ones) stay, nothing is tidied up.
      {aws, "b-1", "dir one/a+b$c%/\xc3\xa9.tf", "b-1.", "/dir%20one/a%2Bb%24c%25/%C3%A9.tf"},
      {moto, "b-1", "a//../b/./c", "", "/b-1/a//../b/./c"},
      {aws, "b-1", "/lead", "b-1.", "//lead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint.URL + " " + c.bucket + " " + c.key);
    S3Address a = AddressS3(c.endpoint, c.bucket, c.key);
    EXPECT_EQ(a.hostPrefix, c.wantHostPrefix);
    EXPECT_EQ(a.path, c.wantPath);
  }
}

TEST(S3BucketNameTest, NamesAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string bucket;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"abc", ""},
      {"qvex-state.2024", ""},
      {std::string(63, 'a'), ""},
      {"ab", "bucket name \"ab\" must be 3 to 63 characters long"},
      {std::string(64, 'a'),
       "bucket name \"" + std::string(64, 'a') + "\" must be 3 to 63 characters long"},
      {"Qvex-State",
       "bucket name \"Qvex-State\" may only hold lowercase letters, digits, dots and hyphens"},
      {"qvex_state",
       "bucket name \"qvex_state\" may only hold lowercase letters, digits, dots and hyphens"},
      {"evil.com/x",
       "bucket name \"evil.com/x\" may only hold lowercase letters, digits, dots "
       "and hyphens"},
      {"-qvex", "bucket name \"-qvex\" must start and end with a letter or a digit"},
      {"qvex.", "bucket name \"qvex.\" must start and end with a letter or a digit"},
      {"qvex..state", "bucket name \"qvex..state\" must not hold two dots in a row"},
      {"192.168.5.4", "bucket name \"192.168.5.4\" must not be an IP address"},
      {"10.0.0.300", "bucket name \"10.0.0.300\" must not be an IP address"},
      {"1.2.3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    auto r = CheckBucketName(c.bucket);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

void s3Error(httplib::Response& res, int status, const std::string& code,
             const std::string& message) {
  res.status = status;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                      "</Code><Message>" + message +
                      "</Message><RequestId>req-s3</RequestId><HostId>host-1</HostId></Error>",
                  "application/xml");
}

class S3FakeTest : public ::testing::Test {
 protected:
  S3FakeTest() {
    env.set("HOME", home.path());
    env.set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    env.set("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  }

  void init(const std::string& endpoint) {
    env.set("AWS_ENDPOINT_URL_S3", endpoint);
    auto r = InitClient("us-east-1", "", {}, {}, {}, false, base::Logger());
    ASSERT_TRUE(r) << r.error().message();
    session = std::move(*r);
    // Retries without the waits between them.
    session.S3.Retry.MaxBackoff = std::chrono::milliseconds(1);
  }

  testing::CleanAWSEnv env;
  testing::TempDir home;
  Client session;
  base::Context ctx = base::Context::background();
};

TEST_F(S3FakeTest, OnlyTransientFailuresAreRetried) {
  struct Case {
    int status;
    std::string code;
    int wantRequests;  // 2: the second attempt succeeded
    bool conditionFailed;
  };
  const std::vector<Case> cases = {
      {412, "PreconditionFailed", 1, true}, {409, "ConditionalRequestConflict", 1, true},
      {403, "AccessDenied", 1, false},      {503, "SlowDown", 2, false},
      {500, "InternalError", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakeServer server([&](const httplib::Request&, httplib::Response& res, int n) {
      if (n == 0) return s3Error(res, c.status, c.code, "first answer");
      res.set_header("ETag", "\"etag-2\"");
    });
    init(server.url());
    auto put = S3PutObject(ctx, session.S3, "qvex-state", "lock/state.json", "{}",
                           S3PutCondition::IfNoneMatch());
    EXPECT_EQ(static_cast<int>(server.requests().size()), c.wantRequests);
    if (c.wantRequests == 2) {
      ASSERT_TRUE(put) << put.error().message();
      EXPECT_EQ(*put, "\"etag-2\"");
      continue;
    }
    ASSERT_FALSE(put);
    EXPECT_EQ(IsS3ConditionFailed(put.error()), c.conditionFailed);
    EXPECT_EQ(put.error().message(),
              "operation error S3: PutObject, https response error StatusCode: " +
                  std::to_string(c.status) + ", RequestID: req-s3, api error " + c.code +
                  ": first answer");
  }
}

TEST_F(S3FakeTest, PutSendsTheConditionAndThePayloadHashAtThePathStyleAddress) {
  FakeServer server([](const httplib::Request&, httplib::Response& res, int) {
    res.set_header("ETag", "\"new\"");
  });
  init(server.url());
  const std::string body = "module \"product\" {}\n";
  auto put = S3PutObject(ctx, session.S3, "qvex-state", "qvex/demo/main tf", body,
                         S3PutCondition::IfMatch("\"old\""), "AES256");
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(*put, "\"new\"");

  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/qvex-state/qvex/demo/main%20tf");
  EXPECT_EQ(sent[0].body, body);
  EXPECT_EQ(sent[0].header("If-Match"), "\"old\"");
  EXPECT_EQ(sent[0].header("If-None-Match"), "");
  EXPECT_EQ(sent[0].header("x-amz-server-side-encryption"), "AES256");
  EXPECT_EQ(sent[0].header("x-amz-content-sha256"), base::HexEncode(base::SHA256(body)));
  EXPECT_THAT(sent[0].header("Authorization"),
              HasSubstr("/us-east-1/s3/aws4_request, SignedHeaders=amz-sdk-invocation-id;"
                        "amz-sdk-request;host;if-match;x-amz-content-sha256;x-amz-date;"
                        "x-amz-server-side-encryption, "));

  // A replace-only write needs the ETag it replaces: without one it would overwrite anything.
  auto blind = S3PutObject(ctx, session.S3, "qvex-state", "k", "", S3PutCondition::IfMatch(""));
  ASSERT_FALSE(blind);
  EXPECT_EQ(blind.error().message(),
            "operation error S3: PutObject, an ETag is required for a conditional write");
  auto badBucket = S3GetObject(ctx, session.S3, "Qvex", "k");
  ASSERT_FALSE(badBucket);
  EXPECT_EQ(badBucket.error().message(),
            "operation error S3: GetObject, bucket name \"Qvex\" may only hold lowercase letters, "
            "digits, dots and hyphens");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(S3FakeTest, HeadBucketGivesTheRegionAlsoWhenRedirected) {
  struct Case {
    int status;
    std::string regionHeader;
    std::string wantRegion;  // empty: an error with wantCode
    std::string wantCode;
  };
  const std::vector<Case> cases = {
      {200, "us-east-1", "us-east-1", ""}, {301, "eu-central-1", "eu-central-1", ""},
      {301, "", "", "PermanentRedirect"},  {403, "eu-central-1", "", "Forbidden"},
      {404, "", "", "NotFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.regionHeader);
    FakeServer server([&](const httplib::Request&, httplib::Response& res, int) {
      res.status = c.status;
      if (!c.regionHeader.empty()) res.set_header("x-amz-bucket-region", c.regionHeader);
    });
    init(server.url());
    auto region = S3HeadBucket(ctx, session.S3, "qvex-state");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "HEAD");
    EXPECT_EQ(server.requests()[0].target, "/qvex-state");
    if (!c.wantRegion.empty()) {
      ASSERT_TRUE(region) << region.error().message();
      EXPECT_EQ(*region, c.wantRegion);
    } else {
      ASSERT_FALSE(region);
      const APIError* e = base::errors::as<APIError>(region.error());
      ASSERT_NE(e, nullptr) << region.error().message();
      EXPECT_EQ(e->code, c.wantCode);
      EXPECT_EQ(e->httpStatus, c.status);
    }
  }
}

TEST_F(S3FakeTest, AnUnreachableEndpointNamesTheBucket) {
  // A port nobody listens on: taken, then closed.
  std::string url;
  {
    FakeServer gone([](const httplib::Request&, httplib::Response&, int) {});
    url = gone.url();
  }
  init(url);
  session.S3.Retry.MaxAttempts = 2;
  auto got = S3GetObject(ctx, session.S3, "qvex-state", "qvex/demo/main.tf");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(),
              StartsWith("operation error S3: GetObject, exceeded maximum number of attempts, 2, "
                         "https response error StatusCode: 0, RequestID: , request send failed, "
                         "Get \"" +
                         url + "/qvex-state/qvex/demo/main.tf\": "));
  EXPECT_NE(base::errors::as<base::http::TransportError>(got.error()), nullptr);
}

}  // namespace
}  // namespace qvex::aws
