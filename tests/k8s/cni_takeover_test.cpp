// CNI discovery and the CNI takeover against the fake API server.
#include <gtest/gtest.h>

#include "k8s/cni.h"
#include "k8s/takeover_fixture.h"

namespace qvex::k8s {
namespace {

using namespace std::chrono_literals;
using testing::ClusterTest;
using testing::daemonSet;
using testing::kDSPath;
using testing::nodegroupReq;
using testing::nodeSelectorTerms;

// aws-node as EKS installs it: owned by the add-on, annotated, custom networking on.
Object awsNode(const std::string& ns = "kube-system") {
  // The name label is what discovery selects by, k8s-app is what the copy must replace in its
  // selector, and the version has to be carried over.
  Object ds = daemonSet(ns, "aws-node",
                        {{"app.kubernetes.io/name", "aws-node"},
                         {"app.kubernetes.io/instance", "aws-vpc-cni"},
                         {"k8s-app", "aws-node"},
                         {"app.kubernetes.io/version", "v1.18.1"}});
  ds["metadata"]["annotations"] = {{"deprecated.daemonset.template.generation", "4"}};
  ds["metadata"]["ownerReferences"] = Object::array({{{"apiVersion", "eks.amazonaws.com/v1"},
                                                      {"kind", "Addon"},
                                                      {"name", "vpc-cni"},
                                                      {"uid", "1"}}});
  Object& pod = ds["spec"]["template"]["spec"];
  // Both values differ from what the takeover should leave behind: custom networking ends as false
  // on aws-node, and MAX_ENI as 1 on the copy.
  pod["containers"][0]["env"] =
      Object::array({{{"name", "AWS_VPC_K8S_CNI_CUSTOM_NETWORK_CFG"}, {"value", "true"}},
                     {{"name", "MAX_ENI"}, {"value", "4"}}});
  pod["initContainers"] = Object::array({{{"name", "aws-vpc-cni-init"}, {"image", "aws/init:1"}}});
  pod["affinity"] =
      Object::parse(R"({"nodeAffinity":{"requiredDuringSchedulingIgnoredDuringExecution":
    {"nodeSelectorTerms":[{"matchExpressions":[
      {"key":"kubernetes.io/os","operator":"In","values":["linux"]}]}]}}})");
  return ds;
}

Object calicoNode() {
  return daemonSet("calico-system", "calico-node", {{"k8s-app", "calico-node"}});
}

std::string env(const Object& container, const std::string& name) {
  // The first entry of the name wins; the fallback text matches no value the tests expect, so an
  // absent variable fails the comparison with a readable message.
  for (const Object& v : container["env"]) {
    if (v["name"] == name) return v["value"];
  }
  return "<unset>";
}

// How many expressions for the nodegroup key with value q-compute the first term holds.
int computeRequirements(const Object& ds) {
  int n = 0;
  // Looks at the first term alone, which must exist, and ignores the operator, so a leftover NotIn
  // beside an In counts as 2. The value list has to equal ["q-compute"]; a longer list that
  // contains it adds nothing.
  const Object terms = nodeSelectorTerms(ds);
  for (const Object& e : terms[0]["matchExpressions"]) {
    n += e["key"] == "eks.amazonaws.com/nodegroup" && e["values"] == Object::array({"q-compute"});
  }
  return n;
}

class CNITakeover : public ClusterTest {};

