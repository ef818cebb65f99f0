// The CSI takeover and the autoscaler lookup against the fake API server.
#include <gtest/gtest.h>

#include "k8s/api_errors.h"
#include "k8s/aws_auth.h"
#include "k8s/cni.h"
#include "k8s/csi.h"
#include "k8s/qkarpenter.h"
#include "k8s/takeover_fixture.h"

namespace qvex::k8s {
namespace {

using testing::ClusterTest;
using testing::daemonSet;
using testing::kDSPath;
using testing::nodegroupReq;
using testing::nodeSelectorTerms;

// The AWS plugin's DaemonSet with one instance of whatever the takeover must replace, rename or
// leave alone: two required node selector terms, a preferred one, a selector expression, and a
// second container with its own image.
Object ebsCSINode() {
  Object ds =
      daemonSet("kube-system", "ebs-csi-node",
                {{"app", "ebs-csi-node"}, {"app.kubernetes.io/name", "aws-ebs-csi-driver"}});
  ds["spec"]["selector"] = Object::parse(R"({"matchLabels":{"app":"ebs-csi-node",
    "app.kubernetes.io/name":"aws-ebs-csi-driver"},
    "matchExpressions":[{"key":"tier","operator":"Exists"}]})");
  // The tier label must come through to the copy unchanged. The template has no
  // app.kubernetes.io/name, which the copy's template is expected to gain.
  ds["spec"]["template"]["metadata"]["labels"] = {{"app", "ebs-csi-node"}, {"tier", "storage"}};
  ds["spec"]["template"]["spec"]["containers"] = Object::parse(R"([
    {"name":"ebs-plugin","image":"aws/ebs:1"},{"name":"liveness-probe","image":"aws/probe:1"}])");
  // Kubernetes treats nodeSelectorTerms as alternatives: a node that meets one of them is
  // accepted. A requirement added to just one term would therefore leave the other as a way in.
  ds["spec"]["template"]["spec"]["affinity"] = Object::parse(R"({"nodeAffinity":{
    "requiredDuringSchedulingIgnoredDuringExecution":{"nodeSelectorTerms":[
      {"matchExpressions":[{"key":"eks.amazonaws.com/compute-type","operator":"NotIn","values":["fargate"]}]},
      {"matchExpressions":[{"key":"kubernetes.io/os","operator":"In","values":["linux"]}]}]},
    "preferredDuringSchedulingIgnoredDuringExecution":[{"weight":1,"preference":{}}]}})");
  return ds;
}

class CSITakeover : public ClusterTest {};

TEST_F(CSITakeover, ReplacesTheAffinityAndBuildsTheCopy) {
  fake().seed({ebsCSINode()});
  auto result = UpdateCSIConfiguration(base::Context::background(), client, "crv/ebs:2");
  ASSERT_TRUE(result) << result.error().message();
  // The order is part of the contract: the AWS DaemonSet first, then the copy.
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ(ObjectName((*result)[0]), "ebs-csi-node");
  EXPECT_EQ(ObjectName((*result)[1]), "crv-ebs-csi-node");

  Object aws = stored("DaemonSet", "kube-system", "ebs-csi-node");
  // Both old terms are gone and a single one with NotIn is left. The copy gets the same
  // requirement with In, so a node fits one of the two DaemonSets and never both.
  EXPECT_EQ(nodeSelectorTerms(aws),
            Object::array({{{"matchExpressions", {nodegroupReq("NotIn")}}}}));
  // The takeover replaces the required terms alone; preferences stay as they were.
  EXPECT_EQ(aws["spec"]["template"]["spec"]["affinity"]["nodeAffinity"]
               ["preferredDuringSchedulingIgnoredDuringExecution"],
            Object::parse(R"([{"weight":1,"preference":{}}])"));

  Object crv = stored("DaemonSet", "kube-system", "crv-ebs-csi-node");
  // stored gives null for an object that isn't there, so this stops the test before the fields are
  // looked up.
  ASSERT_FALSE(crv.is_null());
  const Object labels = Object::parse(R"({"app":"crv-ebs-csi-node",
    "app.kubernetes.io/name":"crv-aws-ebs-csi-driver","app.kubernetes.io/component":"crv-csi-driver"})");
  // The values gain the "crv-" prefix and a component label is added. Without labels of its own
  // the copy would be caught by selectors meant for the AWS plugin.
  EXPECT_EQ(crv["metadata"]["labels"], labels);
  EXPECT_EQ(crv["spec"]["selector"], Object::parse(R"({"matchLabels":{"app":"crv-ebs-csi-node",
    "app.kubernetes.io/name":"crv-aws-ebs-csi-driver","app.kubernetes.io/component":"crv-csi-driver"},
    "matchExpressions":[{"key":"tier","operator":"Exists"}]})"));
  // Labels that don't identify the plugin keep their values: tier is still "storage", without a
  // prefix. The template must carry what the selector matches, or the API server would refuse the
  // DaemonSet.
  EXPECT_EQ(crv["spec"]["template"]["metadata"]["labels"],
            Object::parse(R"({"app":"crv-ebs-csi-node","tier":"storage",
    "app.kubernetes.io/name":"crv-aws-ebs-csi-driver","app.kubernetes.io/component":"crv-csi-driver"})"));
  EXPECT_EQ(nodeSelectorTerms(crv), Object::array({{{"matchExpressions", {nodegroupReq("In")}}}}));
  // The new image goes to ebs-plugin alone; the liveness probe beside it keeps its own.
  EXPECT_EQ(crv["spec"]["template"]["spec"]["containers"][0]["image"], "crv/ebs:2");
  EXPECT_EQ(crv["spec"]["template"]["spec"]["containers"][1]["image"], "aws/probe:1");
}

