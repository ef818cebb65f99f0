// The takeover of the EBS CSI node plugin.
#include "k8s/csi.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/status.h"
#include "k8s/api_errors.h"
#include "k8s/client.h"
#include "k8s/cni.h"
#include "k8s/json_util.h"
#include "k8s/wait.h"

namespace qvex::k8s {

namespace {

using base::Error;
using base::Result;

// These pairs go onto the DaemonSet, its pod template and its selector alike. Kubernetes does not
// allow the selector of an existing DaemonSet to change, so different pairs here would have
// updates of a copy already in the cluster refused.
const std::map<std::string, std::string> kCrvCSILabels = {
    {"app", "crv-ebs-csi-node"},
    {"app.kubernetes.io/name", "crv-aws-ebs-csi-driver"},
    {"app.kubernetes.io/component", "crv-csi-driver"},
};

constexpr const char* kPluginContainer = "ebs-plugin";

// Makes the nodegroup requirement with op the only term of the required node selector.
void setOnlyNodegroupTerm(Object& ds, const std::string& op) {
  // Assigning the whole list drops all earlier terms, unlike the CNI takeover, which merges into
  // them. The outcome does not depend on what was there, so a second run gives the same list.
  // Preferred affinities are not touched.
  json::RequiredNodeSelector(ds)["nodeSelectorTerms"] = Object::array(
      {{{"matchExpressions", Object::array({{{"key", kNodegroupLabel},
                                             {"operator", op},
                                             {"values", Object::array({kQComputeNodegroup})}}})}}});
}

}  // namespace

Result<void> updateAWSCSIAffinity(const base::Context& ctx, const Client& client) {
  const RestClient& rest = *client.rest;
  return retryOnConflict(
      ctx, conflictRetry,
      [&]() -> Result<void> {
        // Read inside the attempt, so that a retry after a conflict starts from the newest object
        // and resourceVersion.
        auto ds = rest.Get(ctx, kDaemonSets, kCSINamespace, kAWSCSIName);
        if (!ds) return base::wrap("failed to get latest AWS CSI DaemonSet", ds.error());
        setOnlyNodegroupTerm(*ds, "NotIn");
        auto updated = rest.Update(ctx, kDaemonSets, kCSINamespace, *ds);
        if (!updated) return updated.error();
        return {};
      },
      client.pause);
}

// Rebuilds the whole copy from awsCSI first and only then looks whether one exists, so creating
// and updating write the same spec and labels.
Result<Object> createOrUpdateCrvCSI(const base::Context& ctx, const Client& client,
                                    const Object& awsCSI, const std::string& csiImage) {
  const RestClient& rest = *client.rest;

  Object crv = awsCSI;
  // Fresh metadata leaves out the source's UID, resourceVersion and owner references, which belong
  // to that object alone.
  crv["metadata"] = {
      {"name", kCrvCSIName}, {"namespace", ObjectNamespace(awsCSI)}, {"labels", Object::object()}};
  Object& spec = json::ObjectAt(crv, "spec");
  Object& podLabels =
      json::ObjectAt(json::ObjectAt(json::ObjectAt(spec, "template"), "metadata"), "labels");
  // The selector copied from the source is extended, not replaced. Its other keys still match,
  // because the pod template was copied with its labels too.
  Object& matchLabels = json::ObjectAt(json::ObjectAt(spec, "selector"), "matchLabels");
  for (const auto& [key, value] : kCrvCSILabels) {
    crv["metadata"]["labels"][key] = value;
    podLabels[key] = value;
    // Selector and pod labels must get the same values, or the API server refuses the DaemonSet.
    matchLabels[key] = value;
  }
  setOnlyNodegroupTerm(crv, "In");
  if (Object* plugin = json::FindNamed(json::PodSpec(crv), "containers", kPluginContainer)) {
    (*plugin)["image"] = csiImage;
  }

  auto existing = rest.Get(ctx, kDaemonSets, kCSINamespace, kCrvCSIName);
  if (!existing) {
    // Only a definite "not found" leads to a create; after any other failure it is unknown whether
    // the copy exists.
    if (!IsNotFoundErr(existing.error())) {
      return base::wrap("failed to check for existing crv CSI DaemonSet", existing.error());
    }
    auto created = rest.Create(ctx, kDaemonSets, kCSINamespace, crv);
    if (!created) return base::wrap("failed to create crv CSI DaemonSet", created.error());
    return created;
  }
  // The existing object keeps its own metadata (annotations, resourceVersion...) but takes the
  // rebuilt spec and labels, so hand edits to the copy do not survive a run.
  Object& current = *existing;
  // Replaces the spec as a whole, so fields that exist only in the cluster's copy are dropped
  // rather than merged.
  current["spec"] = crv["spec"];
  json::ObjectAt(current, "metadata")["labels"] = crv["metadata"]["labels"];
  auto updated = rest.Update(ctx, kDaemonSets, kCSINamespace, current);
  if (!updated) return base::wrap("failed to update crv CSI DaemonSet", updated.error());
  return updated;
}

Result<std::vector<Object>> UpdateCSIConfiguration(const base::Context& ctx, const Client& client,
                                                   const std::string& csiImage) {
  // The object fetched next therefore already carries the NotIn term; createOrUpdateCrvCSI puts
  // the In term in its place for the copy.
  if (auto r = updateAWSCSIAffinity(ctx, client); !r) return r.error();
  const RestClient& rest = *client.rest;
  auto awsCSI = rest.Get(ctx, kDaemonSets, kCSINamespace, kAWSCSIName);
  if (!awsCSI) return base::wrap("failed to get AWS CSI DaemonSet", awsCSI.error());
  auto crv = createOrUpdateCrvCSI(ctx, client, *awsCSI, csiImage);
  if (!crv) return crv.error();

  base::StatusWait status(fmt::format("waiting for the DaemonSets {}/{} and {} to be ready",
                                      kCSINamespace, kAWSCSIName, kCrvCSIName));
  auto waited = waitWithBackoff(
      ctx, backoff,
      [&]() -> Result<bool> {
        // Both must be ready within the same check. The first one that is not, say with 2 of 3
        // pods ready, ends the check, and the next check starts with ebs-csi-node again.
        for (const char* name : {kAWSCSIName, kCrvCSIName}) {
          auto ds = rest.Get(ctx, kDaemonSets, kCSINamespace, name);
          if (!ds) return ds.error();
          if (StatusCount(*ds, "desiredNumberScheduled") != StatusCount(*ds, "numberReady")) {
            return false;
          }
        }
        return true;
      },
      client.pause);
  if (!waited) return base::wrap("timeout waiting for CSI DaemonSets to be ready", waited.error());
  return std::vector<Object>{std::move(*awsCSI), std::move(*crv)};
}

}  // namespace qvex::k8s
