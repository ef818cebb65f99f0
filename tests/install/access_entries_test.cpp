// The N-Surge roles' access entries against a fake EKS that keeps entries and their policies as
// EKS does: one entry per principal (a second create is a 409 ResourceInUseException), policies
// kept per entry and dropped with it.
#include "install/access_entries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aws/aws_test_env.h"
#include "aws/fake_server.h"
#include "aws/session.h"
#include "product/resources.h"

namespace qvex::install {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::string kController = "arn:aws:iam::123456789012:role/demo-qvex-controller";
const std::string kWorker = "arn:aws:iam::123456789012:role/demo-qvex-worker";
const std::string kAdmin = product::kClusterAdminPolicyArn;
const std::string kView = "arn:aws:eks::aws:cluster-access-policy/AmazonEKSViewPolicy";
// The roles were created at 2024-03-01T00:00:00Z.
constexpr double kRoleCreated = 1709251200;
constexpr double kBefore = kRoleCreated - 86400.5;
constexpr double kAfter = kRoleCreated + 0.25;
// What the fake stamps on the entries it creates.
constexpr double kNow = 1800000000;

struct Entry {
  std::string type = "STANDARD";
  std::optional<double> createdAt = kAfter;
  std::map<std::string, std::string> policies;  // policy ARN -> scope type
  nlohmann::json tags = nlohmann::json::object();
  std::string username;
};

void eksError(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
  res.status = status;
  res.set_header("x-amzn-ErrorType", code);
  res.set_content(nlohmann::json{{"message", msg}}.dump(), "application/json");
}

// The access entries of cluster demo. Records each call as "<method> entries|entry|policies".
class FakeEKS {
 public:
  std::map<std::string, Entry> entries;
  // Codes to answer the next creates with, first to last.
  std::vector<std::pair<int, std::string>> createFailures;
  bool gone = false;  // the cluster has been deleted

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const std::string prefix = "/clusters/demo/access-entries";
    std::string rest = req.path.substr(prefix.size());
    bool policies = rest.ends_with("/access-policies");
    if (policies) rest.resize(rest.size() - std::string("/access-policies").size());
    std::string arn = rest.empty() ? "" : rest.substr(1);
    calls_.push_back(req.method + (policies ? " policies" : arn.empty() ? " entries" : " entry"));

