// The call layer against a fake endpoint: request shape and signing, error answers of every
// protocol, retries, the retry quota and the context's limits.
#include "aws/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_server.h"

namespace qvex::aws {
namespace {

using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ServiceClient clientFor(const FakeServer& server, Service service, std::string sessionToken = "") {
  ServiceClient c;
  c.Service = service;
  c.Endpoint = Endpoint{server.url(), "us-east-1", std::string(ServiceID(service)), true};
  c.HTTP = std::make_shared<base::http::Client>();
  c.Credentials = std::make_shared<CredentialsProvider>(
      [sessionToken](const base::Context&) -> base::Result<Credentials> {
        return Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", sessionToken,
                           std::nullopt, "test"};
      });
  c.Quota = std::make_shared<RetryQuota>();
  return c;
}

// Short waits for the tests that are about what is retried, not about how long.
ServiceClient quickRetries(ServiceClient c) {
  c.Retry.MaxBackoff = std::chrono::milliseconds(20);
  return c;
}

TEST(ProtocolTest, QueryCallIsSignedFormPost) {
  FakeServer server([](const httplib::Request&, httplib::Response& res, int) {
    res.set_content("<DescribeVpcsResponse><vpcSet/></DescribeVpcsResponse>", "text/xml");
  });
  auto svc = clientFor(server, Service::EC2, "SESSIONTOKEN");
  auto xml = callQuery(
      base::Context::background(), svc, "DescribeVpcs",
      {{"VpcId.1", "vpc-1"}, {"Filter.1.Name", "tag:Name"}, {"Filter.1.Value.1", "a b/c"}});
  ASSERT_TRUE(xml) << xml.error().message();
  EXPECT_EQ(*xml, "<DescribeVpcsResponse><vpcSet/></DescribeVpcsResponse>");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/");
  EXPECT_EQ(r.body,
            "Action=DescribeVpcs&Version=2016-11-15&VpcId.1=vpc-1&Filter.1.Name=tag%3AName&"
            "Filter.1.Value.1=a%20b%2Fc");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(r.header("X-Amz-Security-Token"), "SESSIONTOKEN");
  EXPECT_EQ(r.header("x-amz-content-sha256"), "");
  EXPECT_EQ(r.header("amz-sdk-request"), "attempt=1; max=8");
  EXPECT_THAT(r.header("Authorization"), StartsWith("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"));
  EXPECT_THAT(r.header("Authorization"), HasSubstr("/us-east-1/ec2/aws4_request, SignedHeaders="
                                                   "amz-sdk-invocation-id;amz-sdk-request;"
                                                   "content-type;host;x-amz-date;"
                                                   "x-amz-security-token, Signature="));
}

TEST(ProtocolTest, RESTJSONCallSendsPathQueryAndBody) {
  FakeServer server([](const httplib::Request& req, httplib::Response& res, int) {
    if (req.method == "DELETE") return;  // an empty answer
    res.set_content(R"({"cluster":{"name":"demo"}})", "application/json");
  });
  auto svc = clientFor(server, Service::EKS);
  auto got = callRESTJSON(base::Context::background(), svc, "ListNodegroups", "GET",
                          "/clusters/demo/node-groups", {{"maxResults", "10"}, {"next", "a/b"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["cluster"]["name"], "demo");
  auto posted = callRESTJSON(base::Context::background(), svc, "CreateThing", "POST", "/things", {},
                             nlohmann::json{{"name", "x"}});
  ASSERT_TRUE(posted);
  auto empty =
      callRESTJSON(base::Context::background(), svc, "DeleteThing", "DELETE", "/things/x", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, nlohmann::json::object());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/clusters/demo/node-groups?maxResults=10&next=a%2Fb");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_THAT(reqs[0].header("Authorization"), HasSubstr("/us-east-1/eks/aws4_request"));
  EXPECT_EQ(reqs[1].body, R"({"name":"x"})");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
}

TEST(ProtocolTest, EndpointWithBasePath) {
  FakeServer server([](const httplib::Request&, httplib::Response& res, int) {
    res.set_content("{}", "application/json");
  });
  auto svc = clientFor(server, Service::EKS);
  svc.Endpoint->URL = server.url() + "/prefix/";
  ASSERT_TRUE(callRESTJSON(base::Context::background(), svc, "DescribeCluster", "GET",
                           "/clusters/demo", {}));
  EXPECT_EQ(server.requests().at(0).target, "/prefix/clusters/demo");
}

TEST(ProtocolTest, ErrorAnswersOfEveryProtocol) {
  struct Case {
    std::string name;
    Service service;
    int status;
    httplib::Headers headers;
    std::string body;
    std::string code, message, requestID;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ec2 xml",
       Service::EC2,
       400,
       {},
       "<Response><Errors><Error><Code>InvalidVpcID.NotFound</Code><Message>The vpc ID 'vpc-1' "
       "does not exist</Message></Error></Errors><RequestID>req-ec2</RequestID></Response>",
       "InvalidVpcID.NotFound",
       "The vpc ID 'vpc-1' does not exist",
       "req-ec2",
       "operation error EC2: Op, https response error StatusCode: 400, RequestID: req-ec2, api "
       "error InvalidVpcID.NotFound: The vpc ID 'vpc-1' does not exist"},
      {"iam xml",
       Service::IAM,
       404,
       {},
       "<ErrorResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\"><Error><Type>Sender"
       "</Type><Code>NoSuchEntity</Code><Message>The role with name x cannot be found.</Message>"
       "</Error><RequestId>req-iam</RequestId></ErrorResponse>",
       "NoSuchEntity",
       "The role with name x cannot be found.",
       "req-iam",
       "operation error IAM: Op, https response error StatusCode: 404, RequestID: req-iam, "
       "NoSuchEntity: The role with name x cannot be found."},
      {"iam unmodeled code",
       Service::IAM,
       403,
       {},
       "<ErrorResponse><Error><Code>AccessDenied</Code><Message>not allowed</Message></Error>"
       "<RequestId>r</RequestId></ErrorResponse>",
       "AccessDenied",
       "not allowed",
       "r",
       "operation error IAM: Op, https response error StatusCode: 403, RequestID: r, api error "
       "AccessDenied: not allowed"},
      {"eks header code",
       Service::EKS,
       404,
       {{"x-amzn-ErrorType", "ResourceNotFoundException:http://internal.amazon.com/"},
        {"x-amzn-RequestId", "req-eks"}},
       R"({"message":"No cluster found for name: x."})",
       "ResourceNotFoundException",
       "No cluster found for name: x.",
       "req-eks",
       "operation error EKS: Op, https response error StatusCode: 404, RequestID: req-eks, "
       "ResourceNotFoundException: No cluster found for name: x."},
      {"eks body type",
       Service::EKS,
       400,
       {{"x-amzn-RequestId", "r2"}},
       R"({"__type":"com.amazonaws.eks#InvalidParameterException","Message":"bad"})",
       "InvalidParameterException",
       "bad",
       "r2",
       "operation error EKS: Op, https response error StatusCode: 400, RequestID: r2, "
       "InvalidParameterException: bad"},
      {"undecodable",
       Service::STS,
       403,
       {},
       "<html>denied</html>",
       "UnknownError",
       "UnknownError",
       "",
       "operation error STS: Op, https response error StatusCode: 403, RequestID: , api error "
       "UnknownError: UnknownError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&c](const httplib::Request&, httplib::Response& res, int) {
      res.status = c.status;
      for (const auto& [k, v] : c.headers) res.set_header(k, v);
      res.set_content(c.body, "text/plain");
    });
    auto svc = clientFor(server, c.service);
    base::Error err("");
    if (c.service == Service::EKS) {
      auto r = callRESTJSON(base::Context::background(), svc, "Op", "GET", "/x", {});
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      auto r = callQuery(base::Context::background(), svc, "Op", {});
      ASSERT_FALSE(r);
      err = r.error();
    }
    EXPECT_EQ(err.message(), c.want);
    const APIError* detail = base::errors::as<APIError>(base::wrap("outer", err));
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->code, c.code);
    EXPECT_EQ(detail->message, c.message);
    EXPECT_EQ(detail->requestID, c.requestID);
    EXPECT_EQ(detail->httpStatus, c.status);
    EXPECT_EQ(detail->operation, "Op");
    EXPECT_TRUE(isErrorCode(base::wrap("failed to do it", err), c.code));
    EXPECT_FALSE(isErrorCode(err, "SomethingElse"));
    EXPECT_EQ(server.requests().size(), 1u) << "client errors are not retried";
  }
}