TEST_F(CNITakeover, IdentifyCNIListsAWSThenCorvaneThenCalico) {
  auto ctx = base::Context::background();
  auto none = IdentifyCNI(ctx, client);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  Object crv =
      daemonSet("kube-system", "crv-aws-node", {{"app.kubernetes.io/name", "crv-aws-node"}});
  // Carries the AWS label under another name, and Calico's label too: listed twice.
  Object odd = daemonSet("other", "odd-cni",
                         {{"app.kubernetes.io/name", "aws-node"}, {"k8s-app", "calico-node"}});
  // Seeded out of the expected order, so the order of the result has to come from the listings:
  // AWS, Corvane, then Calico. odd-cni matches the first and the last, and no duplicate is
  // removed, which makes five names from four objects.
  fake().seed({calicoNode(), crv, awsNode(), odd});
  auto cnis = IdentifyCNI(ctx, client);
  ASSERT_TRUE(cnis) << cnis.error().message();
  std::vector<std::string> names;
  for (const Object& ds : *cnis) names.push_back(ObjectNamespace(ds) + "/" + ObjectName(ds));
  EXPECT_EQ(names, (std::vector<std::string>{"kube-system/aws-node", "other/odd-cni",
                                             "kube-system/crv-aws-node",
                                             "calico-system/calico-node", "other/odd-cni"}));
  EXPECT_EQ((*cnis)[0]["status"]["numberReady"], 3);  // full objects

  fake().resetStats();
  // A negative timeout puts the deadline in the past before the call starts, so the error must
  // come back without a request being sent.
  auto expired = ctx.withTimeout(-1s);
  auto late = IdentifyCNI(expired, client);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "failed to fetch CNI's details: context deadline exceeded");
  EXPECT_TRUE(base::errors::is(late.error(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(requests().empty());

  // The listings run at once: the second one is made to fail by its selector.
  fake().rule({{"method", "GET"},
               {"path", "/apis/apps/v1/daemonsets"},
               {"labelSelector", "app.kubernetes.io/name=crv-aws-node"},
               {"respond", {{"code", 403}, {"reason", "Forbidden"}, {"message", "no listing"}}}});
  // One refused listing fails the whole call, although no rule stops the other two, and the
  // message names the CNI whose listing it was.
  auto failed = IdentifyCNI(ctx, client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().message(),
      "failed to fetch CNI's details: failed to list the Corvane CNI's DaemonSets: no listing");
}

TEST_F(CNITakeover, FirstRunSplitsTheNodesAndCreatesTheCorvaneCopy) {
  fake().seed({awsNode(), calicoNode()});
  const Object calicoBefore = stored("DaemonSet", "calico-system", "calico-node");
  auto result =
      UpdateCNIConfiguration(base::Context::background(), client, "crv/cni:2", "crv/init:2");
  ASSERT_TRUE(result) << result.error().message();
  // Calico is found by discovery but is not part of the result, which holds the updated aws-node
  // followed by the created copy.
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ(ObjectName((*result)[0]), "aws-node");
  EXPECT_EQ(ObjectName((*result)[1]), "crv-aws-node");

  Object aws = stored("DaemonSet", "kube-system", "aws-node");
  // Appended after the existing expression. Expressions in a term must all hold, so aws-node keeps
  // to Linux nodes outside the q-compute group.
  EXPECT_EQ(nodeSelectorTerms(aws), Object::parse(R"([{"matchExpressions":[
              {"key":"kubernetes.io/os","operator":"In","values":["linux"]},
              {"key":"eks.amazonaws.com/nodegroup","operator":"NotIn","values":["q-compute"]}]}])"));
  const Object& awsContainer = aws["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(env(awsContainer, "AWS_VPC_K8S_CNI_CUSTOM_NETWORK_CFG"), "false");
  EXPECT_EQ(awsContainer["image"], "aws-node:1");
  EXPECT_EQ(aws["metadata"]["ownerReferences"].size(), 1u);  // aws-node itself keeps its owner

  Object crv = stored("DaemonSet", "kube-system", "crv-aws-node");
  ASSERT_FALSE(crv.is_null());
  EXPECT_FALSE(crv["metadata"].contains("annotations"));
  EXPECT_FALSE(crv["metadata"].contains("ownerReferences"));
  EXPECT_EQ(crv["metadata"]["labels"],
            Object::parse(R"({"app.kubernetes.io/instance":"crv-aws-vpc-cni",
    "app.kubernetes.io/name":"crv-aws-node","k8s-app":"crv-aws-node","app.kubernetes.io/version":"v1.18.1"})"));
  EXPECT_EQ(crv["spec"]["selector"],
            Object::parse(R"({"matchLabels":{"k8s-app":"crv-aws-node"}})"));
  // The mirror image of aws-node's terms: a Linux node meets either In or NotIn, so it is eligible
  // for one of the two DaemonSets and not both.
  EXPECT_EQ(nodeSelectorTerms(crv), Object::parse(R"([{"matchExpressions":[
              {"key":"kubernetes.io/os","operator":"In","values":["linux"]},
              {"key":"eks.amazonaws.com/nodegroup","operator":"In","values":["q-compute"]}]}])"));
  const Object& pod = crv["spec"]["template"]["spec"];
  EXPECT_EQ(pod["containers"][0]["image"], "crv/cni:2");
  EXPECT_EQ(pod["initContainers"][0]["image"], "crv/init:2");
  EXPECT_EQ(env(pod["containers"][0], "MAX_ENI"), "1");
  EXPECT_EQ(env(pod["containers"][0], "WARM_PREFIX_TARGET"), "13");
  EXPECT_EQ(env(pod["initContainers"][0], "DISABLE_NETWORK_RESOURCE_PROVISIONING"), "true");
  // Created from aws-node as listed, before this run switched custom networking off.
  EXPECT_EQ(env(pod["containers"][0], "AWS_VPC_K8S_CNI_CUSTOM_NETWORK_CFG"), "true");

  EXPECT_EQ(stored("DaemonSet", "calico-system", "calico-node"), calicoBefore);
  EXPECT_TRUE(pauses().empty());  // aws-node was ready at the first check
}

