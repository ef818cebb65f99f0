// The N-Surge IAM installation that apply-iam and create-standalone share.
#pragma once

#include <chrono>
#include <string>

#include "aws/eks_types.h"
#include "aws/qvex_resources.h"
#include "base/context.h"
#include "base/error.h"
#include "install/cluster_access.h"
#include "install/module_files.h"

namespace qvex::install {

// Makes sure the cluster's controller and worker roles and instance profiles exist, in up to five
// trials: each looks them up and, while they are incomplete, installs the IAM module. The lookups
// of every trial run even when everything exists; lookup and install failures count only in the
// fifth trial, except an install whose state the store did not take, whose lock another run
// holds or whose plan the guard refused, which ends the trials at once; only the fifth trial's
// install output is shown. Returns
// what the last lookup found, or the context's error when the run was cancelled between trials.
base::Result<aws::NSurgeIAM> applyNSurgeIAM(const base::Context& ctx, const ClusterAccess& cluster,
                                            const ModuleFiles& files,
                                            std::chrono::nanoseconds applyTimeout,
                                            const aws::Cluster& eks);

// Writes the IAM module file when it is due (never over an existing one without
// --override-existing-params), then runs init and apply with their output captured, both under
// one deadline (--apply-timeout). Returns the captured output, init's first.
base::Result<std::string> installNSurgeIAM(const base::Context& ctx, const aws::Client& session,
                                           const terraform::Client& terraform,
                                           const ModuleFiles& files,
                                           std::chrono::nanoseconds applyTimeout,
                                           const aws::Cluster& eks);

}  // namespace qvex::install