// The real retry policy: 8 attempts, no wait above 5 s, measured on the server's side.
TEST(ProtocolTest, ThrottlingIsRetriedEightTimesWithBoundedWaits) {
  FakeServer server([](const httplib::Request&, httplib::Response& res, int) {
    res.status = 400;
    res.set_content(
        "<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>Request limit "
        "exceeded.</Message></Error></Errors><RequestID>r</RequestID></Response>",
        "text/xml");
  });
  auto svc = clientFor(server, Service::EC2);
  auto r = callQuery(base::Context::background(), svc, "DescribeImages", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "operation error EC2: DescribeImages, exceeded maximum number of attempts, 8, https "
            "response error StatusCode: 400, RequestID: r, api error RequestLimitExceeded: "
            "Request limit exceeded.");
  EXPECT_TRUE(isErrorCode(r.error(), "RequestLimitExceeded"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 8u);
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_LE(reqs[i].at - reqs[i - 1].at, std::chrono::milliseconds(5500)) << "attempt " << i + 1;
    EXPECT_EQ(reqs[i].header("amz-sdk-request"), "attempt=" + std::to_string(i + 1) + "; max=8");
    EXPECT_EQ(reqs[i].header("amz-sdk-invocation-id"), reqs[0].header("amz-sdk-invocation-id"));
  }
  // Seven retries drew 5 tokens each.
  EXPECT_EQ(svc.Quota->available(), RetryQuota::kCapacity - 7 * RetryQuota::kRetryCost);
}

