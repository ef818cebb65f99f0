// The product module's installation, shared by apply and create-standalone.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "install/cluster_access.h"

namespace qvex::install {

// Installs (or re-applies) the product module, after the kubeconfig refresh in the standalone
// flow. Its Terraform run has no deadline of its own: only an interrupt stops it.
base::Result<void> runApply(const base::Context& ctx, const ClusterAccess& cluster,
                            bool isStandaloneFlow);

}  // namespace qvex::install
