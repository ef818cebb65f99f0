// The lookups against a fake AWS endpoint with canned answers, for what moto cannot show: paged
// answers, failures of single calls among many, and the lookups running at once while their
// joined errors keep the order of the lookups made one after another, whichever answer comes in
// first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "aws/api_calls.h"
#include "aws/eks_inventory.h"
#include "aws/protocol.h"
#include "aws/qvex_resources.h"
#include "aws/session.h"
#include "aws_test_env.h"
#include "base/strings.h"
#include "fake_server.h"
#include "product/resources.h"

namespace qvex::aws {
namespace {

using ::testing::ElementsAre;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The form parameters of a query-protocol request.
httplib::Params form(const httplib::Request& req) {
  httplib::Params params;
  // The body has the form of a URL query string, so httplib's own parser splits it at '&' and '='
  // and undoes the percent-encoding.
  httplib::detail::parse_query_text(req.body, params);
  return params;
}

// Gives "" for a missing parameter as well as for an empty one; the tests call contains() where
// the difference matters.
std::string param(const httplib::Params& p, const std::string& name) {
  auto it = p.find(name);
  return it == p.end() ? "" : it->second;
}

// The same lookup on a recorded request, for checks made after the server has answered. A body
// without form parameters, such as the JSON sent to EKS, gives "".
std::string formParam(const FakeServer::Recorded& r, const std::string& name) {
  httplib::Params params;
  httplib::detail::parse_query_text(r.body, params);
  return param(params, name);
}

// The root element is made from the action, so DescribeVpcs is answered as DescribeVpcsResponse.
// The inner text goes in as it is, without escaping, and has to be well-formed XML.
void ec2Answer(httplib::Response& res, const std::string& action, const std::string& inner) {
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + action +
                      "Response xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>"
                      "req-1</requestId>" +
                      inner + "</" + action + "Response>",
                  "text/xml");
}

// EC2 wraps its errors in Response, Errors and Error, unlike the IAM form below; a handler must
// use the one that belongs to the service asked.
void ec2Error(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
  res.status = status;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>" +
                      code + "</Code><Message>" + msg +
                      "</Message></Error></Errors><RequestID>req-e</RequestID></Response>",
                  "text/xml");
}

// IAM's form has ErrorResponse as the root with a single Error directly inside it.
void iamError(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
  res.status = status;
  res.set_content(
      "<ErrorResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\"><Error><Type>"
      "Sender</Type><Code>" +
          code + "</Code><Message>" + msg +
          "</Message></Error><RequestId>req-i</RequestId></ErrorResponse>",
      "text/xml");
}

// Here the error code travels in a header and only the message in the JSON body. The isErrorCode
// checks on EKS errors depend on that header.
void eksError(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
  res.status = status;
  res.set_header("x-amzn-ErrorType", code);
  res.set_content(nlohmann::json{{"message", msg}}.dump(), "application/json");
}

void eksAnswer(httplib::Response& res, const nlohmann::json& body) {
  res.set_content(body.dump(), "application/json");
}

