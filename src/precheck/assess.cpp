// The precheck's criteria and the subnet classification.
#include "precheck/assess.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "aws/session.h"
#include "install/report_rows.h"
#include "render/icons.h"
#include "render/module_source.h"

namespace qvex::precheck {
namespace {

constexpr const char* kEndpointWarning =
    "WARNING: API server public access is disabled. All kubectl commands must be run within the "
    "VPC or a connected network.";
constexpr const char* kNoDomainNameWarning =
    "WARNING: No domain name found in DHCP options. This may prevent nodes from resolving DNS "
    "names.";
constexpr const char* kNoDomainNameServersWarning =
    "WARNING: No domain name servers found in DHCP options. This may prevent nodes from "
    "resolving DNS names.";
constexpr const char* kNoAutoAssignWarning =
    "WARNING: Auto-assign public IP disabled. This may prevent nodes from communicating with the "
    "AWS API.";
constexpr const char* kNoNATWarning =
    "WARNING: No NAT gateway found. This may prevent nodes from communicating with the AWS API.";

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// "NONE" or the issue count, and one "(code) message: ids" line per issue.
void healthOf(const std::vector<aws::Issue>& issues, std::string& health,
              std::vector<std::string>& lines) {
  if (issues.empty()) {
    health = "NONE";
    return;
  }
  health = std::to_string(issues.size());
  for (const auto& issue : issues) {
    lines.push_back(
        fmt::format("({}) {}: {}", issue.Code, issue.Message, joinComma(issue.ResourceIds)));
  }
}

// The ARN of kind in objects, empty when the lookup found none.
template <typename Output>
std::string arnOf(const std::map<std::string, Output>& objects, const char* kind) {
  auto it = objects.find(kind);
  if (it == objects.end()) return {};
  if constexpr (requires { it->second.Role; }) {
    return it->second.Role ? it->second.Role->Arn : std::string();
  } else {
    return it->second.InstanceProfile ? it->second.InstanceProfile->Arn : std::string();
  }
}

// Fills arn, icon and warning of one IAM object; returns the ARN the module gets (maybe empty).
std::string judgeIAM(std::string found, const std::string& warning, std::string& arn,
                     std::string& icon, std::string& warn) {
  if (!found.empty()) {
    arn = found;
    icon = render::kOKIcon;
    return found;
  }
  arn = "NOT FOUND";
  icon = render::kWarningIcon;
  warn = warning;
  return {};
}

std::string iamWarning(const char* who, const char* what) {
  return fmt::format(
      "WARNING: {} {} not found. This may prevent the {} from working correctly. Run "
      "`qvex-setup apply-iam` and try again.",
      who, what, who[0] == 'C' ? "controller" : "worker");
}

render::AMIParams amiParams(const aws::QVEXImages& amis, const char* key, const char* warning) {
  render::AMIParams out;
  auto it = amis.find(key);
  if (it != amis.end() && !it->second.Images.empty()) {
    out.TotalAMIs = static_cast<int>(it->second.Images.size());
    const auto& newest = it->second.Images.front();
    out.AMIID = newest.ImageId;
    out.CreationDate = newest.CreationDate;
    out.Icon = render::kOKIcon;
    return out;
  }
  out.Icon = render::kWarningIcon;
  out.Warning = warning;
  return out;
}

render::SnapshotParams snapshotParams(const aws::QVEXSnapshots& snapshots, const char* key,
                                      const char* warning) {
  render::SnapshotParams out;
  auto it = snapshots.find(key);
  if (it != snapshots.end() && !it->second.Snapshots.empty()) {
    out.TotalSnapshots = static_cast<int>(it->second.Snapshots.size());
    const auto& first = it->second.Snapshots.front();
    out.SnapshotID = first.SnapshotId;
    out.Description = first.Description;
    out.State = first.State;
    out.StateMessage = first.StateMessage;
    out.SizeGB = first.VolumeSize;
    out.Icon = render::kOKIcon;
    return out;
  }
  out.Icon = render::kWarningIcon;
  out.Warning = warning;
  return out;
}

// The sections below fill the report in its order and, along the way, the module parameters
// each section decides.

// The cluster's name, region and version.
void assessCluster(const aws::Cluster& eks, const std::string& region, render::PreCheckParams& r,
                   render::QVEXModuleParams& m) {
  m.Region = region;
  m.EKSClusterName = eks.Name;
  m.EKSClusterVersion = eks.Version;
  r.Region = region;
  r.ClusterName = eks.Name;
  r.ClusterVersion = eks.Version;
}

void assessClusterState(const aws::Cluster& eks, render::PreCheckParams& r) {
  r.ClusterStatus.Status = eks.Status;
  r.ClusterStatus.Icon = eks.Status == "ACTIVE" ? render::kOKIcon : render::kWarningIcon;

  healthOf(eks.Health.Issues, r.ClusterHealth.Health, r.ClusterHealth.HealthIssues);
  r.ClusterHealth.Icon = eks.Health.Issues.empty() ? render::kOKIcon : render::kWarningIcon;
}

void assessEndpointAccess(const AssessInputs& in, render::EndpointAccessParams& access) {
  if (in.connStatus) {
    access.PublicMode = "disabled";
    access.Icon = render::kWarningIcon;
    access.Warning = kEndpointWarning;
    return;
  }
  access.PublicMode = "enabled";
  access.Icon = render::kOKIcon;
  if (!in.eks.ResourcesVpcConfig) {
    access.PublicMode = "unknown";
    access.Icon = render::kWarningIcon;
    access.Warning = kEndpointWarning;
    return;
  }
  access.AllowedCIDRs = in.eks.ResourcesVpcConfig->PublicAccessCidrs;
  if (!in.eks.ResourcesVpcConfig->EndpointPublicAccess) {
    access.PublicMode = "disabled";
    access.Icon = render::kWarningIcon;
    access.Warning = kEndpointWarning;
  }
}

void assessNodegroups(const std::vector<aws::Nodegroup>& nodegroups,
                      std::vector<render::NodegroupParams>& rows) {
  for (const auto& ng : nodegroups) {
    render::NodegroupParams row;
    row.Name = ng.NodegroupName;
    row.Version = ng.ReleaseVersion;
    row.Status = ng.Status;
    row.IAMRole = ng.NodeRole;
    row.Icon = ng.Status == "ACTIVE" ? render::kOKIcon : render::kWarningIcon;
    healthOf(ng.Health.Issues, row.Health, row.HealthIssues);
    rows.push_back(std::move(row));
  }
}

// Every group found is shared with the management server; the report shows the cluster's own
// group apart from the additional ones.
void assessSecurityGroups(const AssessInputs& in, render::PreCheckParams& r,
                          render::QVEXModuleParams& m) {
  if (in.eks.ResourcesVpcConfig) {
    r.ClusterSecurityGroup.SecurityGroupID = in.eks.ResourcesVpcConfig->ClusterSecurityGroupId;
    r.ClusterSecurityGroup.Icon = render::kOKIcon;
  } else {
    r.ClusterSecurityGroup.Icon = render::kWarningIcon;
    r.ClusterSecurityGroup.Warning = "WARNING: Cluster security group not found.";
  }

  for (const auto& sg : in.secgroups) {
    m.ManagementServerSharedSecurityGroupIDs.push_back(sg.GroupId);
    if (sg.GroupId == r.ClusterSecurityGroup.SecurityGroupID) {
      r.ClusterSecurityGroup.Description = sg.Description;
    } else {
      r.AdditionalSecurityGroups.push_back({.SecurityGroupID = sg.GroupId,
                                            .Description = sg.Description,
                                            .Icon = render::kOKIcon,
                                            .Warning = ""});
    }
  }
}

// Whether arn names the role: its own ARN when the role exists, otherwise any role ARN of that
// name (an entry can outlive its role).
bool namesRole(const std::string& arn, const std::string& roleName, const std::string& roleARN) {
  if (!roleARN.empty()) return arn == roleARN;
  return arn.find(":role/") != std::string::npos && arn.ends_with("/" + roleName);
}

// On API clusters, where eksconfig gives the N-Surge roles access entries: which have one already.
void assessAccessEntries(const AssessInputs& in, render::AwsAuthConfigMapParams& auth) {
  if (!in.accessEntries) return;
  auth.AccessEntries = true;
  const auto& listed = *in.accessEntries;
  if (!listed) {
    auth.AccessEntriesIcon = render::kWarningIcon;
    auth.AccessEntriesWarning =
        "WARNING: failed to list the cluster's access entries: " + listed.error().message();
    return;
  }
  auth.AccessEntriesIcon = render::kOKIcon;
  for (const auto& [kind, name] : product::nsurgeIAMNames(in.eks.Name)) {
    const std::string roleARN = arnOf(in.roles, kind.c_str());
    bool found = std::any_of(listed->begin(), listed->end(),
                             [&](const std::string& arn) { return namesRole(arn, name, roleARN); });
    auth.AccessEntryRoles.push_back({.RoleName = name, .HasAccessEntry = found});
  }
}

void assessAuthentication(const aws::Cluster& eks, render::AwsAuthConfigMapParams& auth) {
  auth.Mode = eks.AccessConfig.AuthenticationMode;
  bool isAwsAuthConfigMapAccessEnabled =
      auth.Mode == "API_AND_CONFIG_MAP" || auth.Mode == "CONFIG_MAP";
  if (isAwsAuthConfigMapAccessEnabled) {
    auth.Icon = render::kOKIcon;
  } else {
    auth.Icon = render::kWarningIcon;
    auth.Warning =
        "WARNING: ConfigMap (aws-auth) access mode is not enabled. This may impact the IAM-based "
        "access to the EKS cluster.";
  }
}

void assessCNI(const std::vector<k8s::Object>& cnis, std::vector<render::CNIParams>& rows) {
  for (const auto& ds : cnis) rows.push_back(install::cniParams(ds));
}

void assessVPC(const AssessInputs& in, render::VPCParams& vpc, render::QVEXModuleParams& m) {
  if (in.eks.ResourcesVpcConfig) {
    vpc.ID = in.eks.ResourcesVpcConfig->VpcId;
    if (!in.vpc.empty()) vpc.CIDR = in.vpc.front().CidrBlock;
    vpc.Icon = render::kOKIcon;
    m.VPCID = vpc.ID;
  } else {
    vpc.Icon = render::kWarningIcon;
    vpc.Warning = "WARNING: Failed to determine VPC status.";
  }
}

void assessDHCPOptions(const std::vector<aws::DhcpOptions>& dhcp, render::DHCPOptParams& out) {
  if (!dhcp.empty()) {
    out.ID = dhcp.front().DhcpOptionsId;
    out.Icon = render::kOKIcon;
    for (const auto& conf : dhcp.front().DhcpConfigurations) {
      if (conf.Key == "domain-name") {
        if (!conf.Values.empty()) out.DomainName = conf.Values.front().Value;
      } else if (conf.Key == "domain-name-servers") {
        for (const auto& v : conf.Values) {
          if (!v.Value.empty()) out.DomainNameServers.push_back(v.Value);
        }
      }
    }
  }
  if (out.DomainName.empty()) {
    out.Icon = render::kWarningIcon;
    out.Warning = kNoDomainNameWarning;
  }
  if (out.DomainNameServers.empty()) {
    out.Icon = render::kWarningIcon;
    out.Warning = kNoDomainNameServersWarning;
  }
}

void assessSubnets(const AssessInputs& in, render::PreCheckParams& r, render::QVEXModuleParams& m) {
  std::tie(r.PublicSubnets, r.PrivateSubnets) =
      classifySubnets(in.subnets, in.routeTables, in.subnetIGWs, in.subnetNATs);
  // The first public subnet hosts the management server and fixes the compute zone; the
  // controller and worker share the first private subnet of that zone.
  if (!r.PublicSubnets.empty()) {
    m.ManagementServerSubnetID = r.PublicSubnets.front().SubnetID;
    m.ProfileAZ = r.PublicSubnets.front().AvailabilityZone;
  }
  for (const auto& s : r.PrivateSubnets) {
    if (s.AvailabilityZone == m.ProfileAZ) {
      m.ControllerSubnetID = s.SubnetID;
      m.WorkerSubnetID = s.SubnetID;
      break;
    }
  }
}

void assessIAM(const AssessInputs& in, render::PreCheckParams& r, render::QVEXModuleParams& m) {
  auto& c = r.ControllerIAM;
  auto& w = r.WorkerIAM;
  m.ControllerRoleARN =
      judgeIAM(arnOf(in.roles, product::kControllerKind), iamWarning("Controller", "IAM role"),
               c.RoleARN, c.RoleIcon, c.RoleWarning);
  m.WorkerRoleARN =
      judgeIAM(arnOf(in.roles, product::kWorkerKind), iamWarning("Worker", "IAM role"), w.RoleARN,
               w.RoleIcon, w.RoleWarning);
  m.ControllerInstanceProfileARN =
      judgeIAM(arnOf(in.instanceProfiles, product::kControllerKind),
               iamWarning("Controller", "instance profile"), c.InstanceProfileARN,
               c.InstanceProfileIcon, c.InstanceProfileWarning);
  m.WorkerInstanceProfileARN = judgeIAM(
      arnOf(in.instanceProfiles, product::kWorkerKind), iamWarning("Worker", "instance profile"),
      w.InstanceProfileARN, w.InstanceProfileIcon, w.InstanceProfileWarning);
}

void assessAMIs(const aws::QVEXImages& amis, const std::string& mgmtServerAMIID,
                render::PreCheckParams& r, render::QVEXModuleParams& m) {
  r.ManagementServerAMI = amiParams(amis, product::kMgmtServerImages,
                                    "WARNING: Q-Vex management server AMI not found.");
  r.ControllerAMI =
      amiParams(amis, product::kControllerImages, "WARNING: Q-Vex controller AMI not found.");
  r.WorkerAMI = amiParams(amis, product::kWorkerImages, "WARNING: Q-Vex worker AMI not found.");
  // The option overrides the image only when an image was found at all.
  if (!r.ManagementServerAMI.AMIID.empty()) {
    m.ManagementServerAMIID =
        mgmtServerAMIID.empty() ? r.ManagementServerAMI.AMIID : mgmtServerAMIID;
  }
}

void assessSnapshots(const aws::QVEXSnapshots& snapshots, render::PreCheckParams& r) {
  r.UbuntuSnapshot =
      snapshotParams(snapshots, product::kUbuntuSnapshot, "WARNING: Ubuntu snapshot not found.");
  r.K8sSnapshot =
      snapshotParams(snapshots, product::kK8sSnapshot, "WARNING: Kubernetes snapshot not found.");
}

// The module parameters that no report section shows: the operator's options and the flow.
void moduleOptions(const AssessInputs& in, const AssessSettings& settings,
                   render::QVEXModuleParams& m) {
  m.SSHKeyName = in.sshKeyName;
  m.TerminationProtection = in.terminationProtection;
  m.NSurgeEnableHyperthreading = settings.enableHyperthreading;
  m.NSurgeEnableBalloon = settings.enableBalloon;
  m.Environment = settings.environment;
  m.IsStandaloneFlowKey = "is_standalone_flow";
  m.IsStandaloneFlowValue = in.isStandaloneFlow;

  // The same rule the module-file writer uses, so the assessment never holds another spelling.
  m.Source = render::ModuleSource(render::Module::QVEX, settings.moduleSrcDir, settings.version,
                                  settings.qvexModuleDownloadURL);

  if (!settings.nfsDNSName.empty()) m.NFSDNSName = settings.nfsDNSName;
  if (!settings.nfsSecurityGroupID.empty()) m.NFSSecurityGroupID = settings.nfsSecurityGroupID;
}

}  // namespace

Assessment assessCriteria(const AssessInputs& in, const AssessSettings& settings) {
  Assessment result;
  auto& r = result.report;
  auto& m = result.module;
  r.OKIcon = render::kOKIcon;
  r.WarningIcon = render::kWarningIcon;

  assessCluster(in.eks, settings.region, r, m);
  assessClusterState(in.eks, r);
  assessEndpointAccess(in, r.EndpointAccess);
  assessNodegroups(in.nodegroups, r.Nodegroups);
  assessSecurityGroups(in, r, m);
  assessAuthentication(in.eks, r.AwsAuthConfigMapParams);
  assessAccessEntries(in, r.AwsAuthConfigMapParams);

  assessCNI(in.cnis, r.CNI);

  assessVPC(in, r.VPC, m);
  assessDHCPOptions(in.dhcp, r.DHCP);
  assessSubnets(in, r, m);

  assessIAM(in, r, m);
  assessAMIs(in.amis, settings.mgmtServerAMIID, r, m);
  assessSnapshots(in.snapshots, r);

  moduleOptions(in, settings, m);
  return result;
}

std::pair<std::vector<render::SubnetParams>, std::vector<render::SubnetParams>> classifySubnets(
    const std::vector<aws::Subnet>& subnets, const std::vector<aws::RouteTable>& routeTables,
    const std::map<std::string, std::vector<std::vector<aws::InternetGateway>>>& subnetIDToIGWs,
    const std::map<std::string, std::vector<std::vector<aws::NatGateway>>>& subnetIDToNATs) {
  std::vector<render::SubnetParams> publicSubnets, privateSubnets;
  for (const auto& subnet : subnets) {
    render::SubnetParams row;
    row.SubnetID = subnet.SubnetId;
    auto igws = subnetIDToIGWs.find(subnet.SubnetId);
    if (isSubnetPublic(subnet.SubnetId, routeTables) && igws != subnetIDToIGWs.end()) {
      if (subnet.MapPublicIpOnLaunch) {
        row.Icon = render::kOKIcon;
        row.AvailabilityZone = subnet.AvailabilityZone;
        for (const auto& answer : igws->second) {
          for (const auto& igw : answer) row.InternetGateways.push_back(igw.InternetGatewayId);
        }
      } else {
        row.Icon = render::kWarningIcon;
        row.Warning = kNoAutoAssignWarning;
      }
      publicSubnets.push_back(std::move(row));
      continue;
    }
    auto nats = subnetIDToNATs.find(subnet.SubnetId);
    if (nats != subnetIDToNATs.end()) {
      row.Icon = render::kOKIcon;
      row.AvailabilityZone = subnet.AvailabilityZone;
      for (const auto& answer : nats->second) {
        for (const auto& nat : answer) row.NATGateways.push_back(nat.NatGatewayId);
      }
    } else {
      row.Icon = render::kWarningIcon;
      row.Warning = kNoNATWarning;
    }
    privateSubnets.push_back(std::move(row));
  }
  return {std::move(publicSubnets), std::move(privateSubnets)};
}

bool isSubnetPublic(const std::string& subnetID, const std::vector<aws::RouteTable>& routeTables) {
  for (const auto& table : routeTables) {
    for (const auto& assoc : table.Associations) {
      // The main association names no subnet, so the main table never makes a subnet public.
      if (assoc.SubnetId != subnetID) continue;
      for (const auto& route : table.Routes) {
        if (route.GatewayId.starts_with("igw")) return true;
      }
    }
  }
  return false;
}

}  // namespace qvex::precheck
