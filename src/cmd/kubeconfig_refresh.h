// Renewal of the EKS token in the kubeconfig of a standalone stack.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace qvex::cmd {

base::Result<void> runUpdateKubeconfig(const base::Context& ctx);

// The error of a step whose implementation has not landed in this build.
base::Error notAvailableYet(std::string_view what);

}  // namespace qvex::cmd