// Lets a handler hold its answer until another request has been answered, so that a test decides
// the order in which answers of lookups running at once come in. Gives up after a while, so that
// a test of lookups that do not run at once fails instead of hanging.
class Arrivals {
 public:
  // Wakes all waiters, since several handlers may be waiting for different names and each checks
  // for its own.
  void answered(const std::string& what) {
    std::lock_guard lock(mu_);
    done_.push_back(what);
    cv_.notify_all();
  }
  // Returns false when the time ran out. The wait gives up the mutex meanwhile, so that the
  // handler being waited for can get into answered(). This works because httplib runs handlers on
  // several threads.
  bool awaitAnswered(const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return std::find(done_.begin(), done_.end(), what) != done_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Names are added and not removed, so a wait that begins after the answer still finds it and
  // returns at once.
  std::vector<std::string> done_;
};

// A test first starts its server, then calls init with it, and only then makes lookups through
// session. The server is a local of the test and so is gone before the members of this fixture
// are.
class FakeAWSTest : public ::testing::Test {
 protected:
  FakeAWSTest() {
    // AWS configuration is looked for under HOME by default, so an own directory keeps the files
    // of the user running the tests out of the results.
    env.set("HOME", home.path());
    // Requests have to be signed with some key pair; FakeServer does not check the signature.
    env.set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    env.set("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  }

  void init(const FakeServer& server) {
    // The URL holds a port known only once the server runs, so it cannot be set in the
    // constructor, and it has to stand in the environment before InitClient builds the session.
    env.set("AWS_ENDPOINT_URL", server.url());
    RegionSnapshotIDs snapshots;
    // The region key is the one passed to InitClient. The snapshot test relies on the two IDs
    // coming back out of the session.
    snapshots.Ubuntu = {{"us-east-1", "snap-ubuntu"}};
    snapshots.K8s = {{"us-east-1", "snap-k8s"}};
    auto r = InitClient("us-east-1", "", snapshots, {}, {}, true, base::Logger());
    ASSERT_TRUE(r) << r.error().message();
    session = std::move(*r);
  }

  // The snapshots of the session's check, as the command looks them up.
  NamedByKind sessionSnapshots() const {
    // Reads the session, so it gives the IDs only after init.
    return {{product::kUbuntuSnapshot, session.UbuntuSnapshotID},
            {product::kK8sSnapshot, session.K8sSnapshotID}};
  }

  // The query actions (or EKS paths) the server received, in order.
  static std::vector<std::string> calls(const FakeServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      // Query-protocol requests name their action in the body. EKS requests have none there and
      // are listed by method and target, with the target still percent-encoded as it was sent.
      std::string action = formParam(r, "Action");
      out.push_back(action.empty() ? r.method + " " + r.target : action);
    }
    return out;
  }

  // A joined error holds one failure a line, so the number and order of the lines are those of the
  // failures. An empty message still gives one, empty, line.
  static std::vector<std::string> lines(const base::Error& err) {
    std::vector<std::string> out;
    std::string msg = err.message();
    std::size_t start = 0;
    // For "a\nb" the loop finds the break at 1, keeps "a" and goes on from 2; no further break is
    // found and the rest, "b", is added after the loop.
    for (std::size_t nl; (nl = msg.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(msg.substr(start, nl - start));
    }
    out.push_back(msg.substr(start));
    return out;
  }

  testing::CleanAWSEnv env;
  testing::TempDir home;
  // Only a default-made client until init moves the real one in.
  Client session;
  base::Context ctx = base::Context::background();
};

// Serves both as the server's answer and as direct input to parseDescribeCluster. The order of the
// three subnets decides the order of the gateway failures, and the two kinds of security group end
// up in one lookup.
const nlohmann::json kCluster = {{"cluster",
                                  {{"name", "demo"},
                                   {"status", "ACTIVE"},
                                   {"resourcesVpcConfig",
                                    {{"vpcId", "vpc-1"},
                                     {"subnetIds", {"subnet-1", "subnet-2", "subnet-3"}},
                                     {"securityGroupIds", {"sg-extra"}},
                                     {"clusterSecurityGroupId", "sg-cluster"}}}}}};

TEST_F(FakeAWSTest, NodegroupsOfTheFirstPageOnlyAndEveryFailureJoined) {
  // Declared before the server and so destroyed after it: the server's handlers use it until the
  // server's destructor has joined its thread.
  Arrivals arrivals;
  FakeServer server([&](const httplib::Request& req, httplib::Response& res, int) {
    // The path comes without the query, so a request for the second page would be answered by the
    // listing below too; that none is made shows in the recorded targets.
    if (req.path == "/clusters/demo") return eksAnswer(res, kCluster);
    // A second page exists, but only the first one is used.
    if (req.path == "/clusters/demo/node-groups") {
      return eksAnswer(res,
                       {{"nodegroups", {"ng-b", "ng-a", "ng-c", "ng-d"}}, {"nextToken", "p2"}});
    }
    if (req.path == "/clusters/demo/node-groups/ng-a") {
      // The first failure in list order is the last to be answered.
      arrivals.awaitAnswered("/clusters/demo/node-groups/ng-c");
      return eksError(res, 403, "AccessDeniedException", "not allowed to see ng-a");
    }
    if (req.path == "/clusters/demo/node-groups/ng-c") {
      // The response is filled in before answered() lets the ng-a handler go on.
      eksError(res, 404, "ResourceNotFoundException", "No node group found for name: ng-c.");
      return arrivals.answered(req.path);
    }
    // The other groups, ng-b and ng-d, are found: the name is whatever follows the last slash.
    std::string name = req.path.substr(req.path.rfind('/') + 1);
    eksAnswer(res, {{"nodegroup", {{"nodegroupName", name}, {"status", "ACTIVE"}}}});
  });
  init(server);

  auto inv = DescribeEKSCluster(ctx, session, "demo");
  // Two of the four groups were described, yet the result is an error and not a partial inventory.
  ASSERT_FALSE(inv);
  auto failed = lines(inv.error());
  ASSERT_EQ(failed.size(), 2u) << inv.error().message();
  // ng-a stands before ng-c in the listing and so comes first here, although its answer was held
  // back until ng-c had failed.
  EXPECT_THAT(failed[0], HasSubstr("not allowed to see ng-a"));
  EXPECT_THAT(failed[1], HasSubstr("No node group found for name: ng-c."));
  auto asked = calls(server);
  // One call for the cluster, one for the listing and four for the groups: 1 + 1 + 4 = 6.
  ASSERT_EQ(asked.size(), 6u);
  // The first two calls have a fixed order, as each needs the answer before it. The four that
  // follow run at once and may arrive in any order.
  EXPECT_THAT(std::vector(asked.begin(), asked.begin() + 2),
              ElementsAre("GET /clusters/demo", "GET /clusters/demo/node-groups"));
  EXPECT_THAT(std::vector(asked.begin() + 2, asked.end()),
              UnorderedElementsAre(
                  "GET /clusters/demo/node-groups/ng-b", "GET /clusters/demo/node-groups/ng-a",
                  "GET /clusters/demo/node-groups/ng-c", "GET /clusters/demo/node-groups/ng-d"));
}

TEST_F(FakeAWSTest, NodegroupsInListOrder) {
  FakeServer server([](const httplib::Request& req, httplib::Response& res, int) {
    if (req.path == "/clusters/demo") return eksAnswer(res, kCluster);
    if (req.path == "/clusters/demo/node-groups") {
      // Not in alphabetical order, so that a sorted result would fail the test.
      return eksAnswer(res, {{"nodegroups", {"zeta", "alpha"}}});
    }
    std::string name = req.path.substr(req.path.rfind('/') + 1);
    eksAnswer(res, {{"nodegroup", {{"nodegroupName", name}}}});
  });
  init(server);
  auto inv = DescribeEKSCluster(ctx, session, "demo");
  ASSERT_TRUE(inv) << inv.error().message();
  ASSERT_EQ(inv->nodegroups.size(), 2u);
  EXPECT_EQ(inv->nodegroups[0].NodegroupName, "zeta");
  EXPECT_EQ(inv->nodegroups[1].NodegroupName, "alpha");
  EXPECT_EQ(inv->cluster.ResourcesVpcConfig->VpcId, "vpc-1");
}

TEST_F(FakeAWSTest, ClusterLookupFailures) {
  FakeServer server([](const httplib::Request& req, httplib::Response& res, int) {
    if (req.path == "/clusters/locked") {
      return eksError(res, 403, "AccessDeniedException", "denied");
    }
    if (req.path == "/clusters/demo") return eksAnswer(res, kCluster);
    // The listing of demo's node groups ends up here, so the cluster itself is found and the step
    // after it fails.
    eksError(res, 400, "InvalidParameterException", "bad listing");
  });
  init(server);

  auto list = DescribeEKSCluster(ctx, session, "demo");
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(),
              StartsWith("failed to list EKS cluster \"demo\"'s node groups: "));
  EXPECT_THAT(list.error().message(), HasSubstr("bad listing"));

  // Being denied is no answer to whether the cluster exists: it has to come back as an error and
  // not as false.
  auto exists = IsClusterExist(ctx, session, "locked");
  ASSERT_FALSE(exists);
  EXPECT_THAT(exists.error().message(), StartsWith("failed to describe cluster \"locked\": "));
  // The code must still be found under the text that was put in front of the message.
  EXPECT_TRUE(isErrorCode(exists.error(), "AccessDeniedException"));
}

const std::string kControllerArn = "arn:aws:iam::123456789012:role/demo-qvex-controller";
// The ARN as one path segment.
const std::string kControllerSegment =
    "arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fdemo-qvex-controller";

TEST_F(FakeAWSTest, AccessEntryCallsGoWhereEKSServesThem) {
  FakeServer server([](const httplib::Request& req, httplib::Response& res, int) {
    // Has to come before the general POST branch below, which would otherwise answer the create
    // call as if a policy had been associated.
    if (req.method == "POST" && req.path == "/clusters/demo/access-entries") {
      // The entry exists already: EKS answers 409.
      return eksError(res, 409, "ResourceInUseException",
                      "The specified access entry resource is already in use on this cluster.");
    }
    // Listing and associating policies use the same path and differ only in the method, GET or
    // POST.
    if (req.method == "GET" && req.path.ends_with("/access-policies")) {
      return eksAnswer(res, {{"associatedAccessPolicies", nlohmann::json::array()}});
    }
    if (req.method == "POST") {
      return eksAnswer(res, {{"clusterName", "demo"},
                             {"associatedAccessPolicy",
                              {{"policyArn", "arn:p"}, {"accessScope", {{"type", "cluster"}}}}}});
    }
    if (req.method == "DELETE") return eksAnswer(res, nlohmann::json::object());
    // What remains is the GET for a single entry.
    eksAnswer(res, {{"accessEntry",
                     {{"principalArn", kControllerArn}, {"type", "STANDARD"}, {"createdAt", 5}}}});
  });
  init(server);

  // A conflict is not taken for success here: the caller gets the error, with the code and the
  // HTTP status in it, and can tell an existing entry from other failures.
  auto created = eksCreateAccessEntry(
      ctx, session.EKS, "demo",
      {.PrincipalArn = kControllerArn, .Username = "admin", .Type = "STANDARD"});
  ASSERT_FALSE(created);
  EXPECT_TRUE(isErrorCode(created.error(), "ResourceInUseException"));
  EXPECT_THAT(created.error().message(), HasSubstr("StatusCode: 409"));

  auto described = eksDescribeAccessEntry(ctx, session.EKS, "demo", kControllerArn);
  ASSERT_TRUE(described && described->AccessEntry) << described.error().message();
  EXPECT_EQ(described->AccessEntry->Type, "STANDARD");
  auto associated = eksAssociateAccessPolicy(ctx, session.EKS, "demo", kControllerArn, "arn:p",
                                             {.Type = "cluster"});
  ASSERT_TRUE(associated) << associated.error().message();
  EXPECT_EQ(associated->AssociatedAccessPolicy->AccessScope.Type, "cluster");
  auto policies = eksListAssociatedAccessPolicies(ctx, session.EKS, "demo", kControllerArn);
  ASSERT_TRUE(policies) << policies.error().message();
  auto deleted = eksDeleteAccessEntry(ctx, session.EKS, "demo", kControllerArn);
  ASSERT_TRUE(deleted) << deleted.error().message();

  // Uses the encoded ARN: sent plainly, the '/' in "role/demo" would split it into two path
  // segments.
  const std::string entry = "/clusters/demo/access-entries/" + kControllerSegment;
  EXPECT_THAT(calls(server), ElementsAre("POST /clusters/demo/access-entries", "GET " + entry,
                                         "POST " + entry + "/access-policies",
                                         "GET " + entry + "/access-policies", "DELETE " + entry));
  auto reqs = server.requests();
  // Parsed before comparing, so the order of the keys does not matter, but an extra field, such as
  // an unset one sent as null, would fail. Request 0 is the create call and request 2 the
  // association.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body),
            nlohmann::json::parse(R"({"principalArn": ")" + kControllerArn +
                                  R"(", "username": "admin", "type": "STANDARD"})"));
  EXPECT_EQ(nlohmann::json::parse(reqs[2].body),
            nlohmann::json::parse(R"({"policyArn": "arn:p", "accessScope": {"type": "cluster"}})"));
}

