// The report rows that several reports show.
#include "install/report_rows.h"

#include <fmt/format.h>

#include "k8s/qkarpenter.h"
#include "render/icons.h"
#include "terraform/outputs.h"

namespace qvex::install {

render::CNIParams cniParams(const k8s::Object& cni) {
  render::CNIParams row;
  row.Name = k8s::ObjectName(cni);
  row.Namespace = k8s::ObjectNamespace(cni);
  long long ready = k8s::StatusCount(cni, "numberReady");
  long long desired = k8s::StatusCount(cni, "desiredNumberScheduled");
  row.ReadyPods = fmt::format("{}/{}", ready, desired);
  if (ready == desired) {
    row.Icon = render::kOKIcon;
  } else {
    row.Icon = render::kWarningIcon;
    row.Warning = "WARNING: CNI daemon set not ready.";
  }
  return row;
}

base::Result<render::QKarpenterParams> qkarpenterParams(
    const base::Context& ctx, const terraform::Client& terraform,
    const std::string& qkarpenterModuleConfigDir, const k8s::Object& qkarpenter) {
  render::QKarpenterParams row;
  row.Namespace = k8s::ObjectNamespace(qkarpenter);
  row.ReadyPods = fmt::format("{}/{}", k8s::StatusCount(qkarpenter, "readyReplicas"),
                              k8s::StatusCount(qkarpenter, "availableReplicas"));
  row.Icon = render::kOKIcon;
  auto outputs = terraform::moduleOutputs(ctx, terraform, qkarpenterModuleConfigDir);
  if (!outputs) return outputs.error();
  auto it = outputs->find("qkarpenter_version");
  if (it != outputs->end() && it->second.Value.is_string()) {
    row.Version = it->second.Value.get<std::string>();
  } else if (it != outputs->end()) {
    // The module declares a string; anything else is shown as it is rather than hidden.
    row.Version = it->second.Value.dump();
  } else {
    row.Version = "unknown";
  }
  return row;
}

}  // namespace qvex::install
