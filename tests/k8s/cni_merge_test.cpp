// The object edits of the CNI takeover, on objects held in memory.
#include <gtest/gtest.h>

#include "k8s/client.h"
#include "k8s/cni.h"

namespace qvex::k8s {
namespace {

// With the defaults this is the requirement the takeover merges in; other values give near matches
// that test the replacement rule.
Object req(const std::string& op, std::vector<std::string> values = {"q-compute"},
           const std::string& key = "eks.amazonaws.com/nodegroup") {
  return {{"key", key}, {"operator", op}, {"values", values}};
}

Object withTerms(Object terms) {
  Object ds = Object::parse(R"({"metadata":{"name":"aws-node","namespace":"kube-system"},
    "spec":{"template":{"spec":{"containers":[{"name":"aws-node"}]}}}})");
  // The preferred branch carries a marker of weight 1, so the test can tell that merging into the
  // required branch leaves it alone.
  ds["spec"]["template"]["spec"]["affinity"] = {
      {"nodeAffinity",
       {{"requiredDuringSchedulingIgnoredDuringExecution", {{"nodeSelectorTerms", terms}}},
        {"preferredDuringSchedulingIgnoredDuringExecution", Object::array({{{"weight", 1}}})}}}};
  return ds;
}

const Object& terms(const Object& ds) {
  return ds["spec"]["template"]["spec"]["affinity"]["nodeAffinity"]
           ["requiredDuringSchedulingIgnoredDuringExecution"]["nodeSelectorTerms"];
}

// Kubernetes treats node selector terms as alternatives, while the expressions within a term must
// all hold. A requirement missing from one term would let nodes in through that term, which is why
// the merge has to reach all of them.
TEST(ConfigureCNINodegroupAffinity, MergesIntoEveryTerm) {
  const Object os = {{"key", "kubernetes.io/os"}, {"operator", "In"}, {"values", {"linux"}}};
  struct Case {
    const char* name;
    Object before;  // the node selector terms, or null for a pod spec without affinity
    std::string op;
    Object after;
  };
  // An expression counts as already merged when it has the nodegroup key and q-compute among its
  // values. It is then overwritten whole at its index: NotIn [a, q-compute] merged with In becomes
  // In [q-compute], without a. Otherwise a new expression goes to the end, so NotIn [other] stays
  // and is followed by NotIn [q-compute].
  const Case cases[] = {
      {"no affinity at all", nullptr, "NotIn",
       Object::array({{{"matchExpressions", {req("NotIn")}}}})},
      {"no terms", Object::array(), "NotIn",
       Object::array({{{"matchExpressions", {req("NotIn")}}}})},
      {"appended to every term: the terms are alternatives (zone a or zone b)",
       Object::array({{{"matchExpressions", {os}}}, {{"matchExpressions", {os}}}}), "NotIn",
       Object::array({{{"matchExpressions", {os, req("NotIn")}}},
                      {{"matchExpressions", {os, req("NotIn")}}}})},
      {"each term by the same rule: replaced in one, appended to the other, made in a third",
       Object::array({{{"matchExpressions", {req("NotIn"), os}}},
                      {{"matchExpressions", {os}}},
                      {{"matchFields", {os}}}}),
       "In",
       Object::array({{{"matchExpressions", {req("In"), os}}},
                      {{"matchExpressions", {os, req("In")}}},
                      {{"matchFields", {os}}, {"matchExpressions", {req("In")}}}})},
      {"replaced in place, not added twice",
       Object::array({{{"matchExpressions", {os, req("NotIn"), os}}}}), "NotIn",
       Object::array({{{"matchExpressions", {os, req("NotIn"), os}}}})},
      {"copied NotIn turns into In",
       Object::array({{{"matchExpressions", {req("NotIn", {"a", "q-compute"})}}}}), "In",
       Object::array({{{"matchExpressions", {req("In")}}}})},
      {"same key without q-compute is kept",
       Object::array({{{"matchExpressions", {req("NotIn", {"other"})}}}}), "NotIn",
       Object::array({{{"matchExpressions", {req("NotIn", {"other"}), req("NotIn")}}}})},
      {"match fields stay", Object::array({{{"matchFields", {os}}}}), "NotIn",
       Object::array({{{"matchFields", {os}}, {"matchExpressions", {req("NotIn")}}}})},
  };
  for (const Case& c : cases) {
    Object ds;
    // Here the function has to build the path down to the terms itself; withTerms would already
    // supply it.
    if (c.before.is_null()) {
      ds = Object::parse(R"({"metadata":{"name":"aws-node"},"spec":{"template":{"spec":{}}}})");
    } else {
      ds = withTerms(c.before);
    }
    // A deep copy taken before the call; comparing with it afterwards shows that the edit was made
    // on the returned object and not on ds.
    const Object original = ds;
    Object out = configureCNINodegroupAffinity(ds, c.op);
    EXPECT_EQ(terms(out), c.after) << c.name;
    EXPECT_EQ(ds, original) << c.name << ": the input must stay as it was";
    if (!c.before.is_null()) {
      // Preferred terms are never touched.
      EXPECT_EQ(out["spec"]["template"]["spec"]["affinity"]["nodeAffinity"]
                   ["preferredDuringSchedulingIgnoredDuringExecution"],
                Object::array({{{"weight", 1}}}))
          << c.name;
    }
  }
}

TEST(UpdateCNICustomNetworkConfig, SetsTheVariableOnTheAWSNodeContainerOnly) {
  // The sidecar has the same variable, to show that the container's name decides, and aws-node has
  // it twice, to show which entry is changed.
  Object ds = Object::parse(R"({"spec":{"template":{"spec":{"containers":[
    {"name":"sidecar","env":[{"name":"AWS_VPC_K8S_CNI_CUSTOM_NETWORK_CFG","value":"true"}]},
    {"name":"aws-node","env":[{"name":"A","value":"1"},
      {"name":"AWS_VPC_K8S_CNI_CUSTOM_NETWORK_CFG","value":"true","valueFrom":{"x":1}},
      {"name":"AWS_VPC_K8S_CNI_CUSTOM_NETWORK_CFG","value":"true"}]}]}}}})");
  // Edits ds in place, unlike the affinity merge, and writes the flag as the text "true" or
  // "false", as environment values are strings.
  updateCNICustomNetworkConfig(ds, false);
  const Object& containers = ds["spec"]["template"]["spec"]["containers"];
  EXPECT_EQ(containers[0]["env"][0]["value"], "true");
  // The first entry of that name gets the new value and keeps its other fields; the later
  // duplicate and the variable A stay as they were.
  EXPECT_EQ(containers[1]["env"], Object::parse(R"([{"name":"A","value":"1"},
      {"name":"AWS_VPC_K8S_CNI_CUSTOM_NETWORK_CFG","value":"false","valueFrom":{"x":1}},
      {"name":"AWS_VPC_K8S_CNI_CUSTOM_NETWORK_CFG","value":"true"}])"));

  Object bare =
      Object::parse(R"({"spec":{"template":{"spec":{"containers":[{"name":"aws-node"}]}}}})");
  updateCNICustomNetworkConfig(bare, true);
  EXPECT_EQ(bare["spec"]["template"]["spec"]["containers"][0]["env"],
            Object::parse(R"([{"name":"AWS_VPC_K8S_CNI_CUSTOM_NETWORK_CFG","value":"true"}])"));

  Object none = Object::parse(R"({"spec":{"template":{"spec":{"containers":[{"name":"x"}]}}}})");
  const Object before = none;
  updateCNICustomNetworkConfig(none, false);
  EXPECT_EQ(none, before);
}