TEST_F(FakeAWSTest, AccessEntryListsFollowEveryPage) {
  FakeServer server([](const httplib::Request& req, httplib::Response& res, int) {
    // A missing parameter gives "", which marks the request for a first page.
    std::string token = req.get_param_value("nextToken");
    if (req.path.ends_with("/access-policies")) {
      if (token.empty()) {
        // The innermost braces are a key and its value, the next ones the object, and the outer
        // ones the array that holds this single object.
        return eksAnswer(res, {{"associatedAccessPolicies", {{{"policyArn", "arn:p1"}}}},
                               {"nextToken", "again"}});
      }
      // A service that hands the same token back: the walk must stop.
      return eksAnswer(
          res, {{"associatedAccessPolicies", {{{"policyArn", "arn:p2"}}}}, {"nextToken", "again"}});
    }
    if (token.empty()) {
      // The token contains '/' and '+' on purpose: a '+' sent as it is would be read back as a
      // blank, and the branch for the second page would not match.
      return eksAnswer(res, {{"accessEntries", {"arn:1", "arn:2"}}, {"nextToken", "t/2+"}});
    }
    if (token == "t/2+") return eksAnswer(res, {{"accessEntries", {"arn:3"}}, {"nextToken", "t3"}});
    eksAnswer(res, {{"accessEntries", {"arn:4"}}});
  });
  init(server);

  auto arns = ListAccessEntries(ctx, session, "demo");
  ASSERT_TRUE(arns) << arns.error().message();
  // Three pages with 2 + 1 + 1 entries, joined in the order they came.
  EXPECT_THAT(*arns, ElementsAre("arn:1", "arn:2", "arn:3", "arn:4"));
  EXPECT_THAT(calls(server), ElementsAre("GET /clusters/demo/access-entries",
                                         "GET /clusters/demo/access-entries?nextToken=t%2F2%2B",
                                         "GET /clusters/demo/access-entries?nextToken=t3"));

  // The first answer gives the token "again", and the request made with it gets the same token
  // back. The walk then ends with an error, and the policies already read are not returned as if
  // they were the full list.
  auto looping = ListAssociatedAccessPolicies(ctx, session, "demo", kControllerArn);
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().message(),
            "ListAssociatedAccessPolicies answered the same nextToken \"again\" twice");
}

