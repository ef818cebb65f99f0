// The judgement of the precheck: the inspected cluster and its AWS surroundings measured against
// fixed criteria, giving the report model and the product module's parameters at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aws/ec2_types.h"
#include "aws/eks_types.h"
#include "aws/iam_types.h"
#include "aws/qvex_resources.h"
#include "base/error.h"
#include "k8s/rest.h"
#include "product/resources.h"
#include "render/modules.h"
#include "render/precheck_report.h"
#include "render/rows.h"

namespace qvex::precheck {

// Everything the inspection gathered, as the lookups returned it.
struct AssessInputs {
  aws::Cluster eks;
  std::vector<aws::Nodegroup> nodegroups;
  std::vector<aws::Vpc> vpc;           // the cluster's VPC first
  std::vector<aws::DhcpOptions> dhcp;  // the VPC's DHCP option set first
  std::vector<aws::Subnet> subnets;
  // Subnet ID -> one gateway lookup answer per internet-gateway route of its route tables.
  std::map<std::string, std::vector<std::vector<aws::InternetGateway>>> subnetIGWs;
  // Subnet ID -> one gateway lookup answer per NAT-gateway route of its route tables.
  std::map<std::string, std::vector<std::vector<aws::NatGateway>>> subnetNATs;
  std::vector<aws::SecurityGroup> secgroups;  // the cluster's own group and the additional ones
  std::map<std::string, aws::GetRoleOutput> roles;  // keyed "controller" / "worker"
  std::map<std::string, aws::GetInstanceProfileOutput> instanceProfiles;  // keyed as roles
  std::vector<aws::RouteTable> routeTables;                               // every page
  aws::QVEXImages amis;                                                   // each list newest first
  aws::QVEXSnapshots snapshots;
  std::vector<k8s::Object> cnis;  // empty when the endpoint probe failed
  // On API clusters only: the principal ARNs of the cluster's access entries, or why
  // ListAccessEntries failed.
  std::optional<base::Result<std::vector<std::string>>> accessEntries;
  // True unless the endpoint probe got an HTTP answer below 400.
  bool connStatus = true;
  std::string sshKeyName;              // the EC2 key pair of the management server
  bool terminationProtection = false;  // of the management server instance
  // Whether the cluster is a create-standalone stack, as the product module's outputs say.
  bool isStandaloneFlow = false;
};

// The settings the assessment reads besides its inputs: the session's region, options and
// build facts.
struct AssessSettings {
  std::string region;
  bool enableHyperthreading = false;
  bool enableBalloon = false;
  std::string environment;
  std::string mgmtServerAMIID;
  std::string moduleSrcDir;
  std::string nfsDNSName;
  std::string nfsSecurityGroupID;
  std::string version;
  std::string qvexModuleDownloadURL;
};

struct Assessment {
  render::PreCheckParams report;
  render::QVEXModuleParams module;
};

// Judges the inputs. Never fails and makes no remote call: an unmet criterion becomes a warning
// in the report and, where it decides one, an empty module parameter.
Assessment assessCriteria(const AssessInputs& in, const AssessSettings& settings);

// Splits subnets into public and private rows, each in the order of subnets. A subnet is public
// when one of its explicitly associated route tables routes to an internet gateway and the
// inventory found internet gateways for it.
std::pair<std::vector<render::SubnetParams>, std::vector<render::SubnetParams>> classifySubnets(
    const std::vector<aws::Subnet>& subnets, const std::vector<aws::RouteTable>& routeTables,
    const std::map<std::string, std::vector<std::vector<aws::InternetGateway>>>& subnetIDToIGWs,
    const std::map<std::string, std::vector<std::vector<aws::NatGateway>>>& subnetIDToNATs);

// Whether a route table explicitly associated with subnetID routes to an internet gateway.
bool isSubnetPublic(const std::string& subnetID, const std::vector<aws::RouteTable>& routeTables);

}  // namespace qvex::precheck