TEST_F(CNITakeover, RerunsRewriteInPlaceAndRecreateAMissingCopy) {
  fake().seed({awsNode()});
  auto ctx = base::Context::background();
  ASSERT_TRUE(UpdateCNIConfiguration(ctx, client, "crv/cni:2", "crv/init:2"));

  // A hand edit of the copy's image, then a second run with new images.
  Object crv = stored("DaemonSet", "kube-system", "crv-aws-node");
  crv["spec"]["template"]["spec"]["containers"][0]["image"] = "hand/edited";
  // Seeding an object that exists replaces it, so the second run finds the edited copy.
  fake().seed({crv});
  // The first run created the copy with a POST; resetting here makes the zero count below speak
  // for the second run alone.
  fake().resetStats();
  auto second = UpdateCNIConfiguration(ctx, client, "crv/cni:3", "crv/init:3");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->size(), 2u);
  EXPECT_EQ(count("POST /apis/apps/v1/namespaces/kube-system/daemonsets"), 0);
  Object aws = stored("DaemonSet", "kube-system", "aws-node");
  crv = stored("DaemonSet", "kube-system", "crv-aws-node");
  EXPECT_EQ(computeRequirements(aws), 1);
  EXPECT_EQ(computeRequirements(crv), 1);
  EXPECT_EQ(crv["spec"]["template"]["spec"]["containers"][0]["image"], "crv/cni:3");
  EXPECT_EQ(crv["spec"]["template"]["spec"]["initContainers"][0]["image"], "crv/init:3");
  // The first run left true here, because the copy was made from aws-node before the switch; the
  // second run updates the existing copy and turns it off.
  EXPECT_EQ(
      env(crv["spec"]["template"]["spec"]["containers"][0], "AWS_VPC_K8S_CNI_CUSTOM_NETWORK_CFG"),
      "false");

  // The copy deleted: made again from aws-node, whose NotIn requirement turns into In.
  ASSERT_TRUE(RemoveDaemonSet(ctx, client, "kube-system", "crv-aws-node"));
  // aws-node now carries the NotIn requirement from the earlier runs. Building the copy from it
  // must turn that entry into In at the same index; appending instead would leave both, and no
  // node could satisfy them.
  ASSERT_TRUE(UpdateCNIConfiguration(ctx, client, "crv/cni:4", "crv/init:4"));
  crv = stored("DaemonSet", "kube-system", "crv-aws-node");
  ASSERT_FALSE(crv.is_null());
  EXPECT_EQ(nodeSelectorTerms(crv)[0]["matchExpressions"][1], nodegroupReq("In"));
  EXPECT_EQ(computeRequirements(crv), 1);
}