// A network whose route-table and gateway lookups partly fail.
//   subnet-1: one table with a local route, a route to a failing NAT gateway that also names an
//             internet gateway, a route to a working internet gateway and one to a virtual
//             private gateway;
//   subnet-2: its route-table lookup fails;
//   subnet-3: one table whose internet gateway lookup fails.
TEST_F(FakeAWSTest, GatewayFailuresAreJoinedInOrderAndTheRestIsStillLookedUp) {
  Arrivals arrivals;
  FakeServer server([&](const httplib::Request& req, httplib::Response& res, int) {
    // EC2 calls are told apart by the Action parameter in the body and not by the path.
    auto p = form(req);
    std::string action = param(p, "Action");
    if (action == "DescribeVpcs") {
      return ec2Answer(res, action,
                       "<vpcSet><item><vpcId>vpc-1</vpcId><dhcpOptionsId>dopt-1</dhcpOptionsId>"
                       "</item></vpcSet>");
    }
    if (action == "DescribeDhcpOptions") {
      return ec2Answer(
          res, action,
          "<dhcpOptionsSet><item><dhcpOptionsId>dopt-1</dhcpOptionsId></item></dhcpOptionsSet>");
    }
    if (action == "DescribeSubnets") {
      return ec2Answer(res, action,
                       "<subnetSet><item><subnetId>subnet-1</subnetId></item><item><subnetId>"
                       "subnet-2</subnetId></item><item><subnetId>subnet-3</subnetId></item>"
                       "</subnetSet>");
    }
    if (action == "DescribeRouteTables") {
      // Route tables are asked for one subnet at a time, with the subnet's ID as the first filter
      // value.
      std::string subnet = param(p, "Filter.1.Value.1");
      if (subnet == "subnet-1") {
        return ec2Answer(
            res, action,
            "<routeTableSet><item><routeTableId>rtb-1</routeTableId><routeSet>"
            "<item><gatewayId>local</gatewayId></item>"
            "<item><natGatewayId>nat-bad</natGatewayId><gatewayId>igw-skipped</gatewayId></item>"
            "<item><gatewayId>igw-1</gatewayId></item>"
            "<item><gatewayId>vgw-1</gatewayId></item>"
            "</routeSet></item></routeTableSet>");
      }
      if (subnet == "subnet-2")
        return ec2Error(res, 403, "UnauthorizedOperation", "no tables for you");
      // Reached for subnet-3, the last of the three.
      return ec2Answer(res, action,
                       "<routeTableSet><item><routeSet><item><gatewayId>igw-bad</gatewayId></item>"
                       "</routeSet></item></routeTableSet>");
    }
    if (action == "DescribeNatGateways") {
      // The first failure in subnet order is the last to be answered.
      arrivals.awaitAnswered("igw-bad");
      return ec2Error(res, 400, "NatGatewayNotFound", "nat-bad is gone");
    }
    if (action == "DescribeInternetGateways") {
      std::string id = param(p, "InternetGatewayId.1");
      if (id == "igw-bad") {
        // As in the node group test, the answer is filled in first and then reported, which
        // releases the NAT gateway's handler.
        ec2Error(res, 400, "InvalidInternetGatewayID.NotFound", "igw-bad is gone");
        return arrivals.answered(id);
      }
      return ec2Answer(res, action,
                       "<internetGatewaySet><item><internetGatewayId>" + id +
                           "</internetGatewayId></item></internetGatewaySet>");
    }
    // An action the test does not expect is refused with its own name as the message.
    ec2Error(res, 400, "Unexpected", action);
  });
  init(server);

  // The cluster is parsed straight from the constant, so no EKS request is made and the server
  // sees only EC2 calls.
  auto described = parseDescribeCluster(kCluster);
  ASSERT_TRUE(described);
  auto net = DescribeEKSNetwork(ctx, session, *described->Cluster);
  ASSERT_FALSE(net);
  EXPECT_THAT(net.error().message(),
              StartsWith("failed to describe subnets' NAT and Internet gateways: "));
  auto failed = lines(net.error());
  // One line for each subnet: the NAT gateway of subnet-1, the route tables of subnet-2 and the
  // internet gateway of subnet-3. The failure of subnet-2 is known early but still keeps its place
  // in the middle.
  ASSERT_EQ(failed.size(), 3u) << net.error().message();
  EXPECT_THAT(failed[0], HasSubstr("nat-bad is gone"));
  EXPECT_THAT(failed[1], HasSubstr("no tables for you"));
  EXPECT_THAT(failed[2], HasSubstr("igw-bad is gone"));

  std::vector<std::string> gatewayCalls;
  for (const auto& r : server.requests()) {
    std::string action = formParam(r, "Action");
    // The two actions carry their ID under different parameter names, so each is read with its
    // own.
    if (action == "DescribeNatGateways") gatewayCalls.push_back(formParam(r, "NatGatewayId.1"));
    if (action == "DescribeInternetGateways") {
      gatewayCalls.push_back(formParam(r, "InternetGatewayId.1"));
    }
  }
  // No lookup for "local" or the virtual private gateway. The internet gateway of the route whose
  // NAT lookup failed is asked for alongside it, and its answer left out: the failures above hold
  // nothing of it.
  EXPECT_THAT(gatewayCalls, UnorderedElementsAre("nat-bad", "igw-skipped", "igw-1", "igw-bad"));
}

