// The precheck report: its model, filled by the assessment, and its renderer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "render/rows.h"

namespace qvex::render {

// Icon fields hold kOKIcon or kWarningIcon (template/icons.h). Empty text means not set.

struct ClusterStatusParams {
  std::string Status;
  std::string Icon;
};

struct ClusterHealthParams {
  std::string Health;  // the number of issues, or "NONE"
  std::vector<std::string> HealthIssues;
  std::string Icon;
};

struct EndpointAccessParams {
  std::string PublicMode;                 // "enabled", "disabled" or "unknown"
  std::vector<std::string> AllowedCIDRs;  // the public access CIDRs, when the probe got through
  std::string Warning;
  std::string Icon;
};

struct NodegroupParams {
  std::string Name;
  std::string Version;  // the release version of the node group's AMI
  std::string Status;
  std::string IAMRole;  // the node role's ARN
  std::string Health;   // as ClusterHealthParams::Health
  std::vector<std::string> HealthIssues;
  std::string Icon;
};

struct SecurityGroupParams {
  std::string SecurityGroupID;
  std::string Description;
  std::string Icon;
  std::string Warning;
};

struct VPCParams {
  std::string ID;
  std::string CIDR;
  std::string Icon;
  std::string Warning;
};

struct DHCPOptParams {
  std::string ID;
  std::string DomainName;
  std::vector<std::string> DomainNameServers;
  std::string Icon;
  std::string Warning;
};

struct SubnetParams {
  std::string SubnetID;
  std::string AvailabilityZone;  // recorded only for subnets without a warning
  std::vector<std::string> InternetGateways;
  std::vector<std::string> NATGateways;
  std::string Warning;
  std::string Icon;
};

struct AMIParams {
  std::string AMIID;
  std::string Icon;
  std::string Warning;
  std::string CreationDate;
  int TotalAMIs = 0;  // the images of this kind found; the other members show the newest
};

struct SnapshotParams {
  std::string SnapshotID;
  std::string Description;
  std::string State;
  std::string StateMessage;
  std::int32_t SizeGB = 0;
  std::string Warning;
  std::string Icon;
  int TotalSnapshots = 0;  // the snapshots of this kind found; the other members show the first
};

// Whether an N-Surge role already has an access entry in the cluster.
struct AccessEntryRoleParams {
  std::string RoleName;
  bool HasAccessEntry = false;
};

// Whether IAM identities can still be mapped through the aws-auth ConfigMap.
struct AwsAuthConfigMapParams {
  std::string Warning;
  std::string Icon;
  std::string Mode;  // the cluster's authentication mode: API, API_AND_CONFIG_MAP or CONFIG_MAP
  // On API clusters only, where Q-Vex uses access entries: the N-Surge roles (controller first)
  // and whether each has one, or the warning that says why the entries could not be listed.
  bool AccessEntries = false;
  std::string AccessEntriesIcon;
  std::string AccessEntriesWarning;
  std::vector<AccessEntryRoleParams> AccessEntryRoles;
};

// The model of the precheck report, filled by the assessment.
struct PreCheckParams {
  std::string Region;
  std::string ClusterName;
  std::string ClusterVersion;
  ClusterStatusParams ClusterStatus;
  ClusterHealthParams ClusterHealth;
  EndpointAccessParams EndpointAccess;
  std::vector<NodegroupParams> Nodegroups;
  SecurityGroupParams ClusterSecurityGroup;
  std::vector<SecurityGroupParams> AdditionalSecurityGroups;
  VPCParams VPC;
  DHCPOptParams DHCP;
  std::vector<SubnetParams> PublicSubnets;
  std::vector<SubnetParams> PrivateSubnets;
  IAMParams ControllerIAM;
  IAMParams WorkerIAM;
  AMIParams ManagementServerAMI;
  AMIParams ControllerAMI;
  AMIParams WorkerAMI;
  std::vector<CNIParams> CNI;
  SnapshotParams UbuntuSnapshot;
  SnapshotParams K8sSnapshot;
  // For the lines that carry no judgement of their own.
  std::string OKIcon;
  std::string WarningIcon;
  render::AwsAuthConfigMapParams AwsAuthConfigMapParams;
};

// The whole report text.
std::string renderPrecheck(const PreCheckParams& params);

// The same report as one JSON document (pretty-printed, ending in a newline): the facts the text
// shows, in its order, each line's icon as "verdict" ("ok" or "warning"), a warning text where
// the text shows one instead of the facts, and the number of lines with the warning icon.
std::string renderPrecheckJSON(const PreCheckParams& params);

// Writes the report to fd (standard output by default) in one pass. A failed write gives
// "failed to apply template to stdout: <cause>".
base::Result<void> printPrecheck(const PreCheckParams& params, int fd = 1);

}  // namespace qvex::render
