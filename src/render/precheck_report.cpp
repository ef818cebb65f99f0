// The precheck report renderer.
#include "render/precheck_report.h"

#include <string>

#include "base/io.h"
#include "render/lines.h"

namespace qvex::render {
namespace {

// Turns a filled precheck model into the printed text and writes it to a descriptor. One
// LineWriter is passed through the section functions in turn, each appending to it, so the order
// of the calls is the order of the report. Icons are taken from the model as they stand, and in
// many blocks a non-empty warning text takes the place of the facts. The text is complete before
// it is written. The JSON renderer counts the warning lines of this same text, so changing which
// icon an item gets also changes that count.
std::string kv(std::string_view key, std::string_view value) {
  std::string s(key);
  s += value;
  return s;
}

void cluster(LineWriter& w, const PreCheckParams& p) {
  w.Heading("EKS");
  w.Label("Cluster:");
  // Name, region and version have no verdict of their own in the model, so they share its general
  // OK icon.
  w.Item(p.OKIcon, kv("Name: ", p.ClusterName));
  w.Item(p.OKIcon, kv("Region: ", p.Region));
  w.Item(p.OKIcon, kv("Version: ", p.ClusterVersion));

  w.Label("Cluster State:");
  w.Item(p.ClusterStatus.Icon, kv("Status: ", p.ClusterStatus.Status));
  w.Item(p.ClusterHealth.Icon, kv("Health issues: ", p.ClusterHealth.Health));
  // These entries follow an item directly and pass their own indent; the node group issues further
  // down follow a detail line and use Entry's default.
  for (const auto& issue : p.ClusterHealth.HealthIssues) w.Entry(issue, 4);

  const auto& access = p.EndpointAccess;
  w.Label("API Server Access:");
  if (!access.Warning.empty()) {
    w.Item(access.Icon, access.Warning);
  } else {
    w.Item(access.Icon, kv("Public access: ", access.PublicMode));
  }
  // Tested apart from the warning above, so both can appear: a warning with two CIDRs gives the
  // warning item, "Allowed CIDR:" and two entries.
  if (!access.AllowedCIDRs.empty()) {
    w.Detail("Allowed CIDR:");
    for (const auto& cidr : access.AllowedCIDRs) w.Entry(cidr);
  }

  w.Label("Nodegroups:");
  for (const auto& ng : p.Nodegroups) {
    w.Item(ng.Icon, "Name: " + ng.Name + " (" + ng.Status + ")");
    w.Detail(kv("Version: ", ng.Version));
    w.Detail(kv("IAM Role: ", ng.IAMRole));
    w.Detail(kv("Health issues: ", ng.Health));
    for (const auto& issue : ng.HealthIssues) w.Entry(issue);
  }

  const auto& csg = p.ClusterSecurityGroup;
  w.Label("Cluster Security Group:");
  if (!csg.Warning.empty()) {
    w.Item(csg.Icon, csg.Warning);
  } else {
    w.Item(csg.Icon, kv("Name: ", csg.SecurityGroupID));
    // An empty description drops the line here, while the additional groups below print theirs
    // even when it is empty.
    if (!csg.Description.empty()) w.Detail(kv("Description: ", csg.Description));
  }

  w.Label("Additional Security Groups:");
  for (const auto& sg : p.AdditionalSecurityGroups) {
    w.Item(sg.Icon, kv("Name: ", sg.SecurityGroupID));
    w.Detail(kv("Description: ", sg.Description));
  }

  const auto& auth = p.AwsAuthConfigMapParams;
  w.Label("Authentication:");
  w.Item(auth.Icon, kv("Auth Mode: ", auth.Mode));
  // This warning is added under the mode and does not replace it, unlike the warnings of the
  // blocks above.
  if (!auth.Warning.empty()) w.Detail(auth.Warning);
  // Without this flag the role lines and their heading item are left out altogether, so a false
  // flag does not read as "no access entry".
  if (auth.AccessEntries) {
    w.Item(auth.AccessEntriesIcon,
           "Access Entries: Q-Vex uses EKS access entries; eksconfig creates the missing ones");
    if (!auth.AccessEntriesWarning.empty()) w.Detail(auth.AccessEntriesWarning);
    for (const auto& role : auth.AccessEntryRoles) {
      // The parentheses are needed because + binds tighter than ?:, which would otherwise take the
      // joined string as its condition.
      w.Detail(role.RoleName +
               (role.HasAccessEntry ? ": access entry found" : ": no access entry"));
    }
  }
}

void cni(LineWriter& w, const PreCheckParams& p) {
  w.Heading("CNI:", "---");
  if (p.CNI.empty()) {
    // There is no row to supply an icon here, so the report-wide warning icon is used.
    w.Item(p.WarningIcon, "No recognized CNI found");
    return;
  }
  for (const auto& row : p.CNI) {
    if (!row.Warning.empty()) {
      w.Item(row.Icon, row.Warning);
      // A warned row shows its warning alone, without name or pods; the rows after it are still
      // written.
      continue;
    }
    w.Item(row.Icon, kv("Name: ", row.Name));
    if (!row.Namespace.empty()) w.Detail(kv("Namespace: ", row.Namespace));
    if (!row.ReadyPods.empty()) w.Detail(kv("Ready Pods: ", row.ReadyPods));
  }
}

void network(LineWriter& w, const PreCheckParams& p) {
  w.Heading("Network");
  w.Label("VPC:");
  // Both VPC lines carry the same icon, so one VPC with the warning icon adds two to the JSON
  // renderer's warning count.
  w.Item(p.VPC.Icon, kv("ID: ", p.VPC.ID));
  w.Item(p.VPC.Icon, kv("CIDR: ", p.VPC.CIDR));

  const auto& dhcp = p.DHCP;
  w.Label("DHCP Options:");
  if (!dhcp.Warning.empty()) {
    w.Item(dhcp.Icon, dhcp.Warning);
  } else {
    w.Item(dhcp.Icon, kv("ID: ", dhcp.ID));
    w.Detail(kv("Domain name: ", dhcp.DomainName));
    w.Detail("Domain name servers:");
    for (const auto& server : dhcp.DomainNameServers) w.Entry(server);
  }

  w.Label("Subnets:");
  // An empty list does not end the section: the loop below writes nothing and the private subnets
  // still follow.
  if (p.PublicSubnets.empty()) {
    w.Item(p.WarningIcon,
           "No public subnets found. If any, they could be missing internet gateways or subnet "
           "associations in route tables, so considered private subnets.");
  }
  for (const auto& s : p.PublicSubnets) {
    w.Item(s.Icon, kv("Subnet ID: ", s.SubnetID));
    w.Detail("Scope: Public");
    // A subnet's warning goes below its ID, so the reader can still tell which subnet it concerns.
    if (!s.Warning.empty()) w.Detail(s.Warning);
    if (!s.InternetGateways.empty()) {
      w.Detail("Internet Gateways:");
      for (const auto& igw : s.InternetGateways) w.Entry(igw);
    }
  }
  if (p.PrivateSubnets.empty()) w.Item(p.WarningIcon, "No private subnets found");
  for (const auto& s : p.PrivateSubnets) {
    w.Item(s.Icon, kv("Subnet ID: ", s.SubnetID));
    w.Detail("Scope: Private");
    if (!s.Warning.empty()) w.Detail(s.Warning);
    if (!s.NATGateways.empty()) {
      w.Detail("NAT Gateways:");
      for (const auto& nat : s.NATGateways) w.Entry(nat);
    }
  }
}

// Judges the role and the instance profile separately and writes one item for each. A role that
// was found beside a missing profile therefore shows the role's ARN and the profile's warning. An
// ARN is not shown when its warning is set.
void iamKind(LineWriter& w, std::string_view label, const IAMParams& iam) {
  w.Label(label);
  if (!iam.RoleWarning.empty()) {
    w.Item(iam.RoleIcon, iam.RoleWarning);
  } else {
    w.Item(iam.RoleIcon, kv("Role: ", iam.RoleARN));
  }
  if (!iam.InstanceProfileWarning.empty()) {
    w.Item(iam.InstanceProfileIcon, iam.InstanceProfileWarning);
  } else {
    w.Item(iam.InstanceProfileIcon, kv("Instance Profile: ", iam.InstanceProfileARN));
  }
}

void ami(LineWriter& w, std::string_view label, const AMIParams& a) {
  w.Label(label);
  // The return keeps an empty ID and date off the report when there is no image to show.
  if (!a.Warning.empty()) {
    w.Item(a.Icon, a.Warning);
    return;
  }
  w.Item(a.Icon, kv("AMI ID: ", a.AMIID));
  w.Detail(kv("Creation Date: ", a.CreationDate));
}

void snapshot(LineWriter& w, std::string_view label, const SnapshotParams& s) {
  w.Label(label);
  if (!s.Warning.empty()) {
    w.Item(s.Icon, s.Warning);
    return;
  }
  w.Item(s.Icon, kv("Snapshot ID: ", s.SnapshotID));
  // The optional facts are dropped one by one when empty, so a snapshot with only an ID gives a
  // single item.
  if (!s.Description.empty()) w.Detail(kv("Description: ", s.Description));
  if (!s.State.empty()) w.Detail(kv("State: ", s.State));
  if (!s.StateMessage.empty()) w.Detail(kv("State Message: ", s.StateMessage));
  // Zero is the field's default and counts as not set; 8 gives "Size: 8 GB".
  if (s.SizeGB != 0) w.Detail("Size: " + std::to_string(s.SizeGB) + " GB");
}

void product(LineWriter& w, const PreCheckParams& p) {
  w.Heading("Q-Vex IAM");
  iamKind(w, "Controller:", p.ControllerIAM);
  iamKind(w, "Worker:", p.WorkerIAM);

  w.Heading("Q-Vex AMI");
  // Kept text, see docs/kept-texts.md.
  w.Line("Total Managment Server AMIs: " + std::to_string(p.ManagementServerAMI.TotalAMIs));
  // Totals are plain lines written before the "latest" blocks, so a count of 0 stays visible even
  // when the block below shows only a warning.
  w.Line("Total Controller AMIs: " + std::to_string(p.ControllerAMI.TotalAMIs));
  w.Line("Total Worker AMIs: " + std::to_string(p.WorkerAMI.TotalAMIs));
  ami(w, "Management Server (latest):", p.ManagementServerAMI);
  ami(w, "Controller (latest):", p.ControllerAMI);
  ami(w, "Worker (latest):", p.WorkerAMI);

  w.Heading("Q-Vex EBS Snapshots");
  w.Line("Total Ubuntu Snapshots: " + std::to_string(p.UbuntuSnapshot.TotalSnapshots));
  w.Line("Total Kubernetes Snapshots: " + std::to_string(p.K8sSnapshot.TotalSnapshots));
  snapshot(w, "Ubuntu (latest):", p.UbuntuSnapshot);
  snapshot(w, "Kubernetes (latest):", p.K8sSnapshot);
}

}  // namespace

// Depends on params alone and does no output, so the JSON renderer can call it for its count and
// see exactly the lines a user would get.
std::string renderPrecheck(const PreCheckParams& params) {
  LineWriter w;
  cluster(w, params);
  cni(w, params);
  network(w, params);
  product(w, params);
  return w.str();
}

base::Result<void> printPrecheck(const PreCheckParams& params, int fd) {
  auto written = base::writeAll(fd, renderPrecheck(params));
  // Only the write can fail; rendering has no error result of its own.
  if (!written) return base::wrap("failed to apply template to stdout", written.error());
  return {};
}

}  // namespace qvex::render