TEST_F(FakeAWSTest, NetworkStepFailuresNameWhatFailed) {
  // The handler reads these two by reference. The test changes them only between calls of
  // DescribeEKSNetwork, so one server can play every case.
  std::string failing;
  std::string emptyVpcs;
  FakeServer server([&](const httplib::Request& req, httplib::Response& res, int) {
    auto p = form(req);
    std::string action = param(p, "Action");
    // The message repeats the action, which lets the loop below check that the service's own text
    // is kept. With failing empty no request matches, as each one names an action.
    if (action == failing) return ec2Error(res, 400, "InvalidParameterValue", "bad " + action);
    if (action == "DescribeVpcs") {
      // An empty set is a successful answer without a VPC, and the lookup has to turn it into an
      // error by itself.
      return ec2Answer(res, action,
                       emptyVpcs.empty() ? "<vpcSet><item><vpcId>vpc-1</vpcId><dhcpOptionsId>dopt-1"
                                           "</dhcpOptionsId></item></vpcSet>"
                                         : "<vpcSet/>");
    }
    if (action == "DescribeDhcpOptions") return ec2Answer(res, action, "<dhcpOptionsSet/>");
    // With no subnets in the answer no route tables are asked for, which is why the handler has no
    // branch for them and the last call of the test can still succeed.
    if (action == "DescribeSubnets") return ec2Answer(res, action, "<subnetSet/>");
    if (action == "DescribeSecurityGroups") {
      return ec2Answer(
          res, action,
          "<securityGroupInfo><item><groupId>sg-cluster</groupId></item></securityGroupInfo>");
    }
    ec2Error(res, 400, "Unexpected", action);
  });
  init(server);
  auto described = parseDescribeCluster(kCluster);
  ASSERT_TRUE(described);
  const Cluster cluster = *described->Cluster;

  struct Case {
    std::string failing, emptyVpcs, want;
  };
  // The wanted texts are prefixes, followed by the service's error. The ID "dopt-1" comes out of
  // the VPC answer, while the VPC, subnet and group IDs come from the cluster.
  const std::vector<Case> cases = {
      {"DescribeVpcs", "", "failed to describe VPCs with ID \"vpc-1\": "},
      {"", "yes", "failed to describe VPCs with ID \"vpc-1\": no VPC found"},
      {"DescribeDhcpOptions", "", "failed to describe DHCPs with ID \"dopt-1\": "},
      {"DescribeSubnets", "", "failed to describe subnets with IDs [subnet-1 subnet-2 subnet-3]: "},
      {"DescribeSecurityGroups", "",
       "failed to describe security groups with IDs [sg-extra sg-cluster]: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing + c.emptyVpcs);
    failing = c.failing;
    emptyVpcs = c.emptyVpcs;
    auto net = DescribeEKSNetwork(ctx, session, cluster);
    ASSERT_FALSE(net);
    EXPECT_THAT(net.error().message(), StartsWith(c.want));
    if (!c.failing.empty()) {
      EXPECT_THAT(net.error().message(), HasSubstr("bad " + c.failing));
    }
  }

  // From here on nothing fails, so what is left to check is which security groups are asked for.
  failing.clear();
  emptyVpcs.clear();
  Cluster noExtraGroups = cluster;
  noExtraGroups.ResourcesVpcConfig->SecurityGroupIds.clear();
  // The server keeps the requests of all the cases above; counting them now lets the loop below
  // look at those of the last call alone.
  const std::size_t before = server.requests().size();
  auto net = DescribeEKSNetwork(ctx, session, noExtraGroups);
  ASSERT_TRUE(net) << net.error().message();
  // Only the cluster security group is asked for.
  std::vector<std::string> groupLookups;
  const auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (formParam(requests[i], "Action") != "DescribeSecurityGroups") continue;
    // Both IDs go into one string, so that "sg-cluster|" also says that there was no second group.
    groupLookups.push_back(formParam(requests[i], "GroupId.1") + "|" +
                           formParam(requests[i], "GroupId.2"));
  }
  EXPECT_THAT(groupLookups, ElementsAre("sg-cluster|"));
}

