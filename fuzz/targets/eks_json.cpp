// EKS answers (JSON).
#include <cstdint>
#include <nlohmann/json.hpp>

#include "aws/eks_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return 0;
  (void)qvex::aws::parseDescribeCluster(body);
  (void)qvex::aws::parseListNodegroups(body);
  (void)qvex::aws::parseDescribeNodegroup(body);
  return 0;
}
