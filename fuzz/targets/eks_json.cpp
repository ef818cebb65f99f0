// EKS answers (JSON).
#include <cstdint>
#include <nlohmann/json.hpp>

#include "aws/eks_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return 0;
  (void)qvex::aws::ParseDescribeCluster(body);
  (void)qvex::aws::ParseListNodegroups(body);
  (void)qvex::aws::ParseDescribeNodegroup(body);
  return 0;
}