TEST_F(FakeAWSTest, RouteTablePagesCarryTheFilterAndToken) {
  FakeServer server([](const httplib::Request& req, httplib::Response& res, int) {
    auto p = form(req);
    std::string token = param(p, "NextToken");
    if (token == "broken") return ec2Error(res, 400, "InvalidPaginationToken", "stale token");
    // Without a token this is the first page, which hands out "t1"; any other token than "broken"
    // gets the last page, which has none.
    if (token.empty()) {
      return ec2Answer(res, "DescribeRouteTables",
                       "<routeTableSet><item><routeTableId>rtb-1</routeTableId></item><item>"
                       "<routeTableId>rtb-2</routeTableId></item></routeTableSet><nextToken>t1"
                       "</nextToken>");
    }
    ec2Answer(res, "DescribeRouteTables",
              "<routeTableSet><item><routeTableId>rtb-3</routeTableId></item></routeTableSet>");
  });
  init(server);

  std::vector<std::string> tables;
  std::optional<std::string> token;
  int pages = 0;
  // An empty NextToken marks the last page and becomes nullopt, which ends the loop; passing
  // nullopt also asks for the first page.
  do {
    auto page = DescribeRouteTables(ctx, session, {"vpc-1", "vpc-2"}, token);
    ASSERT_TRUE(page) << page.error().message();
    for (const auto& t : page->RouteTables) tables.push_back(t.RouteTableId);
    token = page->NextToken.empty() ? std::nullopt : std::optional(page->NextToken);
    // Bounds the walk: should the token never run out, the test fails at the fifth page instead of
    // running forever.
    ASSERT_LT(++pages, 5);
  } while (token);
  EXPECT_THAT(tables, ElementsAre("rtb-1", "rtb-2", "rtb-3"));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  httplib::Params first;
  httplib::detail::parse_query_text(reqs[0].body, first);
  EXPECT_EQ(param(first, "Filter.1.Name"), "vpc-id");
  EXPECT_EQ(param(first, "Filter.1.Value.1"), "vpc-1");
  EXPECT_EQ(param(first, "Filter.1.Value.2"), "vpc-2");
  // Asks contains() and not param(), because a token sent empty has to be told apart from one not
  // sent.
  EXPECT_FALSE(first.contains("NextToken"));
  EXPECT_EQ(formParam(reqs[1], "NextToken"), "t1");

  // Failures name the VPC IDs and the token, so it can be seen which page could not be read.
  auto broken = DescribeRouteTables(ctx, session, {"vpc-1"}, "broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(
      broken.error().message(),
      StartsWith("failed to describe route tables for VPC IDs [vpc-1] and token \"broken\": "));
  EXPECT_THAT(broken.error().message(), HasSubstr("stale token"));
}

// Holds every DescribeImages request until all three have arrived, so the test passes only when
// the three lookups are under way at the same time.
class ThreeAtOnce {
 public:
  // Returns true once three requests have come in, for the last one at once and for the others
  // when it wakes them. Lookups made one after another would leave the first waiting for 20
  // seconds and then get false.
  bool arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= 3; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts up and is not reset, so one barrier serves a single round of three.
  int arrived_ = 0;
};

