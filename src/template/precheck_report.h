// The precheck report: its model, filled by the assessment, and its renderer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "template/rows.h"

namespace qvex::tmpl {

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
  std::string PublicMode;  // "enabled", "disabled" or "unknown"
  std::vector<std::string> AllowedCIDRs;
  std::string Warning;
  std::string Icon;
};

struct NodegroupParams {
  std::string Name;
  std::string Version;
  std::string Status;
  std::string IAMRole;
  std::string Health;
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

// A controller or worker role with its instance profile; shared with the eksconfig report.
struct IAMParams {
  std::string RoleARN;
  std::string RoleWarning;
  std::string RoleIcon;
  std::string InstanceProfileARN;
  std::string InstanceProfileWarning;
  std::string InstanceProfileIcon;
};

struct AMIParams {
  std::string AMIID;
  std::string Icon;
  std::string Warning;
  std::string CreationDate;
  int TotalAMIs = 0;
};

struct SnapshotParams {
  std::string SnapshotID;
  std::string Description;
  std::string State;
  std::string StateMessage;
  std::int32_t SizeGB = 0;
  std::string Warning;
  std::string Icon;
  int TotalSnapshots = 0;
};

struct AwsAuthConfigMapParams {
  std::string Warning;
  std::string Icon;
  std::string Mode;
};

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
  std::string OKIcon;
  std::string WarningIcon;
  tmpl::AwsAuthConfigMapParams AwsAuthConfigMapParams;
};

// The whole report text.
std::string RenderPrecheck(const PreCheckParams& params);

// Writes the report to fd (standard output by default) in one pass. A failed write gives
// "failed to apply template to stdout: <cause>".
base::Result<void> PrintPrecheck(const PreCheckParams& params, int fd = 1);

}  // namespace qvex::tmpl
