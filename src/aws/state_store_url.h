// The address of the shared Terraform state store: s3://BUCKET[/PREFIX].
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qvex::aws {

// Where the store's objects live: every key starts with Prefix + "/".
struct StateStore {
  std::string Bucket;
  std::string Prefix;  // no leading or trailing slash

  bool operator==(const StateStore&) const = default;
};

// The prefix of a store address that names only the bucket.
inline constexpr std::string_view kDefaultStateStorePrefix = "qvex";

// Parses s3://BUCKET[/PREFIX]: the bucket must follow S3's naming rules (CheckBucketName); the
// prefix defaults to kDefaultStateStorePrefix, loses one trailing slash, and must have no empty,
// "." or ".." segments and no control characters, so that each key has one spelling and no
// prefix reaches beside the store. The error quotes the address and says what is wrong with it.
base::Result<StateStore> ParseStateStore(std::string_view url);

// The address as ParseStateStore reads it back: s3://BUCKET/PREFIX.
std::string StateStoreURL(const StateStore& store);

}  // namespace qvex::aws