TEST_F(FakeAWSTest, ImageLookupsRunAtOnceAndLoseNoFailure) {
  ThreeAtOnce barrier;
  bool together = true;
  FakeServer server([&](const httplib::Request& req, httplib::Response& res, int) {
    auto p = form(req);
    // Stands before any answer, so failing lookups are held as well and none can finish before all
    // three have started.
    if (!barrier.arrive()) together = false;
    std::string first = param(p, "Filter.1.Value.1");
    if (first == "Corvane-Management-Server-*") {
      return ec2Error(res, 400, "InvalidParameterValue", "no management images for you");
    }
    if (first == "nsurge-worker-*")
      return ec2Error(res, 403, "UnauthorizedOperation", "no workers");
    // The controller images are the one kind that is found; their two images are given oldest
    // first.
    ec2Answer(res, "DescribeImages",
              "<imagesSet><item><imageId>ami-old</imageId><creationDate>2023-01-01T00:00:00.000Z"
              "</creationDate></item><item><imageId>ami-new</imageId><creationDate>"
              "2024-01-01T00:00:00.000Z</creationDate></item></imagesSet>");
  });
  init(server);

  auto images = DescribeSortedQVEXImages(
      ctx, session, product::qvexImageNamePatterns(),
      [](const Image& x, const Image& y) { return y.CreationDate < x.CreationDate ? -1 : 1; });
  // One kind was found, but two failures make the whole result an error.
  ASSERT_FALSE(images);
  EXPECT_TRUE(together);
  auto failed = lines(images.error());
  // Two wrapped errors and two lines: neither failure was dropped when the other one came in.
  EXPECT_EQ(images.error().wrapped().size(), 2u);
  ASSERT_EQ(failed.size(), 2u);
  // In the order of the kinds, whichever failed first.
  EXPECT_THAT(failed,
              ElementsAre(HasSubstr("no management images for you"), HasSubstr("no workers")));

  // Each request: the kind's name patterns, then available images only; no owner restriction.
  std::vector<std::string> filters;
  for (const auto& r : server.requests()) {
    httplib::Params p;
    httplib::detail::parse_query_text(r.body, p);
    EXPECT_EQ(param(p, "Action"), "DescribeImages");
    EXPECT_EQ(param(p, "Filter.1.Name"), "name");
    EXPECT_EQ(param(p, "Filter.2.Name"), "state");
    EXPECT_EQ(param(p, "Filter.2.Value.1"), "available");
    EXPECT_FALSE(p.contains("Filter.2.Value.2"));
    EXPECT_FALSE(p.contains("Owner.1"));
    // Joins the first two name patterns, so a kind with a single pattern ends in "|".
    filters.push_back(param(p, "Filter.1.Value.1") + "|" + param(p, "Filter.1.Value.2"));
  }
  EXPECT_THAT(filters, UnorderedElementsAre("Corvane-Management-Server-*|",
                                            "nsurge-controller-*|*-controller-nsurge-*",
                                            "nsurge-worker-*|*-worker-nsurge-*"));
}

TEST_F(FakeAWSTest, LookupsEndWithTheCallersContext) {
  FakeServer server([](const httplib::Request&, httplib::Response& res, int) {
    ec2Answer(res, "DescribeImages", "<imagesSet/>");
  });
  init(server);
  base::Context cancelled = ctx.withCancel();
  // Cancelled before any lookup begins, so each one has to notice it by itself.
  cancelled.cancel();

  // No comparator is given, as every lookup fails before there are images to sort.
  auto images = DescribeSortedQVEXImages(cancelled, session, product::qvexImageNamePatterns(), {});
  ASSERT_FALSE(images);
  auto failed = lines(images.error());
  // One failure for each of the three image kinds: the first to fail does not hide the others.
  ASSERT_EQ(failed.size(), 3u);
  for (const std::string& line : failed) {
    EXPECT_THAT(line, StartsWith("operation error EC2: DescribeImages"));
    EXPECT_THAT(line, ::testing::EndsWith("context canceled"));
  }
  auto snaps = DescribeSortedQVEXSnapshots(cancelled, session, sessionSnapshots());
  ASSERT_FALSE(snaps);
  EXPECT_EQ(snaps.error().wrapped().size(), 2u);
  // The cancellation must still be recognisable inside the joined error, and not just as text.
  EXPECT_TRUE(base::errors::is(snaps.error(), base::ErrCanceled));
  // Covers both calls: no request went out under the cancelled context.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FakeAWSTest, SnapshotLookupsAskForTheSessionSnapshotsWhenCompleted) {
  FakeServer server([](const httplib::Request& req, httplib::Response& res, int) {
    auto p = form(req);
    std::string id = param(p, "SnapshotId.1");
    // The snapshot is not found, which the service reports here as an empty set and not as an
    // error.
    if (id == "snap-k8s") return ec2Answer(res, "DescribeSnapshots", "<snapshotSet/>");
    ec2Answer(res, "DescribeSnapshots",
              "<snapshotSet><item><snapshotId>" + id +
                  "</snapshotId><status>completed</status><volumeSize>20</volumeSize></item>"
                  "</snapshotSet>");
  });
  init(server);
  auto snaps = DescribeSortedQVEXSnapshots(ctx, session, sessionSnapshots());
  ASSERT_TRUE(snaps) << snaps.error().message();
  ASSERT_EQ(snaps->at(product::kUbuntuSnapshot).Snapshots.size(), 1u);
  EXPECT_EQ(snaps->at(product::kUbuntuSnapshot).Snapshots[0].SnapshotId, "snap-ubuntu");
  // The kind is still in the result with an empty list; at() would throw if it had been left out.
  EXPECT_TRUE(snaps->at(product::kK8sSnapshot).Snapshots.empty());
  std::vector<std::string> asked;
  for (const auto& r : server.requests()) {
    // The server does not filter by itself, so the restriction to completed snapshots is checked
    // on the requests.
    EXPECT_EQ(formParam(r, "Filter.1.Name"), "status");
    EXPECT_EQ(formParam(r, "Filter.1.Value.1"), "completed");
    asked.push_back(formParam(r, "SnapshotId.1"));
  }
  EXPECT_THAT(asked, UnorderedElementsAre("snap-ubuntu", "snap-k8s"));
}

