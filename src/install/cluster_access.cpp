// The Kubernetes client as the steps take it.
#include "install/cluster_access.h"

#include "base/io.h"

namespace qvex::install {

base::Result<const k8s::Client*> kubeClient(const k8s::Client* kube) {
  if (kube == nullptr) return base::Error("the Kubernetes client has not been initialized");
  if (kube->target) {
    if (kube->target->refusal) return *kube->target->refusal;
    if (!kube->target->warning.empty()) {
      std::call_once(kube->target->warned,
                     [&] { base::print("WARNING: " + kube->target->warning + "\n"); });
    }
  }
  return kube;
}

}  // namespace qvex::install
