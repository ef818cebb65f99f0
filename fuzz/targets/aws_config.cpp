// The AWS shared config and credentials files.
#include <cstdint>
#include <string_view>

#include "aws/shared_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ini = qvex::aws::ParseIni(text);
  if (!ini) return 0;
  // The same text as config file and as credentials file.
  (void)qvex::aws::BuildSharedConfig(*ini, *ini);
  // What the program writes for Terraform (a merge of several files) must always parse again.
  if (!qvex::aws::ParseIni(qvex::aws::FormatIni(*ini))) __builtin_trap();
  return 0;
}
