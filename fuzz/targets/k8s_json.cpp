// Kubernetes API answers: error Status bodies, and the DaemonSet objects that the CNI takeover
// reshapes (whatever shape the server or another controller gave them).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "k8s/api_errors.h"
#include "k8s/cni.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  (void)qvex::k8s::statusErrorFromResponse(409, body, {"update", "daemonsets.apps", "aws-node"});
  auto object = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded() || !object.is_object()) return 0;
  (void)qvex::k8s::configureCNINodegroupAffinity(object, "NotIn");
  auto crv = qvex::k8s::crvCNIFromAWSCNI(object, "registry/cni:1", "registry/cni-init:1");
  qvex::k8s::updateCNICustomNetworkConfig(crv, true);
  return 0;
}
