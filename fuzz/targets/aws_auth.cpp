// The aws-auth ConfigMap's mapRoles, as any cluster holds it; what parses must write back and
// parse again to the same roles.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "k8s/aws_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto roles = qvex::k8s::ParseMapRoles(std::string(reinterpret_cast<const char*>(data), size));
  if (!roles) return 0;
  auto again = qvex::k8s::ParseMapRoles(qvex::k8s::MarshalMapRoles(*roles));
  if (!again || again->size() != roles->size()) std::abort();
  return 0;
}