// A second run rebuilds the copy from the AWS DaemonSet, so manual changes to its image and labels
// are undone. Annotations are the exception and survive.
TEST_F(CSITakeover, RerunRewritesTheCopyButKeepsItsAnnotations) {
  fake().seed({ebsCSINode()});
  auto ctx = base::Context::background();
  ASSERT_TRUE(UpdateCSIConfiguration(ctx, client, "crv/ebs:2"));
  Object crv = stored("DaemonSet", "kube-system", "crv-ebs-csi-node");
  crv["spec"]["template"]["spec"]["containers"][0]["image"] = "hand/edited";
  crv["metadata"]["annotations"] = {{"owner", "ops"}};
  crv["metadata"]["labels"]["extra"] = "hand";
  // Puts the edited copy in the place of the stored one, as a manual change in the cluster would.
  fake().seed({crv});

  auto again = UpdateCSIConfiguration(ctx, client, "crv/ebs:3");
  ASSERT_TRUE(again) << again.error().message();
  crv = stored("DaemonSet", "kube-system", "crv-ebs-csi-node");
  EXPECT_EQ(crv["spec"]["template"]["spec"]["containers"][0]["image"], "crv/ebs:3");
  EXPECT_EQ(nodeSelectorTerms(crv), Object::array({{{"matchExpressions", {nodegroupReq("In")}}}}));
  EXPECT_EQ(crv["metadata"]["annotations"]["owner"], "ops");
  EXPECT_FALSE(crv["metadata"]["labels"].contains("extra"));
  // The AWS DaemonSet has been through the update twice and still has one term: the requirement is
  // set anew, not appended.
  EXPECT_EQ(nodeSelectorTerms(stored("DaemonSet", "kube-system", "ebs-csi-node")).size(), 1u);
}

TEST_F(CSITakeover, FailuresNameTheStep) {
  auto ctx = base::Context::background();
  auto missing = UpdateCSIConfiguration(ctx, client, "x");
  ASSERT_FALSE(missing);
  // Nothing has been seeded, so the first read fails. The message gains the step's name, yet
  // IsNotFoundErr must still recognise the cause beneath it.
  EXPECT_EQ(missing.error().message(),
            R"(failed to get latest AWS CSI DaemonSet: daemonsets.apps "ebs-csi-node" not found)");
  EXPECT_TRUE(IsNotFoundErr(missing.error()));

  // The copy was made when ebs-csi-node had other match labels: its selector cannot change.
  fake().seed({ebsCSINode()});
  ASSERT_TRUE(UpdateCSIConfiguration(ctx, client, "x"));
  Object aws = stored("DaemonSet", "kube-system", "ebs-csi-node");
  // The copy's selector is derived from this one, so the next run asks for a "new" label that the
  // existing copy's selector lacks.
  aws["spec"]["selector"]["matchLabels"]["new"] = "label";
  fake().seed({aws});
  auto immutable = UpdateCSIConfiguration(ctx, client, "x");
  ASSERT_FALSE(immutable);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text.
  EXPECT_EQ(
      immutable.error().message().rfind(
          R"(failed to update crv CSI DaemonSet: DaemonSet.apps "crv-ebs-csi-node" is invalid: spec.selector)",
          0),
      0u)
      << immutable.error().message();

  fake().clear();
  fake().seed({ebsCSINode()});
  // Refuses just the read of the copy. Only "not found" may lead to creating it; another error has
  // to end the run, since it doesn't tell whether a copy exists.
  fake().rule({{"method", "GET"},
               {"path", kDSPath + "crv-ebs-csi-node"},
               {"respond", {{"code", 403}, {"reason", "Forbidden"}, {"message", "denied"}}}});
  auto check = UpdateCSIConfiguration(ctx, client, "x");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "failed to check for existing crv CSI DaemonSet: denied");
}

