// The address of the shared Terraform state store.
#include "aws/state_store_url.h"

#include <fmt/format.h>

#include "aws/s3.h"
#include "base/strings.h"

namespace qvex::aws {

namespace {

constexpr std::string_view kScheme = "s3://";

// The reason a prefix cannot be used, or empty when it can.
std::string_view prefixProblem(std::string_view prefix) {
  for (char c : prefix) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "the prefix must not hold control characters";
    }
  }
  if (!IsASCII(prefix)) return kNonASCIIKeyProblem;
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = prefix.find('/', pos);
    std::string_view segment = prefix.substr(pos, slash - pos);
    if (segment.empty()) return "the prefix must not hold empty segments (\"//\")";
    if (segment == ".") return "the prefix must not hold \".\" segments";
    if (segment == "..") return "the prefix must not hold \"..\" segments";
    if (slash == std::string_view::npos) return {};
    pos = slash + 1;
  }
}

}  // namespace

bool IsASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

base::Result<StateStore> ParseStateStore(std::string_view url) {
  auto invalid = [&](std::string_view why) {
    return base::Error(fmt::format("invalid state store {}: {}", base::quote(url), why));
  };
  if (!url.starts_with(kScheme)) return invalid("the address must start with s3://");
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view bucket = rest.substr(0, slash);
  if (bucket.empty()) return invalid("no bucket name");
  if (auto ok = CheckBucketName(bucket); !ok) return invalid(ok.error().message());

  StateStore store{std::string(bucket), std::string(kDefaultStateStorePrefix)};
  if (slash == std::string_view::npos) return store;
  std::string_view prefix = rest.substr(slash + 1);
  if (prefix.empty()) return store;  // "s3://bucket/"
  prefix.remove_suffix(prefix.ends_with('/') ? 1 : 0);
  if (std::string_view why = prefixProblem(prefix); !why.empty()) return invalid(why);
  store.Prefix = std::string(prefix);
  return store;
}

std::string StateStoreURL(const StateStore& store) {
  return std::string(kScheme) + store.Bucket + "/" + store.Prefix;
}

}  // namespace qvex::aws
