// What a state store brings in from outside: its address (a command line, QVEX_STATE_STORE or a
// cluster directory's record) and Terraform's report of a held lock. An address that parses must
// write back and parse again to itself, with a prefix that cannot reach beside the store.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aws/state_store_url.h"
#include "terraform/terraform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)qvex::terraform::ParseLockInfo(input);
  auto store = qvex::aws::ParseStateStore(input);
  if (!store) return 0;
  const std::string& prefix = store->Prefix;
  if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/' ||
      prefix.find("//") != std::string::npos ||
      ("/" + prefix + "/").find("/../") != std::string::npos) {
    std::abort();
  }
  auto again = qvex::aws::ParseStateStore(qvex::aws::StateStoreURL(*store));
  if (!again || !(*again == *store)) std::abort();
  return 0;
}
