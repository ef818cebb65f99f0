// The post-install report.
#include "render/postinstall_report.h"

#include "base/io.h"
#include "base/strings.h"
#include "render/icons.h"
#include "render/lines.h"
#include "render/qkarpenter_row.h"

namespace qvex::render {

namespace {

constexpr int kDetail = 4;

// A remote command's section: its output as captured, then a line break. The output comes from
// the server: its control characters are shown, not obeyed (it must not clear the screen or
// forge report lines). A failed command has no output; its warning, one line, says why the
// section is empty. An output that was cut is followed by a warning that says so.
void service(LineWriter& w, std::string_view heading, const ServiceStatusParams& s) {
  w.Heading(heading);
  if (!s.Warning.empty()) w.Item(kWarningIcon, s.Warning);
  w.Line(base::VisibleControls(s.Output));
  if (!s.Cut.empty()) w.Item(kWarningIcon, s.Cut);
}

void cni(LineWriter& w, const PostInstallParams& p) {
  w.Heading("CNI");
  if (p.CNI.empty()) w.Item(kWarningIcon, "No recognized CNI found");
  for (const CNIParams& row : p.CNI) {
    if (!row.Warning.empty()) {
      // Kept text, see docs/kept-texts.md.
      w.Line("\t" + row.Icon + " " + row.Warning);
      continue;
    }
    w.Item(row.Icon, "Name: " + row.Name);
    if (!row.Namespace.empty()) w.Detail("Namespace: " + row.Namespace, kDetail);
    if (!row.ReadyPods.empty()) w.Detail("Ready Pods: " + row.ReadyPods, kDetail);
  }
}

void qkarpenter(LineWriter& w, const QKarpenterParams& q) {
  w.Line("");
  w.Heading("qKarpenter");
  writeQKarpenterRow(w, q);
}

}  // namespace

std::string renderPostInstall(const PostInstallParams& params) {
  LineWriter w;
  service(w, "System Units", params.UnitsStatus);
  service(w, "System Containers", params.ContainersStatus);
  cni(w, params);
  qkarpenter(w, params.QKarpenter);
  return w.str();
}

base::Result<void> printPostInstall(const PostInstallParams& params, int fd) {
  auto written = base::writeAll(fd, renderPostInstall(params));
  if (!written) return base::wrap("failed to apply template to stdout", written.error());
  return {};
}

}  // namespace qvex::render
