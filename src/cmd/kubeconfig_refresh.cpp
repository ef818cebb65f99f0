// Renewal of the EKS token in the kubeconfig of a standalone stack.
#include "cmd/kubeconfig_refresh.h"

#include <string>

namespace qvex::cmd {

base::Error notAvailableYet(std::string_view what) {
  return base::Error(std::string(what) + " is not available in this build of qvex-setup yet");
}

base::Result<void> runUpdateKubeconfig(const base::Context&) {
  return notAvailableYet("refreshing the kubeconfig of a standalone stack");
}

}  // namespace qvex::cmd
