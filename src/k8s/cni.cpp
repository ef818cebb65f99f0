// CNI discovery and the takeover of the AWS VPC CNI.
#include "k8s/cni.h"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/lookups.h"
#include "base/status.h"
#include "base/strings.h"
#include "k8s/client.h"
#include "k8s/json_util.h"
#include "k8s/wait.h"

namespace qvex::k8s {

namespace {

using base::Error;
using base::Result;

// Settings of the AWS VPC CNI that the Corvane copy runs with on the compute nodes.
const std::vector<std::pair<std::string, std::string>> kCrvCNIEnv = {
    {"AWS_VPC_K8S_CNI_EXTERNALSNAT", "true"},
    {"ENABLE_PREFIX_DELEGATION", "true"},
    {"MAX_ENI", "1"},
    {"WARM_PREFIX_TARGET", "13"},
    {"WARM_IP_TARGET", "0"},
    {"MINIMUM_IP_TARGET", "0"},
    {"DISABLE_NETWORK_RESOURCE_PROVISIONING", "true"},
    {"POD_SECURITY_GROUP_ENFORCING_MODE", "standard"},
};

constexpr const char* kCustomNetworkEnv = "AWS_VPC_K8S_CNI_CUSTOM_NETWORK_CFG";
// The Corvane copy keeps the container names of aws-node, so these two names find the containers
// in both DaemonSets.
constexpr const char* kCNIContainer = "aws-node";
constexpr const char* kCNIInitContainer = "aws-vpc-cni-init";
constexpr const char* kVersionLabel = "app.kubernetes.io/version";

// Keeps a listing's selector beside its error text, so that one index reaches both.
struct CNIListing {
  const char* selector;
  const char* failure;
};

// The order counts: IdentifyCNI returns its results group by group in this order and reports the
// first failure in it.
const CNIListing kCNIListings[] = {
    {"app.kubernetes.io/name=aws-node", "failed to list the AWS CNI's DaemonSets"},
    {"app.kubernetes.io/name=crv-aws-node", "failed to list the Corvane CNI's DaemonSets"},
    {"k8s-app=calico-node", "failed to list the Calico CNI's DaemonSets"},
};

// Sets name=value on the first variable of that name in container, else appends one.
void setEnv(Object& container, const std::string& name, const std::string& value) {
  // A container without an env list gets an empty one here, so the append below also serves that
  // case.
  Object& env = json::ArrayAt(container, "env");
  for (Object& var : env) {
    if (json::StringAt(var, "name") == name) {
      var["value"] = value;
      return;
    }
  }
  env.push_back({{"name", name}, {"value", value}});
}

// Runs one read-modify-update of a listed CNI DaemonSet.
Result<Object> updateCNIDaemonSet(const base::Context& ctx, const RestClient& rest,
                                  const Object& listed, const std::string& op,
                                  const std::string& cniImage, const std::string& cniInitImage) {
  // Only the name and namespace are taken from the listed object. The content is fetched anew on
  // each call, so a retry after a conflict works on the current resourceVersion instead of failing
  // again with the old one.
  const std::string name = ObjectName(listed);
  const std::string ns = ObjectNamespace(listed);
  auto fetched = rest.Get(ctx, kDaemonSets, ns, name);
  if (!fetched) {
    return base::wrap(fmt::format("failed to fetch DaemonSet {} in namespace {}", base::quote(name),
                                  base::quote(ns)),
                      fetched.error());
  }
  // The result is an edited copy of the fetched object and still carries its resourceVersion, by
  // which the API server detects that another writer came in between.
  Object ds = configureCNINodegroupAffinity(*fetched, op);
  updateCNICustomNetworkConfig(ds, false);
  // The images are set on the Corvane copy alone; aws-node keeps the ones it has. A container that
  // is not found is passed over without an error.
  if (name == kCrvCNIName) {
    Object& podSpec = json::PodSpec(ds);
    if (Object* c = json::FindNamed(podSpec, "containers", kCNIContainer)) (*c)["image"] = cniImage;
    if (Object* c = json::FindNamed(podSpec, "initContainers", kCNIInitContainer)) {
      (*c)["image"] = cniInitImage;
    }
  }
  auto updated = rest.Update(ctx, kDaemonSets, ns, ds);
  if (!updated) {
    return base::wrap(fmt::format("failed to update DaemonSets in namespace {}", base::quote(ns)),
                      updated.error());
  }
  return updated;
}

}  // namespace

// The check returns true as soon as all listings succeed, even when they match nothing, so a
// cluster without these CNIs gives an empty vector and not a wait.
Result<std::vector<Object>> IdentifyCNI(const base::Context& ctx, const Client& client) {
  const RestClient& rest = *client.rest;
  std::vector<Object> found;
  auto waited = waitWithBackoff(
      ctx, backoff,
      [&]() -> Result<bool> {
        // The listings run at once and are read in their fixed order: the first failure in
        // that order is the one reported, as if they had been made one after another.
        auto lists = base::runLookups<std::vector<Object>>(
            ctx, std::size(kCNIListings), [&](const base::Context& c, std::size_t i) {
              return rest.List(c, kDaemonSets, "", kCNIListings[i].selector);
            });
        for (std::size_t i = 0; i < lists.size(); ++i) {
          if (!lists[i]) return base::wrap(kCNIListings[i].failure, lists[i].error());
          // The items are moved out of the listing, which is not read again.
          for (Object& item : *lists[i]) found.push_back(std::move(item));
        }
        return true;
      },
      client.pause);
  if (!waited) return base::wrap("failed to fetch CNI's details", waited.error());
  return found;
}

namespace {

// Puts requirement into one node-selector term: in place of an expression on the nodegroup label
// that names q-compute, else appended. Other expressions and the term's match fields stay.
void requireInTerm(Object& term, const Object& requirement) {
  // A null or otherwise malformed term becomes an object first, so that it can take the
  // requirement.
  if (!term.is_object()) term = Object::object();
  Object& expressions = json::ArrayAt(term, "matchExpressions");
  for (Object& e : expressions) {
    if (json::StringAt(e, "key") != kNodegroupLabel) continue;
    // An expression without a values list, such as one with the operator Exists, names no
    // nodegroup and stays as it is.
    auto values = e.find("values");
    if (values == e.end() || !values->is_array()) continue;
    bool computeNodes = false;
    for (const Object& v : *values) {
      // The type test must come first, because get<std::string> throws on a value that is not a
      // string.
      computeNodes = computeNodes || (v.is_string() && v.get<std::string>() == kQComputeNodegroup);
    }
    // Replacing keeps repeated runs from piling up expressions and lets the operator flip. When
    // the copy is derived from an aws-node that already has NotIn q-compute, that expression
    // becomes In q-compute; with both in one term, no node could match.
    if (computeNodes) {
      e = requirement;
      return;
    }
  }
  // The expressions of a term must all hold, so the appended one narrows the term and leaves its
  // other conditions in force.
  expressions.push_back(requirement);
}

}  // namespace

Object configureCNINodegroupAffinity(const Object& cni, const std::string& op) {
  Object out = cni;
  const Object requirement = {
      {"key", kNodegroupLabel}, {"operator", op}, {"values", {kQComputeNodegroup}}};
  // The lookup builds whatever part of the affinity path is missing, so a DaemonSet without any
  // affinity arrives here with an empty list of terms.
  Object& terms = json::ArrayAt(json::RequiredNodeSelector(out), "nodeSelectorTerms");
  // The loop below would do nothing on an empty list, and the requirement would be lost; a term of
  // its own carries it instead.
  if (terms.empty()) {
    terms.push_back({{"matchExpressions", {requirement}}});
    return out;
  }
  // The terms are alternatives: a node matching any one of them runs the pod. Every term needs
  // the requirement, or the other terms would still select the nodes it excludes.
  for (Object& term : terms) requireInTerm(term, requirement);
  return out;
}

// The setter addresses containers by position, so the name is resolved to an index here. Without a
// container of that name the pod spec's containers are left as they are.
void updateCNICustomNetworkConfig(Object& cniDS, bool isAWSVPCK8SCNICustomNetworkConfigEnabled) {
  Object& containers = json::ArrayAt(json::PodSpec(cniDS), "containers");
  for (std::size_t i = 0; i < containers.size(); ++i) {
    if (json::StringAt(containers[i], "name") == kCNIContainer) {
      addOrUpdateContainerEnvInDaemonSet(cniDS, i, kCustomNetworkEnv,
                                         isAWSVPCK8SCNICustomNetworkConfigEnabled);
      return;
    }
  }
}

void addOrUpdateContainerEnvInDaemonSet(Object& ds, std::size_t containerIdx,
                                        const std::string& envKey, bool envVal) {
  Object& containers = json::ArrayAt(json::PodSpec(ds), "containers");
  // An index past the end, or an entry that is not an object, leaves the container unchanged.
  if (containerIdx >= containers.size() || !containers[containerIdx].is_object()) return;
  setEnv(containers[containerIdx], envKey, envVal ? "true" : "false");
}

// Works on a copy of the listed object, so awsCNI stays unchanged. Metadata and selector are
// replaced, while the rest of the spec is kept and then edited: labels, environment, affinity and
// images.
Object crvCNIFromAWSCNI(const Object& awsCNI, const std::string& cniImage,
                        const std::string& cniInitImage) {
  Object crv = awsCNI;
  // Nothing of aws-node's identity may carry over: owner references would have the copy
  // garbage-collected with its owner, and a UID or resourceVersion would be refused.
  crv["metadata"] = {
      {"name", kCrvCNIName}, {"namespace", ObjectNamespace(awsCNI)}, {"labels", Object::object()}};
  // The API server refuses a DaemonSet whose selector does not match its own pod labels, so the
  // labels added to the template below must include this pair.
  json::ObjectAt(crv, "spec")["selector"] = {{"matchLabels", {{"k8s-app", kCrvCNIName}}}};

  Object& labels = crv["metadata"]["labels"];
  Object& templateLabels =
      json::ObjectAt(json::ObjectAt(json::ObjectAt(crv, "spec"), "template"), "metadata");
  // The pod labels copied from aws-node stay unless a key below overwrites them, whereas the
  // DaemonSet's own labels start out empty.
  Object& podLabels = json::ObjectAt(templateLabels, "labels");
  for (const auto& [key, value] : product::templateSelectorCrvCNI) {
    labels[key] = value;
    podLabels[key] = value;
  }
  // If aws-node has no version label, Label returns an empty string and the copy gets the label
  // with an empty value.
  labels[kVersionLabel] = json::Label(awsCNI, kVersionLabel);

  Object& podSpec = json::PodSpec(crv);
  // The settings go into every container of both lists, not just the two whose images are
  // replaced. A missing list is skipped rather than created.
  for (const char* list : {"containers", "initContainers"}) {
    auto it = podSpec.find(list);
    if (it == podSpec.end() || !it->is_array()) continue;
    for (Object& container : *it) {
      if (!container.is_object()) continue;
      for (const auto& [name, value] : kCrvCNIEnv) setEnv(container, name, value);
    }
  }

  // The assignment replaces the whole object, so labels, podLabels and podSpec refer to the old
  // value and must not be used after it. That is why the pod spec is looked up again below.
  crv = configureCNINodegroupAffinity(crv, "In");
  Object& spec = json::PodSpec(crv);
  if (Object* c = json::FindNamed(spec, "containers", kCNIContainer)) (*c)["image"] = cniImage;
  if (Object* c = json::FindNamed(spec, "initContainers", kCNIInitContainer)) {
    (*c)["image"] = cniInitImage;
  }
  return crv;
}

Result<Object> createCrvCNIFromAWSCNI(const base::Context& ctx, const Client& client,
                                      const Object& awsCNI, const std::string& cniImage,
                                      const std::string& cniInitImage) {
  const std::string ns = ObjectNamespace(awsCNI);
  auto failed = [&](const Error& cause) {
    return base::wrap(fmt::format("failed to create the DaemonSet {} in namespace {}",
                                  base::quote(kCrvCNIName), base::quote(ns)),
                      cause);
  };
  const RestClient& rest = *client.rest;
  auto created =
      rest.Create(ctx, kDaemonSets, ns, crvCNIFromAWSCNI(awsCNI, cniImage, cniInitImage));
  if (!created) return failed(created.error());
  return created;
}

// Finds the CNIs, updates aws-node and crv-aws-node one by one, creates the copy if there was none
// and waits for aws-node. Failed updates are gathered in errs, so one failure does not keep the
// others from being tried.
Result<std::vector<Object>> UpdateCNIConfiguration(const base::Context& ctx, const Client& client,
                                                   const std::string& cniImage,
                                                   const std::string& cniInitImage) {
  auto cnis = IdentifyCNI(ctx, client);
  if (!cnis) return base::wrap("failed to identify CNI(s)", cnis.error());
  const RestClient& rest = *client.rest;

  std::vector<Object> result;
  std::vector<Error> errs;
  std::optional<Object> awsCNI;
  bool crvExists = false;
  for (const Object& ds : *cnis) {
    const std::string name = ObjectName(ds);
    std::string op;
    if (name == kAWSCNIName) {
      op = "NotIn";
      // This is the object as listed, before its update below. The copy is derived from it later,
      // which works because the affinity step turns an existing NotIn q-compute into In.
      awsCNI = ds;
    } else if (name == kCrvCNIName) {
      op = "In";
      crvExists = true;
    } else {
      // DaemonSets of any other name, Calico's among them, are left alone.
      continue;
    }
    auto done = retryOnConflict(
        ctx, conflictRetry,
        [&]() -> Result<void> {
          auto updated = updateCNIDaemonSet(ctx, rest, ds, op, cniImage, cniInitImage);
          if (!updated) return updated.error();
          // Reached only after a successful update, so attempts that ended in a conflict add
          // nothing to the result.
          result.push_back(std::move(*updated));
          return {};
        },
        client.pause);
    if (!done) errs.push_back(done.error());
  }

  // The Corvane CNI is made from aws-node and the wait watches aws-node: without it there is
  // nothing to take over.
  if (!awsCNI) {
    // Added to the update failures gathered so far, so that the caller sees them together.
    errs.push_back(Error(fmt::format(
        "failed to find the AWS CNI DaemonSet {} (label app.kubernetes.io/name=aws-node) in any "
        "namespace",
        base::quote(kAWSCNIName))));
    return base::join(std::move(errs));
  }

  // An existing copy has been handled in the loop above. It counts as existing even if its update
  // failed, since creating it again would clash with its name.
  if (!crvExists) {
    auto created = createCrvCNIFromAWSCNI(ctx, client, *awsCNI, cniImage, cniInitImage);
    if (!created) {
      errs.push_back(created.error());
      return base::join(std::move(errs));
    }
    result.push_back(std::move(*created));
  }

  const std::string ns = ObjectNamespace(*awsCNI);
  const std::string name = ObjectName(*awsCNI);
  base::StatusWait status(fmt::format("waiting for the DaemonSet {}/{} to be ready", ns, name));
  auto waited = waitWithBackoff(
      ctx, backoff,
      [&]() -> Result<bool> {
        // Each check fetches the object again, as the copies held here do not follow the cluster's
        // status.
        auto ds = rest.Get(ctx, kDaemonSets, ns, name);
        if (!ds) {
          return base::wrap(
              fmt::format("failed to fetch DaemonSets in namespace {}", base::quote(ns)),
              ds.error());
        }
        // A context that ended during the request stops the wait with its own error, even if the
        // counts would now agree.
        if (auto err = ctx.err()) return *err;
        // With 5 pods desired and 4 ready the wait goes on; with 5 and 5 it ends. It also ends at
        // 0 and 0, when no node is selected.
        return StatusCount(*ds, "desiredNumberScheduled") == StatusCount(*ds, "numberReady");
      },
      client.pause);
  if (!waited) return waited.error();
  // The call fails if any update failed, even though the wait succeeded; the objects already
  // written stay as they are in the cluster.
  if (!errs.empty()) return base::join(std::move(errs));
  return result;
}

Result<void> RemoveDaemonSet(const base::Context& ctx, const Client& client, const std::string& ns,
                             const std::string& name) {
  auto failed = [&](const Error& cause) {
    // Kept text, see docs/kept-texts.md.
    return base::wrap(fmt::format("failed to delete DaemonSet {} in namespace {}",
                                  base::quote(name), base::quote(ns)),
                      cause);
  };
  const RestClient& rest = *client.rest;
  auto r = rest.Delete(ctx, kDaemonSets, ns, name);
  if (!r) return failed(r.error());
  return {};
}

}  // namespace qvex::k8s
