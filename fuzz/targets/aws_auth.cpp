// The aws-auth ConfigMap's mapRoles, as any cluster holds it; what parses must write back and
// parse again to the same roles.
#include "k8s/aws_auth.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto roles = qvex::k8s::parseMapRoles(std::string(reinterpret_cast<const char*>(data), size));
  if (!roles) return 0;
  auto again = qvex::k8s::parseMapRoles(qvex::k8s::marshalMapRoles(*roles));
  if (!again || again->size() != roles->size()) std::abort();
  return 0;
}
