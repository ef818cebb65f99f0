// The four Terraform module files: their parameter records and their renderers.
#pragma once

#include <string>
#include <vector>

namespace qvex::render {

// The modules the program installs through.
enum class Module { QVEX, IAM, InfraEKS, QKarpenter };

// Inputs of the product module (the management server and the settings of its compute nodes).
struct QVEXModuleParams {
  std::string Source;  // where Terraform fetches the module from (ModuleSource)
  std::string Region;
  std::string EKSClusterName;
  std::string EKSClusterVersion;
  std::string VPCID;
  std::string ManagementServerSubnetID;
  // The cluster's security groups, which the management server joins.
  std::vector<std::string> ManagementServerSharedSecurityGroupIDs;
  std::string ManagementServerAMIID;
  std::string ControllerSubnetID;
  std::string ControllerRoleARN;
  std::string ControllerInstanceProfileARN;
  std::string WorkerSubnetID;
  std::string WorkerRoleARN;
  std::string WorkerInstanceProfileARN;
  // N-Surge: the product's controller and worker instances.
  bool NSurgeEnableHyperthreading = false;
  bool NSurgeEnableBalloon = false;  // the balloon driver on those instances
  // The availability zone of the management server and the N-Surge instances.
  std::string ProfileAZ;
  std::string SSHKeyName;              // the EC2 key pair of the management server
  bool TerminationProtection = false;  // of the management server instance
  // The remote NFS share of a highly available installation; empty without one.
  std::string NFSDNSName;
  std::string NFSSecurityGroupID;
  std::string Environment;  // the environment configuration profile, such as "k8s"
  // The attribute name and value that record whether the cluster is a create-standalone stack.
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
  std::string StackName;  // the --cluster name, which prefixes every resource of the stack
  std::string Region;
  std::string VPCCIDR;
};

// Inputs of the qKarpenter autoscaler module.
struct QKarpenterModuleParams {
  std::string Source;
  std::string ClusterName;
  std::string Environment;
  // The product module's qvex_mgmt_server_private_ip output.
  std::string QVEXManagementServerPrivateIP;
};

// The complete text of each module's main.tf. Every string value is HCL-escaped, so no value can
// change what Terraform evaluates; ordinary values appear exactly as given.
std::string renderQVEXModule(const QVEXModuleParams& params);
std::string renderIAMModule(const IAMModuleParams& params);
std::string renderInfraModule(const InfraModuleParams& params);
std::string renderQKarpenterModule(const QKarpenterModuleParams& params);

// The file name of a module directory's backend configuration, beside its main.tf.
inline constexpr const char* kBackendFileName = "backend.tf";

// Where Terraform keeps a module's state when the installation has a state store: Terraform's S3
// backend with S3's own lock file. No endpoint and no credentials: Terraform finds them where the
// program does (the environment, the profile). UsePathStyle is set exactly when the program's own
// S3 calls address the bucket in the path (a configured endpoint, a bucket with dots).
struct BackendParams {
  std::string Bucket;
  std::string Key;  // PREFIX/<cluster>/<module>.tfstate
  std::string Region;
  bool UsePathStyle = false;
};
std::string renderBackendFile(const BackendParams& params);

}  // namespace qvex::render