TEST(ProtocolTest, TransientFailuresThenSuccess) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"503", 503, ""},
      {"500 InternalError", 500,
       "<ErrorResponse><Error><Code>InternalError</Code><Message>x</Message></Error>"
       "</ErrorResponse>"},
      {"throttling code on 400", 400,
       "<ErrorResponse><Error><Code>Throttling</Code><Message>Rate exceeded</Message></Error>"
       "</ErrorResponse>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&c](const httplib::Request&, httplib::Response& res, int n) {
      if (n < 2) {
        res.status = c.status;
        res.set_content(c.body, "text/xml");
        return;
      }
      res.set_content("<GetRoleResponse/>", "text/xml");
    });
    auto svc = quickRetries(clientFor(server, Service::IAM));
    auto r = callQuery(base::Context::background(), svc, "GetRole", {{"RoleName", "x"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "<GetRoleResponse/>");
    EXPECT_EQ(server.requests().size(), 3u);
    // The successful retry gave its tokens back.
    EXPECT_EQ(svc.Quota->available(), RetryQuota::kCapacity - RetryQuota::kRetryCost);
  }
}

TEST(ProtocolTest, ConnectionFailuresAreRetried) {
  int port;
  {
    FakeServer gone([](const httplib::Request&, httplib::Response&, int) {});
    port = gone.port();
  }
  ServiceClient svc;
  svc.Service = Service::STS;
  svc.Endpoint = Endpoint{"http://127.0.0.1:" + std::to_string(port), "us-east-1", "sts", true};
  svc.HTTP = std::make_shared<base::http::Client>();
  svc.Quota = std::make_shared<RetryQuota>();
  svc.Retry.MaxBackoff = std::chrono::milliseconds(5);
  auto r = callQuery(base::Context::background(), svc, "GetCallerIdentity", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("operation error STS: GetCallerIdentity, exceeded maximum number of "
                         "attempts, 8, https response error StatusCode: 0, RequestID: , request "
                         "send failed, Post \"http://127.0.0.1:"));
  EXPECT_NE(base::errors::as<base::http::TransportError>(r.error()), nullptr);
  EXPECT_EQ(svc.Quota->available(), RetryQuota::kCapacity - 7 * RetryQuota::kRetryCost);
}