TEST_F(FakeAWSTest, NSurgeIAMGoesOnAfterFailuresAndJoinsThemInOrder) {
  Arrivals arrivals;
  FakeServer server([&](const httplib::Request& req, httplib::Response& res, int) {
    auto p = form(req);
    std::string action = param(p, "Action");
    // A request carries either a role name or a profile name, so one of these two is empty and the
    // branches below cannot mix up the calls.
    std::string role = param(p, "RoleName");
    std::string profile = param(p, "InstanceProfileName");
    if (role == "prod-qvex-controller") {
      return res.set_content(
          "<GetRoleResponse><GetRoleResult><Role><RoleName>prod-qvex-controller</RoleName><Arn>"
          "arn:aws:iam::1:role/prod-qvex-controller</Arn></Role></GetRoleResult></GetRoleResponse>",
          "text/xml");
    }
    if (role == "prod-qvex-worker") {
      // The role's failure comes first in the error, though it is answered last.
      arrivals.awaitAnswered("worker profile");
      return iamError(res, 403, "AccessDenied", "cannot read worker role");
    }
    if (profile == "prod-qvex-controller") {
      // A missing instance profile is no failure of the lookup: this answer adds no line to the
      // error checked below.
      return iamError(res, 404, "NoSuchEntity",
                      "Instance Profile prod-qvex-controller cannot be found.");
    }
    // The call left over is the one for the worker's instance profile. Reporting it lets the
    // worker role's handler answer.
    iamError(res, 400, "InvalidInput", "odd worker profile");
    arrivals.answered("worker profile");
  });
  init(server);

  auto iam = GetNSurgeIAM(ctx, session, "prod", product::nsurgeIAMNames("prod"));
  ASSERT_FALSE(iam);
  auto failed = lines(iam.error());
  // Of four calls one succeeds and one finds nothing, which leaves two failures.
  ASSERT_EQ(failed.size(), 2u) << iam.error().message();
  EXPECT_THAT(failed[0], HasSubstr("cannot read worker role"));
  EXPECT_THAT(failed[1], HasSubstr("odd worker profile"));

  std::vector<std::string> asked;
  for (const auto& r : server.requests()) {
    // One of the two names is empty in each request, so joining them gives the one that was sent.
    asked.push_back(formParam(r, "Action") + " " + formParam(r, "RoleName") +
                    formParam(r, "InstanceProfileName"));
  }
  EXPECT_THAT(asked,
              UnorderedElementsAre("GetRole prod-qvex-controller", "GetRole prod-qvex-worker",
                                   "GetInstanceProfile prod-qvex-controller",
                                   "GetInstanceProfile prod-qvex-worker"));
}

TEST(CreationDate, OnlyTheExactFormOfARealTime) {
  using namespace std::chrono;
  auto parsed = ParseCreationDate("2024-03-05T17:42:09.123Z");
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Built from calendar parts, so the milliseconds and the reading as UTC are checked along with
  // the date.
  EXPECT_EQ(*parsed, sys_days(2024y / March / 5) + 17h + 42min + 9s + 123ms);
  // 2024 is a leap year and has this day; the same day in 2023 is among the refused ones below.
  auto leap = ParseCreationDate("2024-02-29T00:00:00.000Z");
  ASSERT_TRUE(leap);

  // The refused forms have a fraction of other than three digits, no 'T' or 'Z', an offset, or a
  // field out of range. The last two have the right length, but a sign stands where a digit
  // belongs, which a plain number parser could accept.
  for (const char* bad :
       {"", "2024-03-05T17:42:09Z", "2024-03-05T17:42:09.12Z", "2024-03-05T17:42:09.1234Z",
        "2024-03-05 17:42:09.123Z", "2024-03-05T17:42:09.123", "2024-03-05T17:42:09.123+00:00",
        "2023-02-29T00:00:00.000Z", "2024-13-01T00:00:00.000Z", "2024-00-10T00:00:00.000Z",
        "2024-01-01T24:00:00.000Z", "2024-01-01T00:60:00.000Z", "2024-01-01T00:00:60.000Z",
        "+024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.-12Z"}) {
    SCOPED_TRACE(bad);
    auto r = ParseCreationDate(bad);
    ASSERT_FALSE(r);
    // The input is quoted in the message, so even the empty string can be seen in it.
    EXPECT_EQ(r.error().message(), "parsing time " + base::quote(bad) +
                                       " as \"2006-01-02T15:04:05.000Z\": invalid creation date");
  }
}

}  // namespace
}  // namespace qvex::aws
