// The post-install report: the management server's units and containers, the cluster's CNI and
// autoscaler.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "render/rows.h"

namespace qvex::render {

// One remote command's result: its captured standard output, or why there is none.
struct ServiceStatusParams {
  std::string Output;
  std::string Warning;  // set when the command could not be run or failed
  std::string Cut;      // set when the output was cut: shown as a warning after what was kept
};

struct PostInstallParams {
  ServiceStatusParams UnitsStatus;
  ServiceStatusParams ContainersStatus;
  std::vector<CNIParams> CNI;
  QKarpenterParams QKarpenter;
};

std::string renderPostInstall(const PostInstallParams& params);

// Writes the report to fd; "failed to apply template to stdout: %w" when that fails.
base::Result<void> printPostInstall(const PostInstallParams& params, int fd = 1);

}  // namespace qvex::render
