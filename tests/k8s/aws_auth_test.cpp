// The aws-auth role mapping against the fake API server.
#include "k8s/aws_auth.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "k8s/client.h"
#include "k8s/takeover_fixture.h"

namespace qvex::k8s {
namespace {

using testing::ClusterTest;

const std::string kController = "arn:aws:iam::111122223333:role/prod-qvex-controller";
const std::string kWorker = "arn:aws:iam::111122223333:role/prod-qvex-worker";
const std::string kNodeRole = "arn:aws:iam::111122223333:role/eks-node";
const std::string kCMPath = "/api/v1/namespaces/kube-system/configmaps/aws-auth";

Object awsAuth(const std::string& mapRoles) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", "aws-auth"}, {"namespace", "kube-system"}}},
          {"data", {{"mapRoles", mapRoles}, {"mapUsers", "- userarn: arn:aws:iam::1:user/ops\n"}}}};
}

NSurgeRoleLookup roles(std::map<std::string, std::string> found, std::string* askedFor = nullptr) {
  return [found, askedFor](
             const base::Context&,
             const std::string& cluster) -> base::Result<std::map<std::string, std::string>> {
    if (askedFor != nullptr) *askedFor = cluster;
    return found;
  };
}

const std::map<std::string, std::string> kBoth = {{"controller", kController}, {"worker", kWorker}};

class AWSAuth : public ClusterTest {
 protected:
  base::Result<std::vector<std::string>> apply(const NSurgeRoleLookup& lookup) {
    return ApplyIAMAuth(base::Context::background(), client, "prod", "kube-system", "aws-auth",
                        lookup);
  }
  std::string mapRoles() {
    return stored("ConfigMap", "kube-system", "aws-auth")["data"]["mapRoles"];
  }
};

TEST_F(AWSAuth, AddsTheMissingRoleAndKeepsEveryExistingEntryWhole) {
  fake().seed({awsAuth("- rolearn: " + kWorker +
                       "\n  username: worker-user\n  groups: [ops]\n"
                       "- rolearn: " +
                       kNodeRole +
                       "\n"
                       "  username: system:node:{{EC2PrivateDNSName}}\n"
                       "  groups:\n  - system:bootstrappers\n  - system:nodes\n"
                       "  note: \"123\"\n"
                       "  enabled: true\n")});
  std::string cluster;
  auto arns = apply(roles(kBoth, &cluster));
  ASSERT_TRUE(arns) << arns.error().message();
  EXPECT_EQ(cluster, "prod");
  EXPECT_EQ(*arns, (std::vector<std::string>{kController, kWorker}));

  YAML::Node written = YAML::Load(mapRoles());
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0]["rolearn"].as<std::string>(), kWorker);
  EXPECT_EQ(written[0]["username"].as<std::string>(), "worker-user");
  EXPECT_EQ(written[0]["groups"][0].as<std::string>(), "ops");
  // Keys the program does not know survive, and a quoted number stays a string.
  EXPECT_EQ(written[1]["note"].as<std::string>(), "123");
  EXPECT_NE(written[1]["note"].Tag(), "?");
  EXPECT_EQ(written[1]["enabled"].Tag(), "?");
  EXPECT_EQ(written[1]["username"].as<std::string>(), "system:node:{{EC2PrivateDNSName}}");
  EXPECT_EQ(written[2]["rolearn"].as<std::string>(), kController);
  EXPECT_EQ(written[2]["username"].as<std::string>(), "admin");
  EXPECT_EQ(written[2]["groups"].size(), 1u);
  EXPECT_EQ(written[2]["groups"][0].as<std::string>(), "system:masters");
  EXPECT_EQ(stored("ConfigMap", "kube-system", "aws-auth")["data"]["mapUsers"],
            "- userarn: arn:aws:iam::1:user/ops\n");
}

TEST_F(AWSAuth, NothingIsWrittenWhenBothRolesAreMapped) {
  const std::string text = "- rolearn: " + kController +
                           "\n  username: x\n# comment\n- rolearn: " + kWorker +
                           "\n  username: y\n  extra: kept\n";
  fake().seed({awsAuth(text)});
  auto arns = apply(roles(kBoth));
  ASSERT_TRUE(arns);
  EXPECT_EQ(arns->size(), 2u);
  EXPECT_EQ(count("PUT " + kCMPath), 0);
  EXPECT_EQ(mapRoles(), text);  // untouched, comment and all
}

TEST_F(AWSAuth, EmptyMapRolesGetsBothRolesAndCaseMatters) {
  fake().seed({awsAuth("")});
  ASSERT_TRUE(apply(roles(kBoth)));
  EXPECT_EQ(mapRoles(), "- groups:\n    - system:masters\n  rolearn: " + kController +
                            "\n  username: admin\n"
                            "- groups:\n    - system:masters\n  rolearn: " +
                            kWorker + "\n  username: admin\n");

  std::string upper = kWorker;
  upper.replace(upper.find("prod"), 4, "PROD");
  fake().seed({awsAuth("- rolearn: " + upper + "\n  username: w\n")});
  ASSERT_TRUE(apply(roles({{"worker", kWorker}})));
  auto parsed = parseMapRoles(mapRoles());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[1].RoleARN, kWorker);
}

