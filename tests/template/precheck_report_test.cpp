// Layout rules of the precheck report that are easy to get wrong.
#include "template/precheck_report.h"

#include <gtest/gtest.h>

#include <string>

#include "template/version.h"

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
  EXPECT_TRUE(has(text, "\nCNI:\n---\n  " + kWarn + " No recognized CNI found\nNetwork\n-------\n"));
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

}  // namespace
}  // namespace qvex::tmpl
