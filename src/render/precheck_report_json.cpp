// The precheck report as one JSON document, for pipelines: the facts and judgements of the printed
// report, in its order, with the icons as words.
#include <nlohmann/json.hpp>

#include "render/icons.h"
#include "render/precheck_report.h"

namespace qvex::render {
namespace {

using Json = nlohmann::ordered_json;

// Builds the precheck report as an ordered JSON tree and returns it as text. Small helpers start
// an object with its verdict and add a warning if there is one; the section functions then fill in
// the facts, mostly only when there is no warning. The overall verdict does not come from the
// tree: the printed report is rendered first and its warning lines are counted, which ties both
// forms to the same judgement. An icon that is neither of the two known constants gives an empty
// verdict, not an error.
std::string verdict(const std::string& icon) {
  if (icon == kWarningIcon) return "warning";
  if (icon == kOKIcon) return "ok";
  return "";
}

// An object that starts with the verdict of the line(s) it stands for.
Json judged(const std::string& icon) {
  // ordered_json keeps insertion order, so the verdict set here stays the first key whatever
  // callers add later.
  Json j = Json::object();
  j["verdict"] = verdict(icon);
  return j;
}

// Where the text shows a warning instead of the facts, so does the document.
Json warnedOr(const std::string& icon, const std::string& warning) {
  Json j = judged(icon);
  // The key is absent, not empty, when there is no warning. Callers test the same text to decide
  // whether to add the facts, so both tests must agree.
  if (!warning.empty()) j["warning"] = warning;
  return j;
}

Json strings(const std::vector<std::string>& values) {
  // Starting from an explicit array makes an empty list come out as []; a default Json would stay
  // null.
  Json a = Json::array();
  for (const auto& v : values) a.push_back(v);
  return a;
}

Json eks(const PreCheckParams& p) {
  Json e = Json::object();
  Json cluster = judged(p.OKIcon);
  cluster["name"] = p.ClusterName;
  cluster["region"] = p.Region;
  cluster["version"] = p.ClusterVersion;
  // The assignment copies, so each part must be complete before it is attached; later changes to
  // the local would not reach the document.
  e["cluster"] = cluster;

  Json status = judged(p.ClusterStatus.Icon);
  status["status"] = p.ClusterStatus.Status;
  Json health = judged(p.ClusterHealth.Icon);
  health["health"] = p.ClusterHealth.Health;
  health["issues"] = strings(p.ClusterHealth.HealthIssues);
  // nlohmann turns a braced list into an object when each element is a pair starting with a
  // string, which is what makes these keys and not nested arrays.
  e["clusterState"] = {{"status", status}, {"health", health}};

  const auto& a = p.EndpointAccess;
  Json access = warnedOr(a.Icon, a.Warning);
  if (a.Warning.empty()) access["publicAccess"] = a.PublicMode;
  // Written with or without a warning, as in the text, but as [] when there are none, where the
  // text drops the label.
  access["allowedCIDRs"] = strings(a.AllowedCIDRs);
  e["apiServerAccess"] = access;

  Json groups = Json::array();
  for (const auto& ng : p.Nodegroups) {
    Json g = judged(ng.Icon);
    g["name"] = ng.Name;
    g["status"] = ng.Status;
    g["version"] = ng.Version;
    g["iamRole"] = ng.IAMRole;
    g["health"] = ng.Health;
    g["issues"] = strings(ng.HealthIssues);
    groups.push_back(g);
  }
  e["nodegroups"] = groups;

  const auto& csg = p.ClusterSecurityGroup;
  Json sg = warnedOr(csg.Icon, csg.Warning);
  if (csg.Warning.empty()) {
    sg["id"] = csg.SecurityGroupID;
    // An unset description leaves the key out here; the additional groups below carry the key even
    // when it is empty.
    if (!csg.Description.empty()) sg["description"] = csg.Description;
  }
  e["clusterSecurityGroup"] = sg;

  Json extra = Json::array();
  for (const auto& g : p.AdditionalSecurityGroups) {
    Json j = judged(g.Icon);
    j["id"] = g.SecurityGroupID;
    j["description"] = g.Description;
    extra.push_back(j);
  }
  e["additionalSecurityGroups"] = extra;

  const auto& auth = p.AwsAuthConfigMapParams;
  Json authentication = judged(auth.Icon);
  authentication["mode"] = auth.Mode;
  // Stands beside the mode, which is why warnedOr, used where a warning replaces the facts, is not
  // used here.
  if (!auth.Warning.empty()) authentication["warning"] = auth.Warning;
  if (auth.AccessEntries) {
    Json entries = warnedOr(auth.AccessEntriesIcon, auth.AccessEntriesWarning);
    // A failed listing gives a warning and no "roles" key, so a reader can tell it from a
    // successful listing with an empty array.
    if (auth.AccessEntriesWarning.empty()) {
      Json roles = Json::array();
      for (const auto& role : auth.AccessEntryRoles) {
        roles.push_back({{"name", role.RoleName}, {"hasAccessEntry", role.HasAccessEntry}});
      }
      entries["roles"] = roles;
    }
    authentication["accessEntries"] = entries;
  }
  e["authentication"] = authentication;
  return e;
}

Json cni(const PreCheckParams& p) {
  Json c = Json::object();
  Json rows = Json::array();
  for (const auto& row : p.CNI) {
    Json r = warnedOr(row.Icon, row.Warning);
    if (row.Warning.empty()) {
      r["name"] = row.Name;
      if (!row.Namespace.empty()) r["namespace"] = row.Namespace;
      if (!row.ReadyPods.empty()) r["readyPods"] = row.ReadyPods;
    }
    rows.push_back(r);
  }
  c["daemonSets"] = rows;
  // An empty list has no row to hold a verdict, so the warning sits on the section itself, next to
  // an empty "daemonSets".
  if (p.CNI.empty()) c["warning"] = "No recognized CNI found";
  return c;
}

Json network(const PreCheckParams& p) {
  Json n = Json::object();
  Json vpc = judged(p.VPC.Icon);
  vpc["id"] = p.VPC.ID;
  vpc["cidr"] = p.VPC.CIDR;
  n["vpc"] = vpc;

  const auto& d = p.DHCP;
  Json dhcp = warnedOr(d.Icon, d.Warning);
  if (d.Warning.empty()) {
    dhcp["id"] = d.ID;
    dhcp["domainName"] = d.DomainName;
    dhcp["domainNameServers"] = strings(d.DomainNameServers);
  }
  n["dhcpOptions"] = dhcp;

  // Serves both subnet lists. The key and the flag must be chosen together: the flag picks which
  // gateway list is read and the key names it in the output.
  auto subnets = [](const std::vector<SubnetParams>& list, const char* gatewaysKey, bool nat) {
    Json rows = Json::array();
    for (const auto& s : list) {
      Json r = warnedOr(s.Icon, s.Warning);
      // ID and gateways are added even beside a warning, because the text also keeps the subnet's
      // ID when it warns.
      r["id"] = s.SubnetID;
      r[gatewaysKey] = strings(nat ? s.NATGateways : s.InternetGateways);
      rows.push_back(r);
    }
    return rows;
  };
  Json sub = Json::object();
  sub["public"] = subnets(p.PublicSubnets, "internetGateways", false);
  if (p.PublicSubnets.empty()) {
    // Repeats the sentence of the printed report; a change of wording has to be made in both
    // places to keep them alike.
    sub["publicWarning"] =
        "No public subnets found. If any, they could be missing internet gateways or subnet "
        "associations in route tables, so considered private subnets.";
  }
  sub["private"] = subnets(p.PrivateSubnets, "natGateways", true);
  if (p.PrivateSubnets.empty()) sub["privateWarning"] = "No private subnets found";
  n["subnets"] = sub;
  return n;
}

// Role and profile get separate verdicts, so one can carry an ARN while the other carries a
// warning.
Json iamKind(const IAMParams& iam) {
  Json role = warnedOr(iam.RoleIcon, iam.RoleWarning);
  if (iam.RoleWarning.empty()) role["arn"] = iam.RoleARN;
  Json profile = warnedOr(iam.InstanceProfileIcon, iam.InstanceProfileWarning);
  if (iam.InstanceProfileWarning.empty()) profile["arn"] = iam.InstanceProfileARN;
  return {{"role", role}, {"instanceProfile", profile}};
}

Json ami(const AMIParams& a) {
  Json latest = warnedOr(a.Icon, a.Warning);
  if (a.Warning.empty()) {
    latest["id"] = a.AMIID;
    latest["creationDate"] = a.CreationDate;
  }
  // The total stays outside "latest", so a warning about the newest image does not hide how many
  // were found.
  return {{"total", a.TotalAMIs}, {"latest", latest}};
}

Json snapshot(const SnapshotParams& s) {
  Json latest = warnedOr(s.Icon, s.Warning);
  if (s.Warning.empty()) {
    latest["id"] = s.SnapshotID;
    if (!s.Description.empty()) latest["description"] = s.Description;
    if (!s.State.empty()) latest["state"] = s.State;
    if (!s.StateMessage.empty()) latest["stateMessage"] = s.StateMessage;
    // Zero means the size is not set, so the key is left out and no size of 0 is reported.
    if (s.SizeGB != 0) latest["sizeGB"] = s.SizeGB;
  }
  return {{"total", s.TotalSnapshots}, {"latest", latest}};
}

// The lines of the printed report that carry the warning icon.
int warningLines(const std::string& text) {
  // Must match how LineWriter begins an item: two blanks, then the icon. If that layout changed,
  // the count would drop to 0 and the verdict would become "ok" with no error.
  const std::string item = std::string("  ") + kWarningIcon;
  int n = 0;
  // Walks the text line by line. With "!" as the icon, "A\n  !x\n" is seen as "A" at 0 to 1 and "
  // !x" at 2 to 6, which counts; the position is then 7, the size, and the loop ends.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // A last line without a line break ends at the text's end. Without this, npos + 1 would wrap
    // to 0 and the loop would start over forever.
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(at, end - at).starts_with(item)) ++n;
    at = end + 1;
  }
  return n;
}

}  // namespace

std::string renderPrecheckJSON(const PreCheckParams& params) {
  // Counts printed lines, not objects, so it can exceed the number of "warning" verdicts below: a
  // warned VPC prints two lines but has one verdict here.
  const int warnings = warningLines(renderPrecheck(params));
  Json doc = Json::object();
  doc["schemaVersion"] = 1;
  doc["verdict"] = warnings == 0 ? "ok" : "warning";
  doc["warningCount"] = warnings;
  doc["eks"] = eks(params);
  doc["cni"] = cni(params);
  doc["network"] = network(params);
  doc["iam"] = {{"controller", iamKind(params.ControllerIAM)},
                {"worker", iamKind(params.WorkerIAM)}};
  doc["amis"] = {{"managementServer", ami(params.ManagementServerAMI)},
                 {"controller", ami(params.ControllerAMI)},
                 {"worker", ami(params.WorkerAMI)}};
  doc["snapshots"] = {{"ubuntu", snapshot(params.UbuntuSnapshot)},
                      {"kubernetes", snapshot(params.K8sSnapshot)}};
  // Report values come from AWS and the cluster: invalid UTF-8 is replaced, never a failure.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace qvex::render
