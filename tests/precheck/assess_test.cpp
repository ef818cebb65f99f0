// The precheck criteria over small inventories: one case per branch that changes the outcome.
#include "precheck/assess.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "install/report_rows.h"
#include "render/icons.h"

namespace qvex::precheck {
namespace {

using render::kOKIcon;
using render::kWarningIcon;

aws::RouteTable table(const std::string& subnet, const std::string& gateway) {
  aws::RouteTable t;
  t.Associations.push_back({.SubnetId = subnet});
  t.Routes.push_back({.DestinationCidrBlock = "10.0.0.0/16", .GatewayId = "local"});
  t.Routes.push_back({.DestinationCidrBlock = "0.0.0.0/0", .GatewayId = gateway});
  return t;
}

void addPublic(AssessInputs& in, const std::string& id, const std::string& az, bool autoAssign) {
  in.subnets.push_back({.SubnetId = id, .AvailabilityZone = az, .MapPublicIpOnLaunch = autoAssign});
  in.routeTables.push_back(table(id, "igw-" + id));
  in.subnetIGWs[id] = {{{.InternetGatewayId = "igw-" + id}}};
}

void addPrivate(AssessInputs& in, const std::string& id, const std::string& az, bool nat) {
  in.subnets.push_back({.SubnetId = id, .AvailabilityZone = az});
  if (nat) in.subnetNATs[id] = {{{.NatGatewayId = "nat-" + id}}};
}

// A cluster that meets every criterion.
AssessInputs healthy() {
  AssessInputs in;
  in.eks.Name = "demo";
  in.eks.Version = "1.29";
  in.eks.Status = "ACTIVE";
  in.eks.ResourcesVpcConfig = aws::VpcConfigResponse{.VpcId = "vpc-1",
                                                     .ClusterSecurityGroupId = "sg-cluster",
                                                     .EndpointPublicAccess = true,
                                                     .PublicAccessCidrs = {"0.0.0.0/0"}};
  in.eks.AccessConfig.AuthenticationMode = "API_AND_CONFIG_MAP";
  in.nodegroups.push_back({.NodegroupName = "ng-1",
                           .ReleaseVersion = "1.29.0-20240101",
                           .Status = "ACTIVE",
                           .NodeRole = "arn:aws:iam::1:role/ng"});
  in.vpc.push_back({.VpcId = "vpc-1", .CidrBlock = "10.0.0.0/16"});
  in.dhcp.push_back({.DhcpOptionsId = "dopt-1",
                     .DhcpConfigurations = {{"domain-name", {{"ec2.internal"}, {"other"}}},
                                            {"domain-name-servers", {{"AmazonProvidedDNS"}, {""}}},
                                            {"ntp-servers", {{"169.254.169.123"}}}}});
  addPublic(in, "subnet-pub-a", "us-east-1a", true);
  addPrivate(in, "subnet-priv-a", "us-east-1a", true);
  in.secgroups = {{.GroupId = "sg-extra", .Description = "extra"},
                  {.GroupId = "sg-cluster", .Description = "EKS created security group"}};
  for (const char* kind : {product::kControllerKind, product::kWorkerKind}) {
    in.roles[kind].Role = aws::Role{.Arn = std::string("arn:role/") + kind};
    in.instanceProfiles[kind].InstanceProfile =
        aws::InstanceProfile{.Arn = std::string("arn:profile/") + kind};
  }
  for (const char* kind :
       {product::kMgmtServerImages, product::kControllerImages, product::kWorkerImages}) {
    in.amis[kind].Images = {
        {.ImageId = std::string("ami-new-") + kind, .CreationDate = "2024-03-05T17:42:09.123Z"},
        {.ImageId = std::string("ami-old-") + kind}};
  }
  in.snapshots[product::kUbuntuSnapshot].Snapshots = {
      {.SnapshotId = "snap-u", .Description = "ubuntu", .State = "completed", .VolumeSize = 8}};
  in.snapshots[product::kK8sSnapshot].Snapshots = {{.SnapshotId = "snap-k", .VolumeSize = 20}};
  in.cnis.push_back(k8s::Object::parse(
      R"({"metadata":{"name":"aws-node","namespace":"kube-system"},
          "status":{"numberReady":3,"desiredNumberScheduled":3}})"));
  in.connStatus = false;
  in.sshKeyName = "key";
  return in;
}

AssessSettings settings() {
  return {.region = "us-east-1",
          .enableHyperthreading = true,
          .environment = "prod",
          .version = "1.2.3",
          .qvexModuleDownloadURL = "https://modules.example/qvex-1.2.3.tar.gz"};
}

TEST(AssessCriteria, HealthyClusterMeetsEveryCriterion) {
  auto [r, m] = assessCriteria(healthy(), settings());
  EXPECT_EQ(r.Region, "us-east-1");
  EXPECT_EQ(r.ClusterName, "demo");
  EXPECT_EQ(r.ClusterStatus.Icon, kOKIcon);
  EXPECT_EQ(r.ClusterHealth.Health, "NONE");
  EXPECT_EQ(r.EndpointAccess.PublicMode, "enabled");
  EXPECT_EQ(r.EndpointAccess.Warning, "");
  EXPECT_EQ(r.EndpointAccess.AllowedCIDRs, std::vector<std::string>{"0.0.0.0/0"});
  ASSERT_EQ(r.Nodegroups.size(), 1u);
  EXPECT_EQ(r.Nodegroups[0].Version, "1.29.0-20240101");
  EXPECT_EQ(r.Nodegroups[0].Health, "NONE");
  EXPECT_EQ(r.ClusterSecurityGroup.Description, "EKS created security group");
  ASSERT_EQ(r.AdditionalSecurityGroups.size(), 1u);
  EXPECT_EQ(r.AdditionalSecurityGroups[0].SecurityGroupID, "sg-extra");
  EXPECT_EQ(r.VPC.CIDR, "10.0.0.0/16");
  EXPECT_EQ(r.DHCP.DomainName, "ec2.internal");
  EXPECT_EQ(r.DHCP.DomainNameServers, std::vector<std::string>{"AmazonProvidedDNS"});
  EXPECT_EQ(r.DHCP.Icon, kOKIcon);
  EXPECT_EQ(r.ControllerIAM.RoleARN, "arn:role/controller");
  EXPECT_EQ(r.WorkerIAM.InstanceProfileIcon, kOKIcon);
  EXPECT_EQ(r.ManagementServerAMI.AMIID, "ami-new-mgmtServer");
  EXPECT_EQ(r.ManagementServerAMI.TotalAMIs, 2);
  EXPECT_EQ(r.UbuntuSnapshot.SizeGB, 8);
  ASSERT_EQ(r.CNI.size(), 1u);
  EXPECT_EQ(r.CNI[0].ReadyPods, "3/3");
  EXPECT_EQ(r.AwsAuthConfigMapParams.Icon, kOKIcon);

  EXPECT_EQ(m.Region, "us-east-1");
  EXPECT_EQ(m.VPCID, "vpc-1");
  EXPECT_EQ(m.ManagementServerSubnetID, "subnet-pub-a");
  EXPECT_EQ(m.ProfileAZ, "us-east-1a");
  EXPECT_EQ(m.ControllerSubnetID, "subnet-priv-a");
  EXPECT_EQ(m.WorkerSubnetID, "subnet-priv-a");
  EXPECT_EQ(m.ManagementServerSharedSecurityGroupIDs,
            (std::vector<std::string>{"sg-extra", "sg-cluster"}));
  EXPECT_EQ(m.ManagementServerAMIID, "ami-new-mgmtServer");
  EXPECT_EQ(m.ControllerRoleARN, "arn:role/controller");
  EXPECT_EQ(m.WorkerInstanceProfileARN, "arn:profile/worker");
  EXPECT_EQ(m.Source, "https://modules.example/qvex-1.2.3.tar.gz");
  EXPECT_EQ(m.SSHKeyName, "key");
  EXPECT_TRUE(m.NSurgeEnableHyperthreading);
  EXPECT_EQ(m.Environment, "prod");
  EXPECT_EQ(m.IsStandaloneFlowKey, "is_standalone_flow");
}

struct Case {
  const char* name;
  std::function<void(AssessInputs&, AssessSettings&)> change;
  std::function<void(const render::PreCheckParams&, const render::QVEXModuleParams&)> check;
};

const std::string kEndpointWarning =
    "WARNING: API server public access is disabled. All kubectl commands must be run within the "
    "VPC or a connected network.";

TEST(AssessCriteria, Branches) {
  const std::vector<Case> cases = {
      {"status UPDATING", [](auto& in, auto&) { in.eks.Status = "UPDATING"; },
       [](auto& r, auto& m) {
         EXPECT_EQ(r.ClusterStatus.Status, "UPDATING");
         EXPECT_EQ(r.ClusterStatus.Icon, kWarningIcon);
         EXPECT_EQ(r.ClusterHealth.Icon, kOKIcon);
         EXPECT_EQ(m.VPCID, "vpc-1");
       }},
      {"two health issues",
       [](auto& in, auto&) {
         in.eks.Health.Issues = {{"Ec2SubnetNotFound", "gone", {"subnet-1", "subnet-2"}},
                                 {"AccessDenied", "no", {}}};
         in.nodegroups[0].Health.Issues = {{"X", "y", {"i-1"}}};
       },
       [](auto& r, auto&) {
         EXPECT_EQ(r.ClusterHealth.Health, "2");
         EXPECT_EQ(r.ClusterHealth.Icon, kWarningIcon);
         EXPECT_EQ(r.ClusterHealth.HealthIssues,
                   (std::vector<std::string>{"(Ec2SubnetNotFound) gone: subnet-1,subnet-2",
                                             "(AccessDenied) no: "}));
         EXPECT_EQ(r.Nodegroups[0].Health, "1");
         EXPECT_EQ(r.Nodegroups[0].HealthIssues, std::vector<std::string>{"(X) y: i-1"});
         EXPECT_EQ(r.Nodegroups[0].Icon, kOKIcon);  // issues alone do not warn
       }},
      {"node group not active", [](auto& in, auto&) { in.nodegroups[0].Status = "DEGRADED"; },
       [](auto& r, auto&) { EXPECT_EQ(r.Nodegroups[0].Icon, kWarningIcon); }},
      {"probe failed on a public endpoint", [](auto& in, auto&) { in.connStatus = true; },
       [](auto& r, auto&) {
         EXPECT_EQ(r.EndpointAccess.PublicMode, "disabled");
         EXPECT_EQ(r.EndpointAccess.Icon, kWarningIcon);
         EXPECT_EQ(r.EndpointAccess.Warning, kEndpointWarning);
         EXPECT_TRUE(r.EndpointAccess.AllowedCIDRs.empty());
       }},
      {"public access off keeps the CIDRs",
       [](auto& in, auto&) {
         in.eks.ResourcesVpcConfig->EndpointPublicAccess = false;
         in.eks.ResourcesVpcConfig->PublicAccessCidrs = {"1.2.3.0/24", "5.6.7.8/32"};
       },
       [](auto& r, auto&) {
         EXPECT_EQ(r.EndpointAccess.PublicMode, "disabled");
         EXPECT_EQ(r.EndpointAccess.Warning, kEndpointWarning);
         EXPECT_EQ(r.EndpointAccess.AllowedCIDRs,
                   (std::vector<std::string>{"1.2.3.0/24", "5.6.7.8/32"}));
       }},
      {"no VPC configuration", [](auto& in, auto&) { in.eks.ResourcesVpcConfig.reset(); },
       [](auto& r, auto& m) {
         EXPECT_EQ(r.EndpointAccess.PublicMode, "unknown");
         EXPECT_EQ(r.EndpointAccess.Warning, kEndpointWarning);
         EXPECT_EQ(r.ClusterSecurityGroup.Warning, "WARNING: Cluster security group not found.");
         EXPECT_EQ(r.VPC.Warning, "WARNING: Failed to determine VPC status.");
         EXPECT_EQ(r.VPC.Icon, kWarningIcon);
         EXPECT_EQ(m.VPCID, "");
         // Every group is additional now, and still shared with the management server.
         EXPECT_EQ(r.AdditionalSecurityGroups.size(), 2u);
         EXPECT_EQ(m.ManagementServerSharedSecurityGroupIDs.size(), 2u);
       }},
      {"cluster security group first",
       [](auto& in, auto&) { std::swap(in.secgroups[0], in.secgroups[1]); },
       [](auto& r, auto& m) {
         EXPECT_EQ(m.ManagementServerSharedSecurityGroupIDs,
                   (std::vector<std::string>{"sg-cluster", "sg-extra"}));
         ASSERT_EQ(r.AdditionalSecurityGroups.size(), 1u);
         EXPECT_EQ(r.AdditionalSecurityGroups[0].SecurityGroupID, "sg-extra");
         EXPECT_EQ(r.ClusterSecurityGroup.Description, "EKS created security group");
       }},
      {"DHCP without domain name",
       [](auto& in, auto&) {
         in.dhcp[0].DhcpConfigurations.erase(in.dhcp[0].DhcpConfigurations.begin());
       },
       [](auto& r, auto&) {
         EXPECT_EQ(r.DHCP.Icon, kWarningIcon);
         EXPECT_EQ(r.DHCP.Warning,
                   "WARNING: No domain name found in DHCP options. This may prevent nodes from "
                   "resolving DNS names.");
         EXPECT_EQ(r.DHCP.DomainNameServers, std::vector<std::string>{"AmazonProvidedDNS"});
       }},
      {"DHCP without both keys", [](auto& in, auto&) { in.dhcp[0].DhcpConfigurations.clear(); },
       [](auto& r, auto&) {
         EXPECT_EQ(r.DHCP.ID, "dopt-1");
         EXPECT_EQ(r.DHCP.Warning,
                   "WARNING: No domain name servers found in DHCP options. This may prevent "
                   "nodes from resolving DNS names.");
       }},
      {"public subnet without auto-assign",
       [](auto& in, auto&) {
         in.subnets.clear();
         in.subnetNATs.clear();
         addPublic(in, "subnet-pub-a", "us-east-1a", false);
         addPrivate(in, "subnet-nat-a", "us-east-1a", true);
         addPrivate(in, "subnet-bare", "us-east-1b", false);
       },
       [](auto& r, auto& m) {
         ASSERT_EQ(r.PublicSubnets.size(), 1u);
         EXPECT_EQ(r.PublicSubnets[0].Icon, kWarningIcon);
         EXPECT_EQ(r.PublicSubnets[0].Warning,
                   "WARNING: Auto-assign public IP disabled. This may prevent nodes from "
                   "communicating with the AWS API.");
         EXPECT_EQ(r.PublicSubnets[0].AvailabilityZone, "");
         EXPECT_TRUE(r.PublicSubnets[0].InternetGateways.empty());
         EXPECT_EQ(r.PrivateSubnets[1].Warning,
                   "WARNING: No NAT gateway found. This may prevent nodes from communicating "
                   "with the AWS API.");
         EXPECT_EQ(m.ManagementServerSubnetID, "subnet-pub-a");
         EXPECT_EQ(m.ProfileAZ, "");
         // The empty zone matches the first private subnet that recorded none.
         EXPECT_EQ(m.ControllerSubnetID, "subnet-bare");
         EXPECT_EQ(m.WorkerSubnetID, "subnet-bare");
       }},
      {"zones a/b with NAT subnets in b then a",
       [](auto& in, auto&) {
         in.subnets.clear();
         in.subnetNATs.clear();
         addPublic(in, "subnet-pub-a", "us-east-1a", true);
         addPublic(in, "subnet-pub-b", "us-east-1b", true);
         addPrivate(in, "subnet-priv-b", "us-east-1b", true);
         addPrivate(in, "subnet-priv-a", "us-east-1a", true);
       },
       [](auto& r, auto& m) {
         EXPECT_EQ(r.PublicSubnets.size(), 2u);
         EXPECT_EQ(r.PrivateSubnets[0].NATGateways, std::vector<std::string>{"nat-subnet-priv-b"});
         EXPECT_EQ(m.ManagementServerSubnetID, "subnet-pub-a");
         EXPECT_EQ(m.ProfileAZ, "us-east-1a");
         EXPECT_EQ(m.ControllerSubnetID, "subnet-priv-a");
         EXPECT_EQ(m.WorkerSubnetID, "subnet-priv-a");
       }},
      {"no public subnet",
       [](auto& in, auto&) {
         in.subnets.clear();
         in.subnetIGWs.clear();
         in.subnetNATs.clear();
         addPrivate(in, "subnet-nat", "us-east-1a", true);
         addPrivate(in, "subnet-bare", "us-east-1b", false);
       },
       [](auto& r, auto& m) {
         EXPECT_TRUE(r.PublicSubnets.empty());
         EXPECT_EQ(m.ManagementServerSubnetID, "");
         EXPECT_EQ(m.ProfileAZ, "");
         EXPECT_EQ(m.ControllerSubnetID, "subnet-bare");
       }},
      {"IGW route but no gateway answer is private", [](auto& in, auto&) { in.subnetIGWs.clear(); },
       [](auto& r, auto& m) {
         EXPECT_TRUE(r.PublicSubnets.empty());
         EXPECT_EQ(r.PrivateSubnets.size(), 2u);
         EXPECT_EQ(m.ManagementServerSubnetID, "");
       }},
      {"image option overrides a found image",
       [](auto&, auto& s) { s.mgmtServerAMIID = "ami-operator"; },
       [](auto& r, auto& m) {
         EXPECT_EQ(r.ManagementServerAMI.AMIID, "ami-new-mgmtServer");
         EXPECT_EQ(m.ManagementServerAMIID, "ami-operator");
       }},
      {"no management-server image with the option given",
       [](auto& in, auto& s) {
         in.amis.erase(product::kMgmtServerImages);
         in.amis[product::kWorkerImages].Images.clear();
         s.mgmtServerAMIID = "ami-operator";
       },
       [](auto& r, auto& m) {
         EXPECT_EQ(r.ManagementServerAMI.Warning,
                   "WARNING: Q-Vex management server AMI not found.");
         EXPECT_EQ(r.ManagementServerAMI.TotalAMIs, 0);
         EXPECT_EQ(r.WorkerAMI.Warning, "WARNING: Q-Vex worker AMI not found.");
         EXPECT_EQ(m.ManagementServerAMIID, "");
       }},
      {"IAM objects missing",
       [](auto& in, auto&) {
         in.roles.erase(product::kWorkerKind);
         in.instanceProfiles[product::kControllerKind].InstanceProfile.reset();
       },
       [](auto& r, auto& m) {
         EXPECT_EQ(r.WorkerIAM.RoleARN, "NOT FOUND");
         EXPECT_EQ(r.WorkerIAM.RoleIcon, kWarningIcon);
         EXPECT_EQ(r.WorkerIAM.RoleWarning,
                   "WARNING: Worker IAM role not found. This may prevent the worker from working "
                   "correctly. Run `qvex-setup apply-iam` and try again.");
         EXPECT_EQ(r.ControllerIAM.InstanceProfileWarning,
                   "WARNING: Controller instance profile not found. This may prevent the "
                   "controller from working correctly. Run `qvex-setup apply-iam` and try again.");
         EXPECT_EQ(r.ControllerIAM.RoleIcon, kOKIcon);
         EXPECT_EQ(m.WorkerRoleARN, "");
         EXPECT_EQ(m.ControllerInstanceProfileARN, "");
         EXPECT_EQ(m.ControllerRoleARN, "arn:role/controller");
       }},
      {"snapshots missing", [](auto& in, auto&) { in.snapshots.clear(); },
       [](auto& r, auto&) {
         EXPECT_EQ(r.UbuntuSnapshot.Warning, "WARNING: Ubuntu snapshot not found.");
         EXPECT_EQ(r.K8sSnapshot.Warning, "WARNING: Kubernetes snapshot not found.");
         EXPECT_EQ(r.K8sSnapshot.Icon, kWarningIcon);
       }},
      {"auth mode API", [](auto& in, auto&) { in.eks.AccessConfig.AuthenticationMode = "API"; },
       [](auto& r, auto&) {
         EXPECT_EQ(r.AwsAuthConfigMapParams.Mode, "API");
         EXPECT_EQ(r.AwsAuthConfigMapParams.Icon, kWarningIcon);
         EXPECT_EQ(r.AwsAuthConfigMapParams.Warning,
                   "WARNING: ConfigMap (aws-auth) access mode is not enabled. This may impact "
                   "the IAM-based access to the EKS cluster.");
       }},
      {"auth mode API, the controller's access entry listed",
       [](auto& in, auto&) {
         in.eks.AccessConfig.AuthenticationMode = "API";
         in.roles[product::kWorkerKind].Role.reset();
         // The worker's entry outlived its role: found by the role's name.
         in.accessEntries =
             std::vector<std::string>{"arn:role/controller", "arn:aws:iam::1:role/ops",
                                      "arn:aws:iam::1:role/team/demo-qvex-worker"};
       },
       [](auto& r, auto&) {
         const auto& auth = r.AwsAuthConfigMapParams;
         EXPECT_EQ(auth.Icon, kWarningIcon);  // the mode's own row as before
         EXPECT_TRUE(auth.AccessEntries);
         EXPECT_EQ(auth.AccessEntriesIcon, kOKIcon);
         ASSERT_EQ(auth.AccessEntryRoles.size(), 2u);
         EXPECT_EQ(auth.AccessEntryRoles[0].RoleName, "demo-qvex-controller");
         EXPECT_TRUE(auth.AccessEntryRoles[0].HasAccessEntry);
         EXPECT_EQ(auth.AccessEntryRoles[1].RoleName, "demo-qvex-worker");
         EXPECT_TRUE(auth.AccessEntryRoles[1].HasAccessEntry);
       }},
      {"auth mode API, an entry of another role of the same name is not the role's",
       [](auto& in, auto&) {
         in.eks.AccessConfig.AuthenticationMode = "API";
         in.accessEntries = std::vector<std::string>{"arn:aws:iam::1:role/demo-qvex-controller"};
       },
       [](auto& r, auto&) {
         const auto& roles = r.AwsAuthConfigMapParams.AccessEntryRoles;
         ASSERT_EQ(roles.size(), 2u);
         EXPECT_FALSE(roles[0].HasAccessEntry);  // the role exists with another ARN
         EXPECT_FALSE(roles[1].HasAccessEntry);
       }},
      {"auth mode API, the entries could not be listed",
       [](auto& in, auto&) {
         in.eks.AccessConfig.AuthenticationMode = "API";
         in.accessEntries = base::Result<std::vector<std::string>>(base::Error("denied"));
       },
       [](auto& r, auto&) {
         const auto& auth = r.AwsAuthConfigMapParams;
         EXPECT_TRUE(auth.AccessEntries);
         EXPECT_EQ(auth.AccessEntriesIcon, kWarningIcon);
         EXPECT_EQ(auth.AccessEntriesWarning,
                   "WARNING: failed to list the cluster's access entries: denied");
         EXPECT_TRUE(auth.AccessEntryRoles.empty());
       }},
      {"auth mode CONFIG_MAP",
       [](auto& in, auto&) { in.eks.AccessConfig.AuthenticationMode = "CONFIG_MAP"; },
       [](auto& r, auto&) { EXPECT_EQ(r.AwsAuthConfigMapParams.Warning, ""); }},
      {"module source and NFS options",
       [](auto& in, auto& s) {
         s.moduleSrcDir = "/opt/./modules/../modules/";  // cleaned as the writer cleans it
         s.nfsDNSName = "fs.example";
         s.nfsSecurityGroupID = "sg-nfs";
         in.isStandaloneFlow = true;
         in.cnis.clear();
       },
       [](auto& r, auto& m) {
         EXPECT_EQ(m.Source, "/opt/modules/qvex-1.2.3.tar.gz");
         EXPECT_EQ(m.NFSDNSName, "fs.example");
         EXPECT_EQ(m.NFSSecurityGroupID, "sg-nfs");
         EXPECT_TRUE(m.IsStandaloneFlowValue);
         EXPECT_TRUE(r.CNI.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssessInputs in = healthy();
    AssessSettings s = settings();
    c.change(in, s);
    auto [r, m] = assessCriteria(in, s);
    c.check(r, m);
  }
}

TEST(IsSubnetPublic, OnlyExplicitAssociationsWithAnInternetGatewayRoute) {
  aws::RouteTable mainTable;
  mainTable.Associations.push_back({.Main = true});
  mainTable.Routes.push_back({.GatewayId = "igw-main"});
  aws::RouteTable natTable = table("subnet-1", "nat-x");
  natTable.Routes[1] = {.NatGatewayId = "nat-x"};
  aws::RouteTable laterIGW = table("subnet-1", "igw-later");

  EXPECT_FALSE(isSubnetPublic("subnet-1", {mainTable}));
  EXPECT_FALSE(isSubnetPublic("subnet-1", {natTable}));
  // A table without such a route does not end the search.
  EXPECT_TRUE(isSubnetPublic("subnet-1", {natTable, laterIGW}));
  EXPECT_FALSE(isSubnetPublic("subnet-2", {natTable, laterIGW}));
}

TEST(CNIParamsRow, ReadyAndNotReady) {
  auto ready = install::cniParams(k8s::Object::parse(
      R"({"metadata":{"name":"crv-aws-node","namespace":"kube-system"},
          "status":{"numberReady":2,"desiredNumberScheduled":2}})"));
  EXPECT_EQ(ready.Name, "crv-aws-node");
  EXPECT_EQ(ready.Namespace, "kube-system");
  EXPECT_EQ(ready.ReadyPods, "2/2");
  EXPECT_EQ(ready.Icon, kOKIcon);
  EXPECT_EQ(ready.Warning, "");

  auto notReady = install::cniParams(k8s::Object::parse(
      R"({"metadata":{"name":"calico-node","namespace":"calico"},
          "status":{"numberReady":1,"desiredNumberScheduled":3}})"));
  EXPECT_EQ(notReady.ReadyPods, "1/3");
  EXPECT_EQ(notReady.Icon, kWarningIcon);
  EXPECT_EQ(notReady.Warning, "WARNING: CNI daemon set not ready.");

  auto noStatus = install::cniParams(k8s::Object::parse(R"({"metadata":{"name":"x"}})"));
  EXPECT_EQ(noStatus.ReadyPods, "0/0");
}

}  // namespace
}  // namespace qvex::precheck