TEST_F(CNITakeover, EveryNodeSelectorTermIsSplitAndRerunsKeepOneRequirementEach) {
  // Two alternatives (zone a or zone b): with the requirement in only one, aws-node would still
  // run on Q-Vex nodes of the other zone, beside crv-aws-node.
  Object twoZones = awsNode();
  twoZones["spec"]["template"]["spec"]["affinity"] =
      Object::parse(R"({"nodeAffinity":{"requiredDuringSchedulingIgnoredDuringExecution":
    {"nodeSelectorTerms":[
      {"matchExpressions":[{"key":"topology.kubernetes.io/zone","operator":"In","values":["a"]}]},
      {"matchExpressions":[{"key":"topology.kubernetes.io/zone","operator":"In","values":["b"]}]}
    ]}}})");
  fake().seed({twoZones});
  auto ctx = base::Context::background();
  // The first run has to add the requirement to both terms; the second has to find it there and
  // leave one in each.
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(UpdateCNIConfiguration(ctx, client, "crv/cni:2", "crv/init:2")) << run;
    for (const char* name : {"aws-node", "crv-aws-node"}) {
      // Wrapped in std::string because == on two const char pointers would compare addresses, not
      // text.
      const std::string op = std::string(name) == "aws-node" ? "NotIn" : "In";
      Object terms = nodeSelectorTerms(stored("DaemonSet", "kube-system", name));
      ASSERT_EQ(terms.size(), 2u) << name;
      for (std::size_t i = 0; i < 2; ++i) {
        // Term 0 is zone a and term 1 zone b; comparing the whole list checks that the zone stays
        // first and that nothing else was added.
        const Object zone = {{"key", "topology.kubernetes.io/zone"},
                             {"operator", "In"},
                             {"values", {i == 0 ? "a" : "b"}}};
        EXPECT_EQ(terms[i]["matchExpressions"], Object::array({zone, nodegroupReq(op)}))
            << name << " term " << i << " run " << run;
      }
    }
  }
}

TEST_F(CNITakeover, TwoAWSNodesAreBothUpdatedAndTheLastOneIsCopiedAndWatched) {
  // The namespaces sort as kube-system, then z-extra, so z-extra holds the last aws-node in the
  // listing.
  fake().seed({awsNode("kube-system"), awsNode("z-extra")});
  auto result = UpdateCNIConfiguration(base::Context::background(), client, "c", "i");
  ASSERT_TRUE(result) << result.error().message();
  for (const char* ns : {"kube-system", "z-extra"}) {
    EXPECT_EQ(computeRequirements(stored("DaemonSet", ns, "aws-node")), 1) << ns;
  }
  // The copy is created beside the aws-node it was made from, not in a fixed namespace.
  EXPECT_FALSE(stored("DaemonSet", "z-extra", "crv-aws-node").is_null());
  EXPECT_TRUE(stored("DaemonSet", "kube-system", "crv-aws-node").is_null());
  auto log = requests();
  // The readiness check is the last thing this run does, so the final request shows which aws-node
  // was watched.
  EXPECT_EQ(log.back(), "GET /apis/apps/v1/namespaces/z-extra/daemonsets/aws-node");
}

TEST_F(CNITakeover, WithoutAWSNodeNothingIsCreated) {
  fake().seed({calicoNode()});
  // Calico is present, but with no aws-node there is nothing to copy, so the run ends in an error.
  auto result = UpdateCNIConfiguration(base::Context::background(), client, "c", "i");
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().message(),
      R"(failed to find the AWS CNI DaemonSet "aws-node" (label app.kubernetes.io/name=aws-node) in any namespace)");
  EXPECT_EQ(count("POST /apis/apps/v1/namespaces/kube-system/daemonsets"), 0);

  // Every listing fails; the three run at once, and the first in their order is named.
  fake().rule(
      {{"method", "GET"},
       {"path", "/apis/apps/v1/daemonsets"},
       {"times", -1},
       {"respond", {{"code", 500}, {"reason", "InternalError"}, {"message", "etcd down"}}}});
  // The rule has no limit (times is -1), so it answers all three listings, and whichever finishes
  // first must not decide the message.
  auto unlisted = UpdateCNIConfiguration(base::Context::background(), client, "c", "i");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(
      unlisted.error().message(),
      "failed to identify CNI(s): failed to fetch CNI's details: failed to list the AWS CNI's "
      "DaemonSets: etcd down");
}

