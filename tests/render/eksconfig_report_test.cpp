// The eksconfig report, byte for byte: headings, items, the four-blank details and the affinity
// lines that line up under the dash.
#include "render/eksconfig_report.h"

#include <gtest/gtest.h>

#include "render/icons.h"
#include "render/icons_util.h"

namespace qvex::render {
namespace {

using testing::OK;
using testing::WARN;

CNINodegroupAffinityParams cniRow(std::string name, std::string op, std::vector<std::string> values,
                                  std::string ready) {
  CNINodegroupAffinityParams row;
  row.Name = std::move(name);
  row.Namespace = "kube-system";
  row.ReadyPods = std::move(ready);
  row.Icon = OK;
  row.AffinityKey = "eks.amazonaws.com/nodegroup";
  row.AffinityOperator = std::move(op);
  row.AffinityValues = std::move(values);
  return row;
}

TEST(EKSConfigReport, FirstRunOnACluster) {
  EKSConfigParams p;
  p.AuthConfigMapNamespace = "kube-system";
  p.AuthConfigMapName = "aws-auth";
  p.IAM = {{.RoleARN = "arn:aws:iam::1:role/demo-qvex-controller", .RoleIcon = OK},
           {.RoleARN = "arn:aws:iam::1:role/demo-qvex-worker", .RoleIcon = OK}};
  p.CNI = {cniRow("aws-node", "NotIn", {"q-compute"}, "3/3"),
           cniRow("crv-aws-node", "In", {"q-compute", "q-other"}, "0/0")};
  p.QKarpenter = {.Version = "0.0.15", .Namespace = "crvkarpenter", .ReadyPods = "1/1", .Icon = OK};
  EXPECT_EQ(renderEKSConfig(p),
            "Q-Vex IAM Roles\n"
            "---------------\n"
            "IAM ConfigMap: kube-system/aws-auth\n"
            "  " +
                OK +
                " arn:aws:iam::1:role/demo-qvex-controller\n"
                "  " +
                OK +
                " arn:aws:iam::1:role/demo-qvex-worker\n"
                "CNI Nodegroup Affinity\n"
                "----------------------\n"
                "  " +
                OK +
                " Name: aws-node\n"
                "    Namespace: kube-system\n"
                "    Ready Pods: 3/3\n"
                "    Q-Vex node affinity:\n"
                "    - Key: eks.amazonaws.com/nodegroup\n"
                "      Operator: NotIn\n"
                "      Values: q-compute\n"
                "  " +
                OK +
                " Name: crv-aws-node\n"
                "    Namespace: kube-system\n"
                "    Ready Pods: 0/0\n"
                "    Q-Vex node affinity:\n"
                "    - Key: eks.amazonaws.com/nodegroup\n"
                "      Operator: In\n"
                "      Values: q-computeq-other\n"
                "qKarpenter\n"
                "----------\n"
                "  " +
                OK +
                " Version: 0.0.15\n"
                "    Namespace: crvkarpenter\n"
                "    Ready Pods: 1/1\n");
}

TEST(EKSConfigReport, WarningsReplaceTheirRows) {
  EKSConfigParams p;
  p.AuthConfigMapNamespace = "kube-system";
  p.AuthConfigMapName = "aws-auth";
  p.IAM = {{.RoleWarning = "No Q-Vex IAM roles found in the aws-auth ConfigMap", .RoleIcon = WARN}};
  CNINodegroupAffinityParams notReady = cniRow("aws-node", "NotIn", {"q-compute"}, "");
  notReady.Warning = "WARNING: CNI daemon set not ready.";
  notReady.Icon = WARN;
  p.CNI = {notReady};
  p.QKarpenter = {.Version = "unknown",
                  .Namespace = "crvkarpenter",
                  .ReadyPods = "0/0",
                  .ReadyPodsWarning = "pods pending",
                  .Icon = OK};
  EXPECT_EQ(renderEKSConfig(p),
            "Q-Vex IAM Roles\n"
            "---------------\n"
            "IAM ConfigMap: kube-system/aws-auth\n"
            "  " +
                WARN +
                " No Q-Vex IAM roles found in the aws-auth ConfigMap\n"
                "CNI Nodegroup Affinity\n"
                "----------------------\n"
                "  " +
                WARN +
                " WARNING: CNI daemon set not ready.\n"
                "qKarpenter\n"
                "----------\n"
                "  " +
                OK +
                " Version: unknown\n"
                "    Namespace: crvkarpenter\n"
                "    Ready Pods: 0/0\n"
                "    " +
                OK + " pods pending\n");

  p.QKarpenter.Warning = "WARNING: qKarpenter not found.";
  p.QKarpenter.Icon = WARN;
  std::string out = renderEKSConfig(p);
  EXPECT_TRUE(
      out.ends_with("qKarpenter\n----------\n  " + WARN + " WARNING: qKarpenter not found.\n"))
      << out;
}

// On a cluster in the API mode the roles are let in by access entries; aws-auth is not named.
TEST(EKSConfigReport, RolesMappedByAccessEntries) {
  EKSConfigParams p;
  p.AuthConfigMapNamespace = "kube-system";
  p.AuthConfigMapName = "aws-auth";
  p.AccessEntries = true;
  p.IAM = {{.RoleARN = "arn:aws:iam::1:role/demo-qvex-controller", .RoleIcon = OK},
           {.RoleARN = "arn:aws:iam::1:role/demo-qvex-worker", .RoleIcon = OK}};
  p.QKarpenter = {.Version = "0.0.15", .Namespace = "crvkarpenter", .ReadyPods = "1/1", .Icon = OK};
  std::string out = renderEKSConfig(p);
  EXPECT_TRUE(out.starts_with(
      "Q-Vex IAM Roles\n"
      "---------------\n"
      "IAM Access Entries: authentication mode API\n"
      "  " +
      OK +
      " arn:aws:iam::1:role/demo-qvex-controller (access entry: AmazonEKSClusterAdminPolicy, "
      "cluster)\n"
      "  " +
      OK +
      " arn:aws:iam::1:role/demo-qvex-worker (access entry: AmazonEKSClusterAdminPolicy, "
      "cluster)\n"
      "CNI Nodegroup Affinity\n"))
      << out;

  p.IAM = {{.RoleWarning = "No Q-Vex IAM roles found for EKS access entries", .RoleIcon = WARN}};
  out = renderEKSConfig(p);
  EXPECT_TRUE(
      out.starts_with("Q-Vex IAM Roles\n---------------\nIAM Access Entries: "
                      "authentication mode API\n  " +
                      WARN + " No Q-Vex IAM roles found for EKS access entries\n"))
      << out;
}

}  // namespace
}  // namespace qvex::render
