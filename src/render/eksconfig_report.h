// The eksconfig report: what the EKS integration left in the cluster.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "render/rows.h"

namespace qvex::render {

// A CNI DaemonSet of the takeover with the nodegroup requirement of its pod template.
struct CNINodegroupAffinityParams : CNIParams {
  std::string AffinityKey;
  std::string AffinityOperator;  // In or NotIn
  std::vector<std::string> AffinityValues;
};

struct EKSConfigParams {
  std::string AuthConfigMapNamespace;
  std::string AuthConfigMapName;
  // The roles are let in by EKS access entries (a cluster in the API authentication mode), not by
  // the ConfigMap above.
  bool AccessEntries = false;
  std::vector<IAMParams> IAM;  // one row per mapped N-Surge role, or one warning row
  std::vector<CNINodegroupAffinityParams> CNI;
  QKarpenterParams QKarpenter;
};

std::string renderEKSConfig(const EKSConfigParams& params);

// Writes the report to fd; "failed to apply template to stdout: %w" when that fails.
base::Result<void> printEKSConfig(const EKSConfigParams& params, int fd = 1);

}  // namespace qvex::render
