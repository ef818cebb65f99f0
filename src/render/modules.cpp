// The four Terraform module files: their parameter records and their renderers.
#include "render/modules.h"

#include <algorithm>
#include <string_view>

#include "render/hcl.h"

namespace qvex::render {

namespace {

// The product file lines its outputs up as `value       =`; the other files use one blank.
constexpr int kQVEXOutputPadding = 7;

constexpr std::string_view kQVEXOutputs[] = {
    "qvex_mgmt_server_public_ip",
    "qvex_mgmt_server_private_ip",
    "qvex_console_admin_username",
    "qvex_console_admin_password",
    "environment",
    "eks_cluster_name",
    "is_standalone_flow",
};

constexpr std::string_view kSensitiveQVEXOutput = "qvex_console_admin_password";

constexpr std::string_view kInfraOutputs[] = {
    "vpc_id",
    "vpc_azs",
    "public_subnets",
    "private_subnets",
    "nat_gateways",
    "internet_gateway",
    "eks_cluster_name",
    "eks_cluster_arn",
    "eks_cluster_endpoint",
    "eks_cluster_version",
    "eks_cluster_status",
    "eks_cluster_security_group_id",
    "eks_cluster_certificate_authority_data",
};

// The product image of an environment is named after the cluster's Kubernetes version without
// its dots: environment k8s on 1.29 runs k8s-129 images.
std::string environmentImageName(const QVEXModuleParams& p) {
  std::string version = p.EKSClusterVersion;
  std::erase(version, '.');
  return p.Environment + "-" + version;
}

}  // namespace

std::string renderQVEXModule(const QVEXModuleParams& p) {
  HCLWriter w;
  w.beginBlock("module", "qvex");
  w.stringAttribute("source", p.Source);
  w.boolAttribute(p.IsStandaloneFlowKey, p.IsStandaloneFlowValue);
  w.stringAttribute("eks_cluster_name", p.EKSClusterName);
  w.stringAttribute("aws_region", p.Region);
  w.stringAttribute("vpc_id", p.VPCID);
  w.stringAttribute("subnet_id", p.ManagementServerSubnetID);
  w.listAttribute("shared_security_group_ids", p.ManagementServerSharedSecurityGroupIDs);
  w.stringAttribute("key_name", p.SSHKeyName);
  w.boolAttribute("termination_protection", p.TerminationProtection);
  w.mapAttribute("region_ami_map", p.Region, p.ManagementServerAMIID);
  w.stringAttribute("controller_subnet_id", p.ControllerSubnetID);
  w.stringAttribute("controller_role_arn", p.ControllerRoleARN);
  w.stringAttribute("controller_instance_profile_arn", p.ControllerInstanceProfileARN);
  w.stringAttribute("worker_subnet_id", p.WorkerSubnetID);
  w.stringAttribute("worker_role_arn", p.WorkerRoleARN);
  w.stringAttribute("worker_instance_profile_arn", p.WorkerInstanceProfileARN);
  w.boolAttribute("nsurge_enable_hyperthreading", p.NSurgeEnableHyperthreading);
  w.boolAttribute("nsurge_enable_balloon", p.NSurgeEnableBalloon);
  w.stringAttribute("profile_az", p.ProfileAZ);
  w.stringAttribute("environment", p.Environment);
  w.stringAttribute("environment_image_name", environmentImageName(p));
  // An empty value is left out rather than passed, so the module's own default applies.
  if (!p.NFSDNSName.empty()) w.stringAttribute("nfs_dns_name", p.NFSDNSName);
  if (!p.NFSSecurityGroupID.empty())
    w.stringAttribute("nfs_security_group_id", p.NFSSecurityGroupID);
  w.endBlock();
  for (std::string_view name : kQVEXOutputs) {
    // The console's admin password is a secret: marked sensitive, it stays out of Terraform's
    // output and of the create-standalone listing (and of the run log that copies both).
    w.outputBlock(name, "qvex", name, kQVEXOutputPadding, name == kSensitiveQVEXOutput);
  }
  return w.take();
}

std::string renderIAMModule(const IAMModuleParams& p) {
  HCLWriter w;
  w.beginBlock("module", "qvex-iam");
  w.stringAttribute("source", p.Source);
  w.stringAttribute("eks_cluster", p.ClusterName);
  w.stringAttribute("aws_region", p.Region);
  w.endBlock();
  return w.take();
}

std::string renderInfraModule(const InfraModuleParams& p) {
  HCLWriter w;
  w.beginBlock("module", "qvex_infra");
  w.stringAttribute("source", p.Source);
  w.stringAttribute("stack_name", p.StackName);
  w.stringAttribute("aws_region", p.Region);
  w.stringAttribute("vpc_cidr", p.VPCCIDR);
  w.endBlock();
  for (std::string_view name : kInfraOutputs) w.outputBlock(name, "qvex_infra", name);
  return w.take();
}

std::string renderQKarpenterModule(const QKarpenterModuleParams& p) {
  HCLWriter w;
  w.beginBlock("module", "qkarpenter");
  w.stringAttribute("source", p.Source);
  w.stringAttribute("eks_cluster_name", p.ClusterName);
  w.stringAttribute("environment", p.Environment);
  w.stringAttribute("qvex_mgmt_server_private_ip", p.QVEXManagementServerPrivateIP);
  w.endBlock();
  w.outputBlock("qkarpenter_namespace", "qkarpenter", "namespace");
  w.outputBlock("qkarpenter_version", "qkarpenter", "version");
  return w.take();
}

std::string renderBackendFile(const BackendParams& p) {
  HCLWriter w;
  w.beginBlock("terraform");
  w.beginBlock("backend", "s3");
  w.stringAttribute("bucket", p.Bucket);
  w.stringAttribute("key", p.Key);
  w.stringAttribute("region", p.Region);
  w.boolAttribute("use_lockfile", true);
  w.boolAttribute("encrypt", true);
  if (p.UsePathStyle) w.boolAttribute("use_path_style", true);
  w.endBlock();
  w.endBlock();
  return w.take();
}

}  // namespace qvex::render
