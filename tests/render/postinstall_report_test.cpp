// The post-install report, byte for byte: the captured texts as they are, the tab-led warning
// rows, the empty line before "qKarpenter".
#include "render/postinstall_report.h"

#include <gtest/gtest.h>

#include "render/icons.h"
#include "render/icons_util.h"

namespace qvex::render {
namespace {

using testing::OK;
using testing::WARN;

TEST(PostInstallReport, EverySection) {
  PostInstallParams p;
  p.UnitsStatus.Output = "UNIT LOAD ACTIVE\nqcomputed.service loaded active\n";
  p.ContainersStatus.Output = "CONTAINER ID   IMAGE\n";
  // Three shapes of CNI row: one with all details, one whose warning replaces name, namespace and
  // pod count, and one with empty details, whose lines are left out instead of printed blank.
  p.CNI = {{.Name = "aws-node", .Namespace = "kube-system", .ReadyPods = "3/3", .Icon = OK},
           {.Name = "crv-aws-node",
            .Namespace = "kube-system",
            .ReadyPods = "0/2",
            .Warning = "WARNING: CNI daemon set not ready.",
            .Icon = WARN},
           {.Name = "bare", .Icon = OK}};
  p.QKarpenter = {.Version = "0.0.15", .Namespace = "crvkarpenter", .ReadyPods = "1/1", .Icon = OK};
  // An OK row starts with two blanks and its details with four. The captured outputs bring their
  // own final line break, so the report adds just the empty line between sections.
  EXPECT_EQ(renderPostInstall(p),
            "System Units\n"
            "------------\n"
            "UNIT LOAD ACTIVE\nqcomputed.service loaded active\n"
            "\n"
            "System Containers\n"
            "-----------------\n"
            "CONTAINER ID   IMAGE\n"
            "\n"
            "CNI\n"
            "---\n"
            "  " +
                OK +
                " Name: aws-node\n"
                "    Namespace: kube-system\n"
                "    Ready Pods: 3/3\n"
                "\t" +
                WARN +
                " WARNING: CNI daemon set not ready.\n"
                "  " +
                OK +
                " Name: bare\n"
                "\n"
                "qKarpenter\n"
                "----------\n"
                "  " +
                OK +
                " Version: 0.0.15\n"
                "    Namespace: crvkarpenter\n"
                "    Ready Pods: 1/1\n");
}

TEST(PostInstallReport, FailedCommandsAndNoCNI) {
  // UnitsStatus stays untouched: with neither output nor warning the section is its heading, the
  // rule and the empty line.
  PostInstallParams p;
  // A warning stands where the captured output would, behind two blanks and the warning icon. Its
  // text is printed as given.
  p.ContainersStatus.Warning = "failed to list system units: sudo: a password is required";
  // Version, namespace and pods are empty here, and the warning becomes the single row of the
  // section. The empty CNI list gets a line of its own, "No recognized CNI found".
  p.QKarpenter = {.Icon = WARN, .Warning = "WARNING: qKarpenter not found."};
  EXPECT_EQ(renderPostInstall(p),
            "System Units\n"
            "------------\n"
            "\n"
            "System Containers\n"
            "-----------------\n"
            "  " +
                WARN +
                " failed to list system units: sudo: a password is required\n"
                "\n"
                "CNI\n"
                "---\n"
                "  " +
                WARN +
                " No recognized CNI found\n"
                "\n"
                "qKarpenter\n"
                "----------\n"
                "  " +
                WARN + " WARNING: qKarpenter not found.\n");
}

}  // namespace
}  // namespace qvex::render