TEST_F(CNITakeover, AFailedUpdateIsCollectedAndTheRestGoesOn) {
  Object crv =
      daemonSet("kube-system", "crv-aws-node", {{"app.kubernetes.io/name", "crv-aws-node"}});
  // The copy is there already, so the run updates it with a PUT, which the rule below refuses, and
  // does not create one.
  fake().seed({awsNode(), crv});
  fake().rule({{"method", "PUT"},
               {"path", kDSPath + "crv-aws-node"},
               {"respond", {{"code", 422}, {"reason", "Invalid"}, {"message", "bad image"}}}});
  auto result = UpdateCNIConfiguration(base::Context::background(), client, "c", "i");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            R"(failed to update DaemonSets in namespace "kube-system": bad image)");
  EXPECT_EQ(computeRequirements(stored("DaemonSet", "kube-system", "aws-node")), 1);
  EXPECT_EQ(count("GET " + kDSPath + "aws-node"), 2);  // the update's read, then the wait

  // A failed create ends the run at once, joined with what was collected, without a wait.
  fake().clear();
  // other sorts after kube-system, so its aws-node is the one to be copied. The first rule refuses
  // the update in kube-system, and the second refuses the create in other.
  fake().seed({awsNode(), awsNode("other")});
  fake().resetStats();
  fake().rule(
      {{"method", "PUT"},
       {"path", kDSPath + "aws-node"},
       {"respond", {{"code", 500}, {"reason", "InternalError"}, {"message", "disk full"}}}});
  fake().rule({{"method", "POST"},
               {"path", "/apis/apps/v1/namespaces/other/daemonsets"},
               {"respond", {{"code", 403}, {"reason", "Forbidden"}, {"message", "no create"}}}});
  auto created = UpdateCNIConfiguration(base::Context::background(), client, "c", "i");
  ASSERT_FALSE(created);
  // Errors appear in the order they happened, one per line: the collected update first, then the
  // create that ended the run.
  EXPECT_EQ(created.error().message(),
            "failed to update DaemonSets in namespace \"kube-system\": disk full\n"
            "failed to create the DaemonSet \"crv-aws-node\" in namespace \"other\": no create");
  EXPECT_EQ(count("GET /apis/apps/v1/namespaces/other/daemonsets/aws-node"), 1);  // no wait
}

TEST_F(CNITakeover, ConflictsAreRetriedOnAFreshRead) {
  fake().seed({awsNode()});
  // Another writer changes aws-node between the takeover's read and its update, twice.
  fake().rule({{"method", "PUT"},
               {"path", kDSPath + "aws-node"},
               {"times", 2},
               {"mutate", {{"metadata", {{"annotations", {{"addon-manager", "touched"}}}}}}}});
  // The mutation makes the version that was read out of date, so the PUT is answered with a
  // conflict. The retry has to read again and reapply the edit; resending the old object would
  // conflict again or lose the other writer's annotation.
  auto result = UpdateCNIConfiguration(base::Context::background(), client, "c", "i");
  ASSERT_TRUE(result) << result.error().message();
  Object aws = stored("DaemonSet", "kube-system", "aws-node");
  EXPECT_EQ(aws["metadata"]["annotations"]["addon-manager"], "touched");
  EXPECT_EQ(computeRequirements(aws), 1);
  // Two conflicts and the update that succeeds make three PUTs, with one pause after each
  // conflict.
  EXPECT_EQ(count("PUT " + kDSPath + "aws-node"), 3);
  ASSERT_EQ(pauses().size(), 2u);
  // The pause is 10 ms plus up to a tenth of that, hence a range and not a fixed value.
  EXPECT_GE(pauses()[0], 10ms);
  EXPECT_LE(pauses()[0], 11ms);

  // Five conflicts in a row: the fifth is the error.
  fake().resetStats();
  fake().rule({{"method", "PUT"},
               {"path", kDSPath + "aws-node"},
               {"times", 5},
               {"mutate", {{"metadata", {{"labels", {{"bump", "x"}}}}}}}});
  // Five attempts is the limit: the rule covers five PUTs, and a sixth would have gone through and
  // hidden the error.
  auto lost = UpdateCNIConfiguration(base::Context::background(), client, "c", "i");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(),
            "failed to update DaemonSets in namespace \"kube-system\": Operation cannot be "
            "fulfilled on daemonsets.apps \"aws-node\": the object has been modified; please "
            "apply your changes to the latest version and try again");
  EXPECT_EQ(count("PUT " + kDSPath + "aws-node"), 5);
}

