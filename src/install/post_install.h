// The post-install readiness checks.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "install/cluster_access.h"
#include "render/postinstall_report.h"
#include "ssh/client.h"

namespace qvex::install {

// How post-install logs in to the management server: --ssh-username, --ssh-private-key-file and
// the operator's known-hosts file, which the server's key must match.
struct PostInstallSSH {
  const std::string& username;
  const std::string& privateKeyFile;
  std::string knownHostsFile;
};

// Reads the management server's address from the product module, runs the two status commands
// on it over SSH (the connection closed on every way out), reads the CNI DaemonSets and the
// autoscaler, and prints the report. The standalone flow first refreshes the kubeconfig and
// rebuilds the Kubernetes client. A failed remote command only empties its section.
base::Result<void> runPostInstall(const base::Context& ctx, const ClusterAccess& cluster,
                                  const PostInstallSSH& login, bool isStandaloneFlow);

// One remote command's section: its output, or, when the command failed, the warning. A failed
// command only changes what the section shows, so this cannot fail.
render::ServiceStatusParams systemStatusParams(const base::Result<ssh::CommandOutput>& output);

}  // namespace qvex::install