    if (gone) {
      return eksError(res, 404, "ResourceNotFoundException", "No cluster found for name: demo.");
    }
    if (arn.empty() && req.method == "GET") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [a, e] : entries) list.push_back(a);
      return answer(res, {{"accessEntries", list}});
    }
    if (arn.empty()) {  // CreateAccessEntry
      auto body = nlohmann::json::parse(req.body);
      if (!createFailures.empty()) {
        auto [status, code] = createFailures.front();
        createFailures.erase(createFailures.begin());
        return eksError(res, status, code, "injected");
      }
      arn = body["principalArn"];
      if (entries.contains(arn)) {
        return eksError(res, 409, "ResourceInUseException",
                        "The specified access entry resource is already in use on this cluster.");
      }
      Entry e{body.value("type", "STANDARD"),
              kNow,
              {},
              body.value("tags", nlohmann::json::object()),
              body.value("username", "")};
      ASSERT_FALSE(body.contains("kubernetesGroups"));
      entries[arn] = e;
      return answer(res, {{"accessEntry", describe(arn, e)}});
    }
    auto it = entries.find(arn);
    if (it == entries.end()) {
      return eksError(res, 404, "ResourceNotFoundException",
                      "The specified access entry resource can't be found.");
    }
    Entry& e = it->second;
    if (policies && req.method == "POST") {
      auto body = nlohmann::json::parse(req.body);
      e.policies[body["policyArn"]] = body["accessScope"]["type"];
      return answer(res, {{"clusterName", "demo"}, {"principalArn", arn}});
    }
    if (policies) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [p, scope] : e.policies) {
        list.push_back({{"policyArn", p}, {"accessScope", {{"type", scope}}}});
      }
      return answer(res, {{"associatedAccessPolicies", list}});
    }
    if (req.method == "DELETE") {
      entries.erase(it);
      return answer(res, nlohmann::json::object());
    }
    answer(res, {{"accessEntry", describe(arn, e)}});
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static nlohmann::json describe(const std::string& arn, const Entry& e) {
    nlohmann::json j = {{"clusterName", "demo"}, {"principalArn", arn},
                        {"type", e.type},        {"username", e.username},
                        {"tags", e.tags},        {"kubernetesGroups", nlohmann::json::array()}};
    if (e.createdAt) j["createdAt"] = *e.createdAt;
    return j;
  }
  static void answer(httplib::Response& res, const nlohmann::json& body) {
    res.set_content(body.dump(), "application/json");
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class AccessEntries : public ::testing::Test {
 protected:
  AccessEntries() {
    env.set("HOME", home.path());
    env.set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    env.set("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    env.set("AWS_ENDPOINT_URL", server.url());
    auto made = aws::InitClient("us-east-1", "", {}, {}, {}, false, base::Logger());
    EXPECT_TRUE(made) << made.error().message();
    if (made) session = std::move(*made);
  }

  base::Result<std::vector<std::string>> ensure(const std::vector<std::string>& arns) {
    std::vector<aws::Role> roles;
    for (const std::string& arn : arns) {
      roles.push_back({.Arn = arn, .CreateDate = "2024-03-01T00:00:00Z"});
    }
    return ensureAccessEntries(base::Context::background(), session, "demo", roles);
  }

  aws::testing::CleanAWSEnv env;
  ::qvex::testing::TempDir home;
  FakeEKS eks;
  aws::testing::FakeServer server{
      [this](const httplib::Request& req, httplib::Response& res, int) { eks.serve(req, res); }};
  aws::Client session;
};

// What the worker's entry is before, the calls made, and the error (empty: none).
struct Situation {
  const char* name;
  std::optional<Entry> before;
  std::vector<std::string> calls;
  std::string error;
};

TEST_F(AccessEntries, EachSituationOfAnExistingEntry) {
  const std::vector<std::string> judged = {"POST entries", "GET entry", "GET policies"};
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Situation> situations = {
      {"no entry yet", std::nullopt, {"POST entries", "POST policies"}, ""},
      {"entry with the policy", Entry{.policies = {{kAdmin, "cluster"}}}, judged, ""},
      {"entry without policies", Entry{}, plus(judged, {"POST policies"}), ""},
      {"entry with other policies only", Entry{.policies = {{kView, "cluster"}}},
       plus(judged, {"POST policies"}), ""},
      {"the policy over namespaces only", Entry{.policies = {{kAdmin, "namespace"}}},
       plus(judged, {"POST policies"}), ""},
      {"entry older than the role",
       Entry{.createdAt = kBefore, .policies = {{kAdmin, "cluster"}}},
       {"POST entries", "GET entry", "DELETE entry", "POST entries", "POST policies"},
       ""},
      {"entry without a creation time",
       Entry{.createdAt = std::nullopt, .policies = {{kAdmin, "cluster"}}}, judged, ""},
      {"entry of another type",
       Entry{.type = "EC2_LINUX", .createdAt = kBefore},
       {"POST entries", "GET entry"},
       "the access entry of \"" + kWorker +
           "\" in cluster \"demo\" has the type \"EC2_LINUX\", not \"STANDARD\": qvex-setup does "
           "not change it; delete it and run eksconfig again"},
  };
  for (const Situation& s : situations) {
    SCOPED_TRACE(s.name);
    eks.entries.clear();
    if (s.before) eks.entries[kWorker] = *s.before;
    const std::size_t start = eks.calls().size();

    auto arns = ensure({kWorker});
    auto calls = eks.calls();
    EXPECT_THAT(std::vector(calls.begin() + start, calls.end()), ElementsAreArray(s.calls));
    ASSERT_TRUE(eks.entries.contains(kWorker));
    const Entry& after = eks.entries.at(kWorker);
    if (!s.error.empty()) {
      ASSERT_FALSE(arns);
      EXPECT_EQ(arns.error().message(), s.error);
      EXPECT_EQ(after.type, s.before->type);
      EXPECT_TRUE(after.policies.empty());
      continue;
    }
    ASSERT_TRUE(arns) << arns.error().message();
    EXPECT_THAT(*arns, ElementsAre(kWorker));
    EXPECT_EQ(after.type, "STANDARD");
    EXPECT_EQ(after.policies.at(kAdmin), "cluster");
    if (!s.before || s.before->createdAt == kBefore) {
      // Made by this call: the program's user name and tag, no groups.
      EXPECT_EQ(after.createdAt, kNow);
      EXPECT_EQ(after.username, "admin");
      EXPECT_EQ(after.tags, (nlohmann::json{{"qvex-setup:cluster", "demo"}}));
    } else {
      EXPECT_EQ(after.createdAt, s.before->createdAt);
    }
  }
}

TEST_F(AccessEntries, ARoleThatFailsDoesNotStopTheNextAndThrottlingIsRetried) {
  eks.createFailures = {{429, "ThrottlingException"}, {403, "AccessDeniedException"}};
  auto arns = ensure({kController, kWorker});
  ASSERT_FALSE(arns);
  // The controller's create is throttled, retried and then denied; the worker's entry is made.
  EXPECT_THAT(arns.error().message(),
              HasSubstr("failed to create the access entry of \"" + kController + "\": "));
  EXPECT_THAT(arns.error().message(), HasSubstr("AccessDeniedException"));
  EXPECT_THAT(eks.calls(),
              ElementsAre("POST entries", "POST entries", "POST entries", "POST policies"));
  EXPECT_FALSE(eks.entries.contains(kController));
  EXPECT_EQ(eks.entries.at(kWorker).policies.at(kAdmin), "cluster");

  // A second run makes the controller's entry and leaves the worker's alone.
  arns = ensure({kController, kWorker});
  ASSERT_TRUE(arns) << arns.error().message();
  EXPECT_THAT(*arns, ElementsAre(kController, kWorker));
  EXPECT_EQ(eks.entries.at(kController).policies.at(kAdmin), "cluster");
}

TEST_F(AccessEntries, DestroyDeletesOnlyTheEntriesTaggedForThisCluster) {
  ASSERT_TRUE(ensure({kController, kWorker}));
  const std::string node = "arn:aws:iam::123456789012:role/node";
  const std::string other = "arn:aws:iam::123456789012:role/other-qvex-worker";
  eks.entries[node] = Entry{.type = "EC2_LINUX"};
  eks.entries[other] = Entry{.tags = {{"qvex-setup:cluster", "other"}}};

  auto r = deleteQVEXAccessEntries(base::Context::background(), session, "demo");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(eks.entries.size(), 2u);
  EXPECT_TRUE(eks.entries.contains(node));
  EXPECT_TRUE(eks.entries.contains(other));

  eks.gone = true;
  r = deleteQVEXAccessEntries(base::Context::background(), session, "demo");
  EXPECT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace qvex::install