TEST_F(AWSAuth, NoRolesNoWrite) {
  fake().seed({awsAuth("")});
  auto arns = apply(roles({}));
  ASSERT_TRUE(arns);
  EXPECT_TRUE(arns->empty());
  EXPECT_EQ(count("PUT " + kCMPath), 0);
}

TEST_F(AWSAuth, FailsBeforeWritingAnything) {
  auto missingMap = apply(roles(kBoth));
  ASSERT_FALSE(missingMap);
  EXPECT_EQ(
      missingMap.error().message(),
      R"(failed to fetch the ConfigMap "aws-auth" from namespace "kube-system": configmaps "aws-auth" not found)");

  Object noRoles = awsAuth("");
  noRoles["data"].erase("mapRoles");
  fake().seed({noRoles});
  auto noEntry = apply(roles(kBoth));
  ASSERT_FALSE(noEntry);
  EXPECT_TRUE(base::errors::is(noEntry.error(), ErrMissingConfigMapMapRoles));
  EXPECT_EQ(noEntry.error().message(), R"(missing "mapRoles" definition in "aws-auth" ConfigMap)");

  fake().seed({awsAuth("rolearn: not-a-list\n")});
  auto notAList = apply(roles(kBoth));
  ASSERT_FALSE(notAList);
  EXPECT_EQ(
      notAList.error().message(),
      R"(failed to unmarshal map roles from ConfigMap "aws-auth": expected a list of role mappings)");

  auto lookupFailed =
      apply([](const base::Context&,
               const std::string&) -> base::Result<std::map<std::string, std::string>> {
        return base::Error("AccessDenied: not allowed");
      });
  ASSERT_FALSE(lookupFailed);
  EXPECT_EQ(lookupFailed.error().message(),
            "failed to get nsurge IAM roles: AccessDenied: not allowed");
  EXPECT_EQ(count("PUT " + kCMPath), 0);
}

TEST_F(AWSAuth, ARoleAddedByAnotherWriterMeanwhileIsKept) {
  fake().seed({awsAuth("- rolearn: " + kWorker + "\n  username: w\n")});
  // A node group is created between the first read and the update: its role lands in
  // aws-auth first, so the update is refused and repeated on the fresh object.
  const std::string withNodeRole = "- rolearn: " + kWorker +
                                   "\n  username: w\n- rolearn: " + kNodeRole +
                                   "\n  username: system:node:{{EC2PrivateDNSName}}\n";
  fake().rule(
      {{"method", "PUT"}, {"path", kCMPath}, {"mutate", {{"data", {{"mapRoles", withNodeRole}}}}}});
  auto arns = apply(roles(kBoth));
  ASSERT_TRUE(arns) << arns.error().message();
  auto parsed = parseMapRoles(mapRoles());
  ASSERT_TRUE(parsed);
  std::vector<std::string> mapped;
  for (const MapRole& r : *parsed) mapped.push_back(r.RoleARN);
  EXPECT_EQ(mapped, (std::vector<std::string>{kWorker, kNodeRole, kController}));
  EXPECT_EQ(count("PUT " + kCMPath), 2);
  EXPECT_EQ(pauses().size(), 1u);
}

TEST_F(AWSAuth, AnotherWriterMappingOurRoleEndsTheRetryWithoutAWrite) {
  fake().seed({awsAuth("")});
  fake().rule({{"method", "PUT"},
               {"path", kCMPath},
               {"mutate", {{"data", {{"mapRoles", "- rolearn: " + kController + "\n"}}}}}});
  auto arns = apply(roles({{"controller", kController}}));
  ASSERT_TRUE(arns) << arns.error().message();
  EXPECT_EQ(count("PUT " + kCMPath), 1);  // the refused one only
  EXPECT_EQ(mapRoles(), "- rolearn: " + kController + "\n");
}

TEST_F(AWSAuth, FiveConflictsGiveUp) {
  fake().seed({awsAuth("")});
  fake().rule({{"method", "PUT"},
               {"path", kCMPath},
               {"times", 5},
               {"respond", {{"code", 409}, {"reason", "Conflict"}, {"message", "busy"}}}});
  auto arns = apply(roles(kBoth));
  ASSERT_FALSE(arns);
  EXPECT_EQ(arns.error().message(), "busy");
  EXPECT_EQ(count("PUT " + kCMPath), 5);
  EXPECT_EQ(count("GET " + kCMPath), 6);  // the first read, then one per attempt
}

}  // namespace
}  // namespace qvex::k8s