TEST_F(CSITakeover, WaitReadsTheCopyOnlyOnceTheAWSPluginIsReady) {
  fake().seed({ebsCSINode()});
  // Reads of ebs-csi-node: the affinity update's, the fetch, then the wait's checks.
  fake().rule({{"method", "GET"},
               {"path", kDSPath + "ebs-csi-node"},
               {"after", 2},
               {"times", 2},
               {"status", {{"desiredNumberScheduled", 3}, {"numberReady", 2}}}});
  auto result = UpdateCSIConfiguration(base::Context::background(), client, "x");
  ASSERT_TRUE(result) << result.error().message();
  // Reads 1 and 2 pass the rule by, reads 3 and 4 report 2 of 3 pods ready, and read 5 finds the
  // plugin ready. That makes five reads, with a pause after each of the two failed checks.
  EXPECT_EQ(count("GET " + kDSPath + "ebs-csi-node"), 5);
  EXPECT_EQ(count("GET " + kDSPath + "crv-ebs-csi-node"),
            2);  // the existence check, the last check
  EXPECT_EQ(pauses().size(), 2u);

  // The first read of the copy, the existence check, passes; the later ones report one pod wanted
  // and no ready count. A missing count is taken as zero, so the wait can end only by timing out.
  fake().rule({{"method", "GET"},
               {"path", kDSPath + "crv-ebs-csi-node"},
               {"after", 1},
               {"times", -1},
               {"status", {{"desiredNumberScheduled", 1}}}});
  auto timedOut = UpdateCSIConfiguration(base::Context::background(), client, "x");
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(),
            "timeout waiting for CSI DaemonSets to be ready: timed out waiting for the condition");
}

TEST_F(CSITakeover, QKarpenterDeploymentIsFetchedOnce) {
  auto ctx = base::Context::background();
  auto missing = GetQKarpenter(ctx, client, "crvkarpenter");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message(),
      "failed to fetch qKarpenter's deployments: failed to fetch deployment \"qkarpenter-crv\" "
      "in namespace \"crvkarpenter\": deployments.apps \"qkarpenter-crv\" not found");
  EXPECT_TRUE(IsNotFoundErr(missing.error()));
  // The failed lookup costs one request: a missing deployment is reported at once, without a
  // retry.
  EXPECT_EQ(requests().size(), 1u);

  fake().seed({Object::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"qkarpenter-crv","namespace":"crvkarpenter"},
    "status":{"readyReplicas":2,"availableReplicas":1}})")});
  auto found = GetQKarpenter(ctx, client, "crvkarpenter");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(ObjectNamespace(*found), "crvkarpenter");
  EXPECT_EQ(StatusCount(*found, "readyReplicas"), 2);
  EXPECT_EQ(StatusCount(*found, "availableReplicas"), 1);
  // A count missing from the status reads as 0, not as an error.
  EXPECT_EQ(StatusCount(*found, "updatedReplicas"), 0);
}

}  // namespace
}  // namespace qvex::k8s

namespace qvex::k8s {
namespace {

class WholeRun : public ClusterTest {};

// The cluster steps of an eksconfig run share their connections to the API server: one, but for
// the CNI discovery, whose three listings run at once.
TEST_F(WholeRun, ConnectionsAreSharedByAllSteps) {
  // The copies for CNI and CSI are left out, so both steps go through their create path; the
  // request count below includes those creates.
  fake().seed({ebsCSINode(),
               daemonSet("kube-system", "aws-node", {{"app.kubernetes.io/name", "aws-node"}}),
               Object::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
                 "metadata":{"name":"aws-auth","namespace":"kube-system"},"data":{"mapRoles":""}})"),
               Object::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
                 "metadata":{"name":"qkarpenter-crv","namespace":"crvkarpenter"}})")});
  auto ctx = base::Context::background();
  // Stands in for the IAM lookup, mapping a role's name to its ARN without a call to AWS.
  auto lookup = [](const base::Context&,
                   const std::string&) -> base::Result<std::map<std::string, std::string>> {
    return std::map<std::string, std::string>{{"worker", "arn:aws:iam::1:role/w"}};
  };
  // Each step is asserted, because the totals below hold only when all four run to their end.
  ASSERT_TRUE(ApplyIAMAuth(ctx, client, "demo", "kube-system", "aws-auth", lookup));
  ASSERT_TRUE(UpdateCNIConfiguration(ctx, client, "c", "i"));
  ASSERT_TRUE(UpdateCSIConfiguration(ctx, client, "x"));
  ASSERT_TRUE(GetQKarpenter(ctx, client, "crvkarpenter"));
  const Object stats = fake().stats();
  EXPECT_GE(stats["connections"], 1);
  // Three is the most that listings running at once can need; fewer is fine when one ends in time
  // for its connection to be used again.
  EXPECT_LE(stats["connections"], 3);
  // aws-auth 3 (read, fresh read, update), CNI 7 (three lists, read, update, create, readiness),
  // CSI 7 (read, update, read, existence check, create, two readiness reads), autoscaler 1.
  EXPECT_EQ(stats["requests"], 18);
  // The client's own count must agree with the server's, so a step that connected by some other
  // way would show up here.
  EXPECT_EQ(client.rest->connectionsOpened(), stats["connections"].get<long>());
}

}  // namespace
}  // namespace qvex::k8s