TEST(CrvCNIFromAWSCNI, DerivesTheCorvaneCopy) {
  // The input carries what the API server or the add-on sets (uid, resourceVersion, generation,
  // status, an owner) plus a label called extra, so the checks below can tell copied metadata from
  // rebuilt metadata.
  Object aws = Object::parse(R"({
    "apiVersion":"apps/v1","kind":"DaemonSet",
    "metadata":{"name":"aws-node","namespace":"kube-system","uid":"u-1","resourceVersion":"42",
      "generation":3,"annotations":{"deprecated.daemonset.template.generation":"3"},
      "ownerReferences":[{"kind":"Addon","name":"vpc-cni"}],
      "labels":{"k8s-app":"aws-node","app.kubernetes.io/version":"v1.18.1","extra":"x"}},
    "spec":{
      "selector":{"matchLabels":{"k8s-app":"aws-node"}},
      "updateStrategy":{"type":"RollingUpdate"},
      "template":{"metadata":{"labels":{"k8s-app":"aws-node","app.kubernetes.io/name":"aws-node","keep":"me"}},
        "spec":{
          "affinity":{"nodeAffinity":{"requiredDuringSchedulingIgnoredDuringExecution":{"nodeSelectorTerms":[
            {"matchExpressions":[{"key":"eks.amazonaws.com/nodegroup","operator":"NotIn","values":["q-compute"]}]}]}}},
          "initContainers":[{"name":"aws-vpc-cni-init","image":"aws/init:1"}],
          "containers":[{"name":"aws-node","image":"aws/cni:1","env":[{"name":"MAX_ENI","value":"4"}]},
                        {"name":"aws-eks-nodeagent","image":"aws/agent:1"}]}}},
    "status":{"numberReady":3}})");
  Object crv = crvCNIFromAWSCNI(aws, "corvane/cni:2", "corvane/init:2");

  // Comparing the whole metadata object also proves what is absent. A resourceVersion is refused
  // on create, and an owner reference would tie the copy's life to the add-on. Of the old labels
  // the version is carried over, and extra is dropped.
  EXPECT_EQ(crv["metadata"], Object::parse(R"({"name":"crv-aws-node","namespace":"kube-system",
    "labels":{"app.kubernetes.io/instance":"crv-aws-vpc-cni","app.kubernetes.io/name":"crv-aws-node",
              "k8s-app":"crv-aws-node","app.kubernetes.io/version":"v1.18.1"}})"));
  // The selector has to match the pod template's labels or the API server refuses the DaemonSet,
  // and it must differ from aws-node's so the two do not claim the same pods.
  EXPECT_EQ(crv["spec"]["selector"],
            Object::parse(R"({"matchLabels":{"k8s-app":"crv-aws-node"}})"));
  EXPECT_EQ(crv["spec"]["template"]["metadata"]["labels"],
            Object::parse(R"({"k8s-app":"crv-aws-node","app.kubernetes.io/name":"crv-aws-node",
              "app.kubernetes.io/instance":"crv-aws-vpc-cni","keep":"me"})"));
  EXPECT_EQ(crv["spec"]["updateStrategy"], aws["spec"]["updateStrategy"]);
  // The source's NotIn becomes In with the same value, so the copy covers the nodes that aws-node
  // leaves out.
  EXPECT_EQ(terms(crv), Object::parse(R"([{"matchExpressions":[
    {"key":"eks.amazonaws.com/nodegroup","operator":"In","values":["q-compute"]}]}])"));

  const Object& pod = crv["spec"]["template"]["spec"];
  // The first image argument goes to the first container and the second to the init container; the
  // node agent keeps its image.
  EXPECT_EQ(pod["containers"][0]["image"], "corvane/cni:2");
  EXPECT_EQ(pod["containers"][1]["image"], "aws/agent:1");
  EXPECT_EQ(pod["initContainers"][0]["image"], "corvane/init:2");
  // Expected in the init container and both containers alike, even those that had no env before.
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"AWS_VPC_K8S_CNI_EXTERNALSNAT", "true"},
      {"ENABLE_PREFIX_DELEGATION", "true"},
      {"MAX_ENI", "1"},
      {"WARM_PREFIX_TARGET", "13"},
      {"WARM_IP_TARGET", "0"},
      {"MINIMUM_IP_TARGET", "0"},
      {"DISABLE_NETWORK_RESOURCE_PROVISIONING", "true"},
      {"POD_SECURITY_GROUP_ENFORCING_MODE", "standard"}};
  for (const Object* c :
       {&pod["containers"][0], &pod["containers"][1], &pod["initContainers"][0]}) {
    // Equal size together with one hit per name below means the list holds these eight names and
    // nothing else; MAX_ENI was 4 in the source and must be overwritten, not repeated.
    ASSERT_EQ((*c)["env"].size(), fixed.size()) << (*c)["name"];
    for (const auto& [name, value] : fixed) {
      int found = 0;
      for (const Object& v : (*c)["env"]) {
        if (v["name"] == name) {
          ++found;
          EXPECT_EQ(v["value"], value) << name;
        }
      }
      EXPECT_EQ(found, 1) << name;
    }
  }
  // MAX_ENI kept its place, set to 1.
  EXPECT_EQ(pod["containers"][0]["env"][0], Object::parse(R"({"name":"MAX_ENI","value":"1"})"));

  Object unversioned = aws;
  unversioned["metadata"]["labels"].erase("app.kubernetes.io/version");
  EXPECT_EQ(
      crvCNIFromAWSCNI(unversioned, "a", "b")["metadata"]["labels"]["app.kubernetes.io/version"],
      "");
}

}  // namespace
}  // namespace qvex::k8s
