// What a credential_process prints.
#include <cstdint>
#include <string_view>

#include "aws/credential_sources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qvex::aws::ParseProcessCredentials(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
