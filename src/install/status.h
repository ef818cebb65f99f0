// A read-only look at one cluster's installation: its modules, their states, outputs and
// archives, and what changed outside Terraform or waits for an apply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "install/cluster_access.h"
#include "install/cluster_dirs.h"
#include "install/installation.h"
#include "render/status_report.h"
#include "terraform/drift.h"
#include "terraform/terraform.h"

namespace qvex::install {

// What the status reads with: the cluster's directories, the runner, the build's version, where
// plans are saved, and whether the drift plans run.
struct StatusSources {
  const ClusterPaths& paths;
  const terraform::Client& terraform;
  const std::string& version;
  const std::string& runsDir;
  bool drift = true;
};

// The archive file name a module file's source names: the last part of its `source` string;
// empty when the file names none.
std::string moduleFileArchive(std::string_view mainTF);

// Reads every module of the installation (the infra-eks one only in the standalone flow) and
// fills the report's record, its exit status included; writes nothing anywhere. A module that
// cannot be read carries its problem and the others are still read.
render::StatusParams readInstallationStatus(const base::Context& ctx, const StatusSources& sources,
                                            const InstallationIdentity& identity, bool standalone);

// Reads back what eksconfig left in the cluster, changing nothing: the N-Surge roles' aws-auth
// mappings (access entries on an API cluster), the Corvane CNI and CSI DaemonSets and their
// nodegroup split, the autoscaler's readiness. The reads run at once. Without a Kubernetes client
// (kubeFailure says why) the wiring is reported as not readable.
render::WiringStatus readClusterWiring(const base::Context& ctx, const ClusterAccess& cluster,
                                       const std::string& kubeFailure);

// The exit status that sums up a status: 4 nothing installed (no module's state holds a
// resource), 3 a module that could not be read or wiring missing, 2 drift or pending changes, 0 as
// installed.
int statusExitCode(const render::StatusParams& status);

}  // namespace qvex::install
