// The autoscaler's row shared by two reports.
#include "render/qkarpenter_row.h"

namespace qvex::render {

// Writes the autoscaler's row: a set Warning replaces it entirely, while a ready-pods warning is
// added as a last detail, with the row's icon put into its text.
void writeQKarpenterRow(LineWriter& w, const QKarpenterParams& q) {
  constexpr int kDetail = 4;
  if (!q.Warning.empty()) {
    w.Item(q.Icon, q.Warning);
    return;
  }
  w.Item(q.Icon, "Version: " + q.Version);
  w.Detail("Namespace: " + q.Namespace, kDetail);
  w.Detail("Ready Pods: " + q.ReadyPods, kDetail);
  if (!q.ReadyPodsWarning.empty()) w.Detail(q.Icon + " " + q.ReadyPodsWarning, kDetail);
}

}  // namespace qvex::render
