// The four Terraform module files: their parameter records and their renderers.
#pragma once

#include <string>
#include <vector>

namespace qvex::tmpl {

// The modules the program installs through.
enum class Module { kQVEX, kIAM, kInfraEKS, kQKarpenter };

// Inputs of the product module (the management server and the settings of its compute nodes).
struct QVEXModuleParams {
  std::string Source;
  std::string Region;
  std::string EKSClusterName;
  std::string EKSClusterVersion;
  std::string VPCID;
  std::string ManagementServerSubnetID;
  std::vector<std::string> ManagementServerSharedSecurityGroupIDs;
  std::string ManagementServerAMIID;
  std::string ControllerSubnetID;
  std::string ControllerRoleARN;
  std::string ControllerInstanceProfileARN;
  std::string WorkerSubnetID;
  std::string WorkerRoleARN;
  std::string WorkerInstanceProfileARN;
  bool NSurgeEnableHyperthreading = false;
  bool NSurgeEnableBalloon = false;
  std::string ProfileAZ;
  std::string SSHKeyName;
  bool TerminationProtection = false;
  std::string NFSDNSName;
  std::string NFSSecurityGroupID;
  std::string Environment;
  std::string IsStandaloneFlowKey = "is_standalone_flow";
  bool IsStandaloneFlowValue = false;
};

// Inputs of the IAM module (controller and worker roles and instance profiles).
struct IAMModuleParams {
  std::string Source;
  std::string ClusterName;
  std::string Region;
};

// Inputs of the infra-eks module (the VPC and EKS cluster of a standalone stack).
struct InfraModuleParams {
  std::string Source;
  std::string StackName;
  std::string Region;
  std::string VPCCIDR;
};

// Inputs of the qKarpenter autoscaler module.
struct QKarpenterModuleParams {
  std::string Source;
  std::string ClusterName;
  std::string Environment;
  std::string QVEXManagementServerPrivateIP;
};

// The complete text of each module's main.tf. Every string value is HCL-escaped, so no value can
// change what Terraform evaluates; ordinary values appear exactly as given.
std::string RenderQVEXModule(const QVEXModuleParams& params);
std::string RenderIAMModule(const IAMModuleParams& params);
std::string RenderInfraModule(const InfraModuleParams& params);
std::string RenderQKarpenterModule(const QKarpenterModuleParams& params);

}  // namespace qvex::tmpl
