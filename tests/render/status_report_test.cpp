// The cluster wiring of the status report: which missing piece makes it degraded, and how the
// section reads.
#include "render/status_report.h"

#include <gtest/gtest.h>

#include <functional>

#include "install/status.h"
#include "render/icons_util.h"

namespace qvex::render {
namespace {

using testing::OK;
using testing::WARN;

// Starts from a complete WiringStatus, breaks one piece at a time and checks that wiringDegraded
// and the exit code both react, then compares the printed wiring section as exact text.
// completeWiring is the shared baseline, built anew for each use so that one break never carries
// over into the next. A module with a pending update keeps the exit code at 2 before the break, so
// the 3 afterwards shows that wiring outranks drift.
WiringDaemonSet wiringDaemonSet(std::string name) {
  return {.Name = std::move(name),
          .Namespace = "kube-system",
          .Present = true,
          .Split = {"eks.amazonaws.com/nodegroup In q-compute"},
          .ReadyPods = "2/2"};
}

// Everything eksconfig leaves in place.
WiringStatus completeWiring() {
  WiringStatus w;
  w.Read = true;
  w.AuthenticationMode = "CONFIG_MAP";
  w.Roles = {{"arn:aws:iam::1:role/demo-qvex-controller", true},
             {"arn:aws:iam::1:role/demo-qvex-worker", true}};
  w.CNI = wiringDaemonSet("crv-aws-node");
  w.CSI = wiringDaemonSet("crv-ebs-csi-node");
  w.AutoscalerPresent = true;
  w.AutoscalerReady = true;
  w.AutoscalerReadyPods = "1/1";
  return w;
}

TEST(StatusWiring, EachMissingPieceIsDegradedAndWinsOverDrift) {
  // Without this check the cases below would prove little: a baseline that was already degraded
  // would satisfy them whatever they broke.
  EXPECT_FALSE(wiringDegraded(completeWiring()));
  // Each entry changes one field and leaves the rest complete. "a failed read" keeps Read true and
  // only sets Problem, so either of the two is enough by itself.
  const std::vector<std::pair<const char*, std::function<void(WiringStatus&)>>> cases = {
      {"not readable", [](WiringStatus& w) { w.Read = false; }},
      {"a failed read", [](WiringStatus& w) { w.Problem = "failed to read"; }},
      {"no roles", [](WiringStatus& w) { w.Roles.clear(); }},
      {"a role unmapped", [](WiringStatus& w) { w.Roles[1].Mapped = false; }},
      {"no CNI", [](WiringStatus& w) { w.CNI.Present = false; }},
      {"a CNI without split", [](WiringStatus& w) { w.CNI.Split.clear(); }},
      {"no CSI", [](WiringStatus& w) { w.CSI.Present = false; }},
      {"a CSI without split", [](WiringStatus& w) { w.CSI.Split.clear(); }},
      {"no autoscaler", [](WiringStatus& w) { w.AutoscalerPresent = false; }},
      {"autoscaler not ready", [](WiringStatus& w) { w.AutoscalerReady = false; }},
  };
  for (const auto& [name, breakIt] : cases) {
    StatusParams p;
    p.Modules = {{.Name = "product",
                  .Present = true,
                  .Resources = 3,
                  .DriftChecked = true,
                  .Pending = {{"aws_instance.server", "update"}}}};
    p.Wiring = completeWiring();
    EXPECT_EQ(install::statusExitCode(p), 2) << name;
    breakIt(p.Wiring);
    EXPECT_TRUE(wiringDegraded(p.Wiring)) << name;
    EXPECT_EQ(install::statusExitCode(p), 3) << name;
  }
}

TEST(StatusWiring, Section) {
  StatusParams p;
  p.Wiring = completeWiring();
  p.Wiring.Roles[1].Mapped = false;
  p.Wiring.CSI.Present = false;
  p.Wiring.AutoscalerReady = false;
  p.Wiring.AutoscalerReadyPods = "0/1";
  const std::string text = renderStatus(p);
  // Takes everything from the heading to the end, so the comparison also requires this section to
  // be the last. If the heading is missing, substr throws and the test fails.
  const std::string section = text.substr(text.find("Cluster wiring\n"));
  // An item as the report writes it: two blanks, the icon, a blank, the text.
  auto item = [](const std::string& icon, const std::string& text) {
    return "  " + icon + " " + text + "\n";
  };
  // The missing CSI shows neither pods nor affinity although its Split is still set, while the
  // autoscaler, present but not ready, shows its 0/1 count.
  EXPECT_EQ(section,
            "Cluster wiring\n"
            "--------------\n"
            "Authentication mode: CONFIG_MAP\n" +
                item(OK, "arn:aws:iam::1:role/demo-qvex-controller: aws-auth mapping") +
                item(WARN, "arn:aws:iam::1:role/demo-qvex-worker: aws-auth mapping missing") +
                item(OK, "CNI kube-system/crv-aws-node: 2/2 pods ready") +
                "     Q-Vex node affinity: eks.amazonaws.com/nodegroup In q-compute\n" +
                item(WARN, "CSI kube-system/crv-ebs-csi-node: missing") +
                item(WARN, "Autoscaler qkarpenter-crv: not ready (0/1 pods ready)"));

  // Replaces the whole wiring, and one line with the problem is then expected in place of the
  // mode, roles and daemon sets.
  p.Wiring = {.Read = false, .Problem = "failed to initialize kube client: no file"};
  const std::string unreadable = renderStatus(p);
  EXPECT_EQ(unreadable.substr(unreadable.find("Cluster wiring\n")),
            "Cluster wiring\n--------------\n" +
                item(WARN, "not readable: failed to initialize kube client: no file"));
}

}  // namespace
}  // namespace qvex::render
