/*
 * Pins the text that the module and backend renderers produce from plain parameter structs. Whole
 * files are compared with golden fixtures read through fixture(), while the short backend blocks
 * stand inline as expected strings. The hostile-value test takes the full parameter set,
 * overwrites four fields and looks for single escaped lines in the result instead of comparing the
 * whole file. The tests share no state, so their order does not matter.
 */
#include "render/modules.h"

#include <gtest/gtest.h>

#include <string>

#include "module_test_util.h"

namespace qvex::render {
namespace {

using testutil::fixture;

// The full golden and the hostile-value test both start from this set, so a value changed here has
// to change in qvex_module_full.tf too. The hostile test also depends on the management server AMI
// id and on TerminationProtection being true.
QVEXModuleParams fullProductParams() {
  QVEXModuleParams p;
  p.Source = "s3::https://corvane-qvex-modules.s3.amazonaws.com/qvex-0.0.15.tar.gz";
  p.Region = "us-east-1";
  p.EKSClusterName = "demo";
  p.EKSClusterVersion = "1.29";
  p.VPCID = "vpc-0a1b2c3d4e5f60718";
  p.ManagementServerSubnetID = "subnet-0123456789abcdef0";
  p.ManagementServerSharedSecurityGroupIDs = {"sg-1", "sg-2"};
  p.ManagementServerAMIID = "ami-0fedcba9876543210";
  p.ControllerSubnetID = "subnet-0123456789abcdef1";
  p.ControllerRoleARN = "arn:aws:iam::123456789012:role/qvex-controller-demo";
  p.ControllerInstanceProfileARN =
      "arn:aws:iam::123456789012:instance-profile/qvex-controller-demo";
  p.WorkerSubnetID = "subnet-0123456789abcdef2";
  p.WorkerRoleARN = "arn:aws:iam::123456789012:role/qvex-worker-demo";
  p.WorkerInstanceProfileARN = "arn:aws:iam::123456789012:instance-profile/qvex-worker-demo";
  p.NSurgeEnableHyperthreading = true;
  p.NSurgeEnableBalloon = false;
  p.ProfileAZ = "us-east-1a";
  p.SSHKeyName = "ops-key";
  p.TerminationProtection = true;
  p.NFSDNSName = "fs-0123abcd.efs.us-east-1.amazonaws.com";
  p.NFSSecurityGroupID = "sg-0nfs";
  p.Environment = "k8s";
  p.IsStandaloneFlowKey = "is_standalone_flow";
  p.IsStandaloneFlowValue = false;
  return p;
}

TEST(ModuleFiles, ProductFileWithSecurityGroupsAndSharedStorage) {
  EXPECT_EQ(renderQVEXModule(fullProductParams()), fixture("qvex_module_full.tf"));
}

TEST(ModuleFiles, ProductFileWithoutSecurityGroupsAndOnlyTheStorageSecurityGroup) {
  // The shared security groups, NFSDNSName, NSurgeEnableHyperthreading, TerminationProtection and
  // IsStandaloneFlowKey stay unset, so the fixture also pins what the struct's defaults render to.
  QVEXModuleParams p;
  p.Source = "/opt/modules/qvex-0.0.15.tar.gz";
  p.Region = "eu-west-1";
  p.EKSClusterName = "stack-a";
  p.EKSClusterVersion = "1.30.0";  // every dot goes, not only the first
  p.VPCID = "vpc-1";
  p.ManagementServerSubnetID = "subnet-1";
  p.ManagementServerAMIID = "ami-1";
  p.ControllerSubnetID = "subnet-2";
  p.ControllerRoleARN = "arn:aws:iam::1:role/c";
  p.ControllerInstanceProfileARN = "arn:aws:iam::1:instance-profile/c";
  p.WorkerSubnetID = "subnet-3";
  p.WorkerRoleARN = "arn:aws:iam::1:role/w";
  p.WorkerInstanceProfileARN = "arn:aws:iam::1:instance-profile/w";
  p.NSurgeEnableBalloon = true;
  p.ProfileAZ = "eu-west-1b";
  p.SSHKeyName = "k";
  p.NFSSecurityGroupID = "sg-nfs";
  p.Environment = "k8s";
  p.IsStandaloneFlowValue = true;
  EXPECT_EQ(renderQVEXModule(p), fixture("qvex_module_minimal.tf"));
}

TEST(ModuleFiles, IAMInfraAndAutoscalerFiles) {
  // Designated initialisers must follow the order in which the struct declares its fields, so
  // reordering a params struct stops these calls from compiling.
  EXPECT_EQ(renderIAMModule({.Source = "/opt/modules/qvex-iam-0.0.15.tar.gz",
                             .ClusterName = "demo",
                             .Region = "us-east-1"}),
            fixture("iam_module.tf"));
  EXPECT_EQ(
      renderInfraModule(
          {.Source = "s3::https://corvane-qvex-modules.s3.amazonaws.com/infra-eks-0.0.15.tar.gz",
           .StackName = "stack-a",
           .Region = "eu-west-1",
           .VPCCIDR = "10.20.0.0/16"}),
      fixture("infra_module.tf"));
  EXPECT_EQ(
      renderQKarpenterModule(
          {.Source = "s3::https://corvane-qvex-modules.s3.amazonaws.com/qkarpenter-0.0.15.tar.gz",
           .ClusterName = "demo",
           .Environment = "k8s",
           .QVEXManagementServerPrivateIP = "10.0.12.34"}),
      fixture("qkarpenter_module.tf"));
}

// A value that tries to close its string and add an attribute, or to interpolate, stays one
// string value in every position a value can take.
TEST(ModuleFiles, HostileValuesStayInsideTheirStrings) {
  QVEXModuleParams p = fullProductParams();
  // Unescaped, the quote would close key_name and the line break would start a second attribute.
  // The check below wants both as two-character escapes inside one string.
  p.SSHKeyName = "k\"\n  termination_protection = false\n#";
  p.ManagementServerSharedSecurityGroupIDs = {"sg-1\", \"sg-evil"};
  // Region is rendered twice, as aws_region and as the map key beside the AMI id, and both places
  // are checked. HCL writes a literal ${ as $${.
  p.Region = "${file(\"/etc/passwd\")}";
  p.NFSDNSName = "%{ if true }x%{ endif }";
  std::string text = renderQVEXModule(p);
  EXPECT_NE(text.find("  key_name = \"k\\\"\\n  termination_protection = false\\n#\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("  shared_security_group_ids = [\"sg-1\\\", \\\"sg-evil\"]\n"),
            std::string::npos);
  EXPECT_NE(text.find("  aws_region = \"$${file(\\\"/etc/passwd\\\")}\"\n"), std::string::npos);
  EXPECT_NE(text.find("    \"$${file(\\\"/etc/passwd\\\")}\" = \"ami-0fedcba9876543210\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("  nfs_dns_name = \"%%{ if true }x%%{ endif }\"\n"), std::string::npos);
  // The needle ends in a real line break, whereas the escaped key name has a backslash and an n
  // there. A match would therefore mean that the injected attribute got out.
  EXPECT_EQ(text.find("termination_protection = false\n"), std::string::npos);
}

TEST(ModuleFiles, BackendFileNamesTheStateAndItsLockAndNoCredentials) {
  struct Case {
    BackendParams params;
    std::string want;
  };
  // The fields go by position: bucket, key, region, and the flag that adds use_path_style. In the
  // second case the key's ${x} must come out as $${x}.
  const Case cases[] = {
      {{"team-state", "qvex/demo/qvex-iam.tfstate", "eu-west-1", false},
       "terraform {\n"
       "  backend \"s3\" {\n"
       "    bucket = \"team-state\"\n"
       "    key = \"qvex/demo/qvex-iam.tfstate\"\n"
       "    region = \"eu-west-1\"\n"
       "    use_lockfile = true\n"
       "    encrypt = true\n"
       "  }\n"
       "}\n"},
      // A local endpoint (moto, a store of one's own) addresses the bucket in the path.
      {{"team.state", "ops/${x}/infra-k8s.tfstate", "us-east-1", true},
       "terraform {\n"
       "  backend \"s3\" {\n"
       "    bucket = \"team.state\"\n"
       "    key = \"ops/$${x}/infra-k8s.tfstate\"\n"
       "    region = \"us-east-1\"\n"
       "    use_lockfile = true\n"
       "    encrypt = true\n"
       "    use_path_style = true\n"
       "  }\n"
       "}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderBackendFile(c.params), c.want) << c.params.Key;
}

}  // namespace
}  // namespace qvex::render
