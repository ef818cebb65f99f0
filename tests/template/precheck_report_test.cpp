// Layout rules of the precheck report that are easy to get wrong.
#include "template/precheck_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "template/icons.h"

namespace qvex::tmpl {
namespace {

const std::string kOK = kOKIcon;
const std::string kWarn = kWarningIcon;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(PrecheckReport, LineShapes) {
  PreCheckParams p;
  p.OKIcon = kOK;
  p.WarningIcon = kWarn;
  p.ClusterName = "demo";
  p.ClusterStatus = {"ACTIVE", kOK};
  p.ClusterHealth = {"1", {"(C) m: a,b"}, kWarn};
  p.EndpointAccess = {"disabled", {"1.2.3.0/24"}, "WARNING: off", kWarn};
  p.ClusterSecurityGroup = {"sg-1", "", kOK, ""};
  p.DHCP = {"dopt-1", "", {}, kWarn, "WARNING: no domain"};
  p.UbuntuSnapshot = {"snap-u", "", "completed", "", 8, "", kOK, 1};
  auto text = RenderPrecheck(p);

  EXPECT_TRUE(text.starts_with("EKS\n---\nCluster:\n  " + kOK + " Name: demo\n"));
  EXPECT_TRUE(has(text, "  " + kOK + " Status: ACTIVE\n"));
  EXPECT_TRUE(has(text, "  " + kWarn + " Health issues: 1\n    - (C) m: a,b\n"));
  EXPECT_TRUE(has(text, "API Server Access:\n  " + kWarn +
                            " WARNING: off\n     Allowed CIDR:\n     - 1.2.3.0/24\n"));
  EXPECT_TRUE(has(text, "Cluster Security Group:\n  " + kOK +
                            " Name: sg-1\nAdditional Security Groups:\nAuthentication:\n"));
  EXPECT_TRUE(
      has(text, "\nCNI:\n---\n  " + kWarn + " No recognized CNI found\nNetwork\n-------\n"));
  EXPECT_TRUE(has(text, "DHCP Options:\n  " + kWarn + " WARNING: no domain\nSubnets:\n"));
  EXPECT_TRUE(has(text, "Ubuntu (latest):\n  " + kOK +
                            " Snapshot ID: snap-u\n     State: completed\n     Size: 8 GB\n"
                            "Kubernetes (latest):\n"));
  EXPECT_TRUE(has(text, "Q-Vex EBS Snapshots\n-------------------\n"));
  EXPECT_FALSE(has(text, "\n\n"));
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST(PrecheckReport, CNIRowWithWarningShowsOnlyTheWarning) {
  PreCheckParams p;
  p.CNI = {{"aws-node", "kube-system", "1/3", "WARNING: CNI daemon set not ready.", kWarn},
           {"crv-aws-node", "kube-system", "2/2", "", kOK}};
  auto text = RenderPrecheck(p);
  EXPECT_TRUE(has(text, "CNI:\n---\n  " + kWarn + " WARNING: CNI daemon set not ready.\n  " + kOK +
                            " Name: crv-aws-node\n     Namespace: kube-system\n"
                            "     Ready Pods: 2/2\nNetwork\n"));
}

// A warning-free report, compared byte for byte with the checked-in text.
TEST(PrecheckReport, WarningFreeGolden) {
  PreCheckParams p;
  p.Region = "us-east-1";
  p.ClusterName = "demo";
  p.ClusterVersion = "1.29";
  p.OKIcon = kOK;
  p.WarningIcon = kWarn;
  p.ClusterStatus = {"ACTIVE", kOK};
  p.ClusterHealth = {"NONE", {}, kOK};
  p.EndpointAccess = {"enabled", {"0.0.0.0/0"}, "", kOK};
  p.Nodegroups = {{"ng-1", "1.29.0-20240101", "ACTIVE", "arn:aws:iam::1:role/ng", "NONE", {}, kOK}};
  p.ClusterSecurityGroup = {"sg-cluster", "EKS created security group", kOK, ""};
  p.AdditionalSecurityGroups = {{"sg-extra", "", kOK, ""}};
  p.AwsAuthConfigMapParams = {"", kOK, "API_AND_CONFIG_MAP"};
  p.CNI = {{"aws-node", "kube-system", "3/3", "", kOK}};
  p.VPC = {"vpc-1", "10.0.0.0/16", kOK, ""};
  p.DHCP = {"dopt-1", "ec2.internal", {"AmazonProvidedDNS", "10.0.0.2"}, kOK, ""};
  p.PublicSubnets = {{"subnet-pub", "us-east-1a", {"igw-1"}, {}, "", kOK}};
  p.PrivateSubnets = {{"subnet-priv", "us-east-1a", {}, {"nat-1"}, "", kOK}};
  p.ControllerIAM = {"arn:role/c", "", kOK, "arn:profile/c", "", kOK};
  p.WorkerIAM = {"arn:role/w", "", kOK, "arn:profile/w", "", kOK};
  p.ManagementServerAMI = {"ami-m", kOK, "", "2024-03-05T17:42:09.123Z", 2};
  p.ControllerAMI = {"ami-c", kOK, "", "2024-03-05T17:42:09.123Z", 1};
  p.WorkerAMI = {"ami-w", kOK, "", "2024-03-05T17:42:09.123Z", 1};
  p.UbuntuSnapshot = {"snap-u", "ubuntu base", "completed", "", 8, "", kOK, 1};
  p.K8sSnapshot = {"snap-k", "k8s", "completed", "", 20, "", kOK, 1};
  std::ifstream in(std::string(QVEX_SOURCE_DIR) + "/tests/template/fixtures/precheck_ok.txt");
  std::stringstream want;
  want << in.rdbuf();
  auto text = RenderPrecheck(p);
  EXPECT_EQ(text, want.str());
  EXPECT_FALSE(has(text, kWarn));
}

// A report where every criterion warns, compared byte for byte with the checked-in text.
TEST(PrecheckReport, WarningRichGolden) {
  const std::string iamHint = " Run `qvex-setup apply-iam` and try again.";
  PreCheckParams p;
  p.Region = "eu-west-1";
  p.ClusterName = "edge";
  p.ClusterVersion = "1.30";
  p.OKIcon = kOK;
  p.WarningIcon = kWarn;
  p.ClusterStatus = {"UPDATING", kWarn};
  p.ClusterHealth = {"2", {"(A) first: i-1,i-2", "(B) second: "}, kWarn};
  p.EndpointAccess = {"disabled", {"1.2.3.0/24"}, "WARNING: API off.", kWarn};
  p.ClusterSecurityGroup = {"", "", kWarn, "WARNING: Cluster security group not found."};
  p.AwsAuthConfigMapParams = {"WARNING: mode.", kWarn, "API"};
  p.VPC = {"", "", kWarn, "WARNING: Failed to determine VPC status."};
  p.DHCP = {"dopt-1", "", {}, kWarn, "WARNING: no servers."};
  p.PrivateSubnets = {{"subnet-priv", "", {}, {}, "WARNING: No NAT gateway found.", kWarn}};
  p.ControllerIAM = {"NOT FOUND", "WARNING: role c." + iamHint, kWarn,
                     "NOT FOUND", "WARNING: profile c.",        kWarn};
  p.WorkerIAM = {"arn:role/w", "", kOK, "NOT FOUND", "WARNING: profile w.", kWarn};
  p.ManagementServerAMI = {"", kWarn, "WARNING: Q-Vex management server AMI not found.", "", 0};
  p.ControllerAMI = {"", kWarn, "WARNING: Q-Vex controller AMI not found.", "", 0};
  p.WorkerAMI = {"", kWarn, "WARNING: Q-Vex worker AMI not found.", "", 0};
  p.UbuntuSnapshot = {"", "", "", "", 0, "WARNING: Ubuntu snapshot not found.", kWarn, 0};
  p.K8sSnapshot = {"", "", "", "", 0, "WARNING: Kubernetes snapshot not found.", kWarn, 0};
  std::ifstream in(std::string(QVEX_SOURCE_DIR) + "/tests/template/fixtures/precheck_warnings.txt");
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(RenderPrecheck(p), want.str());
}

}  // namespace
}  // namespace qvex::tmpl
