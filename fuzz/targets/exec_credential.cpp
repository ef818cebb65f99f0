// What a kubeconfig's exec credential plugin prints.
#include <cstdint>
#include <string_view>

#include "k8s/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  (void)qvex::k8s::ParseExecCredential(out, "client.authentication.k8s.io/v1");
  (void)qvex::k8s::ParseExecCredential(out, "client.authentication.k8s.io/v1beta1");
  return 0;
}