TEST_F(CNITakeover, WaitsUntilAWSNodeIsReady) {
  fake().seed({awsNode()});
  // The first two readiness checks see a rollout in progress (the update's own read is let
  // through).
  fake().rule({{"method", "GET"},
               {"path", kDSPath + "aws-node"},
               {"after", 1},
               {"times", 2},
               {"status", {{"desiredNumberScheduled", 3}, {"numberReady", 2}}}});
  auto result = UpdateCNIConfiguration(base::Context::background(), client, "c", "i");
  ASSERT_TRUE(result) << result.error().message();
  // One read for the update, two checks that see 2 of 3 ready, and a third that sees the rollout
  // finished: four GETs, with two pauses between the three checks.
  EXPECT_EQ(count("GET " + kDSPath + "aws-node"), 4);
  ASSERT_EQ(pauses().size(), 2u);
  // The base delay doubles from 2 s to 4 s, and a pause may last up to twice its base, which gives
  // the ranges 2 to 4 s and 4 to 8 s.
  EXPECT_GE(pauses()[0], 2s);
  EXPECT_LE(pauses()[0], 4s);
  EXPECT_GE(pauses()[1], 4s);
  EXPECT_LE(pauses()[1], 8s);
}

TEST_F(CNITakeover, AnEndedContextDuringTheWaitIsTheWholeError) {
  Object crv =
      daemonSet("kube-system", "crv-aws-node", {{"app.kubernetes.io/name", "crv-aws-node"}});
  fake().seed({awsNode(), crv});
  fake().rule({{"method", "PUT"},
               {"path", kDSPath + "crv-aws-node"},
               {"respond", {{"code", 500}, {"message", "collected"}}}});
  fake().rule({{"method", "GET"},
               {"path", kDSPath + "aws-node"},
               {"after", 1},
               {"times", -1},
               {"status", {{"desiredNumberScheduled", 3}, {"numberReady", 0}}}});
  auto ctx = base::Context::background().withCancel();
  // Cancelling from the pause hook ends the context after the first failed check, in the middle of
  // the wait and not before it. The hook holds ctx by reference, so ctx must live through the
  // call.
  recorder().onPause = [&] { ctx.cancel(); };
  auto result = UpdateCNIConfiguration(ctx, client, "c", "i");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
}

TEST_F(CNITakeover, WaitGivesUpAfterTenChecks) {
  fake().seed({awsNode()});
  fake().rule({{"method", "GET"},
               {"path", kDSPath + "aws-node"},
               {"after", 1},
               {"times", -1},
               {"status", {{"desiredNumberScheduled", 3}, {"numberReady", 1}}}});
  auto result = UpdateCNIConfiguration(base::Context::background(), client, "c", "i");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "timed out waiting for the condition");
  // One read for the update and ten readiness checks; the rule holds numberReady at 1 of 3, so the
  // limit of ten is what ends the wait.
  EXPECT_EQ(count("GET " + kDSPath + "aws-node"), 11);
}

}  // namespace
}  // namespace qvex::k8s