TEST(ProtocolTest, EmptyRetryQuotaStopsRetries) {
  FakeServer server([](const httplib::Request&, httplib::Response& res, int) { res.status = 503; });
  auto svc = quickRetries(clientFor(server, Service::EC2));
  while (svc.Quota->acquire(1)) {
  }
  svc.Quota->release(7);  // one retry's worth and a little
  auto r = callQuery(base::Context::background(), svc, "DescribeVpcs", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "operation error EC2: DescribeVpcs, failed to get rate limit token, retry quota "
            "exceeded, 2 available, 5 requested");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(base::errors::as<APIError>(r.error())->httpStatus, 503);
}

TEST(ProtocolTest, AnswerThatNeverComesEndsWithTheContext) {
  FakeServer* self = nullptr;
  FakeServer server([&self](const httplib::Request&, httplib::Response&, int) { self->hang(); });
  self = &server;
  auto svc = clientFor(server, Service::EKS);
  auto ctx = base::Context::background().withTimeout(std::chrono::milliseconds(300));
  auto r = callRESTJSON(ctx, svc, "DescribeCluster", "GET", "/clusters/demo", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::errors::is(r.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(r.error().message(),
            "operation error EKS: DescribeCluster, https response error StatusCode: 0, "
            "RequestID: , canceled, context deadline exceeded");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ProtocolTest, CancelDuringBackoffEndsTheCall) {
  auto ctx = base::Context::background().withCancel();
  FakeServer server([&ctx](const httplib::Request&, httplib::Response& res, int) {
    res.status = 503;
    ctx.cancel();
  });
  auto svc = clientFor(server, Service::EC2);
  auto r = callQuery(ctx, svc, "DescribeVpcs", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::errors::is(r.error(), base::ErrCanceled));
  EXPECT_EQ(r.error().message(),
            "operation error EC2: DescribeVpcs, https response error StatusCode: 0, RequestID: , "
            "canceled, context canceled");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ProtocolTest, CredentialFailureIsNotRetriedAndNamesNoSecret) {
  FakeServer server([](const httplib::Request&, httplib::Response&, int) {});
  auto svc = clientFor(server, Service::EKS);
  int fetches = 0;
  svc.Credentials = std::make_shared<CredentialsProvider>(
      [&fetches](const base::Context&) -> base::Result<Credentials> {
        ++fetches;
        return base::Error("no EC2 IMDS role found");
      });
  auto r = callRESTJSON(base::Context::background(), svc, "DescribeCluster", "GET",
                        "/clusters/demo", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "operation error EKS: DescribeCluster, get identity: get credentials: failed to "
            "refresh cached credentials, no EC2 IMDS role found");
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ProtocolTest, MissingEndpointIsReportedAtTheCall) {
  ServiceClient svc;
  svc.Service = Service::EC2;
  svc.Endpoint = base::Error("an AWS region is required, but was not found");
  auto r = callQuery(base::Context::background(), svc, "DescribeVpcs", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "operation error EC2: DescribeVpcs, failed to resolve service endpoint, an AWS region "
            "is required, but was not found");
}

TEST(ProtocolTest, ParseEndpointURL) {
  struct Case {
    std::string url, scheme, host, basePath, err;
  };
  const std::vector<Case> cases = {
      {"https://ec2.us-east-1.amazonaws.com", "https", "ec2.us-east-1.amazonaws.com", "", ""},
      {"https://host:443/", "https", "host", "", ""},
      {"http://127.0.0.1:5000/base/", "http", "127.0.0.1:5000", "/base", ""},
      {"HTTP://h:80", "http", "h", "", ""},
      {"ftp://h", "", "", "", "invalid endpoint URL \"ftp://h\": scheme must be http or https"},
      {"localhost:5000", "", "", "", "invalid endpoint URL \"localhost:5000\": no scheme"},
      {"https://user:secret@h", "", "", "",
       "invalid endpoint URL: user information is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parseEndpointURL(c.url);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->basePath, c.basePath);
  }
}

}  // namespace
}  // namespace qvex::aws
