// `terraform output -json`, and the values as the listings print them.
#include <cstdint>
#include <string_view>

#include "terraform/outputs.h"
#include "terraform/terraform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto outputs =
      qvex::terraform::formatOutputs(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!outputs) return 0;
  for (const auto& [name, output] : *outputs) (void)qvex::terraform::formatValue(output.Value);
  return 0;
}
