// Report rows shared by several reports: an N-Surge IAM role, a CNI DaemonSet and the qKarpenter
// autoscaler.
#pragma once

#include <string>

namespace qvex::render {

// A controller or worker role with its instance profile; shared with the eksconfig report.
struct IAMParams {
  std::string RoleARN;
  std::string RoleWarning;
  std::string RoleIcon;
  std::string InstanceProfileARN;
  std::string InstanceProfileWarning;
  std::string InstanceProfileIcon;
};

// One CNI DaemonSet in the precheck, eksconfig and post-install reports.
struct CNIParams {
  std::string Name;
  std::string Namespace;
  std::string ReadyPods;  // "<numberReady>/<desiredNumberScheduled>"
  std::string Warning;    // empty, or "WARNING: CNI daemon set not ready."
  std::string Icon;
};

// The qKarpenter autoscaler in the eksconfig and post-install reports.
struct QKarpenterParams {
  std::string Version;  // the module's qkarpenter_version output, or "unknown"
  std::string Namespace;
  std::string ReadyPods;         // "<readyReplicas>/<availableReplicas>"
  std::string ReadyPodsWarning;  // printed as an extra line when set
  std::string Icon;
  std::string Warning;  // printed instead of the whole row when set
};

}  // namespace qvex::render
