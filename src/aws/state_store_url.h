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

// Why a store's keys hold ASCII only: a letter with an accent has two spellings (composed, or a
// letter and a combining mark), and Terraform's S3 backend writes the state under one of them
// whatever it was given, so the program and Terraform would name different objects.
inline constexpr std::string_view kNonASCIIKeyProblem =
    "a state store's keys may hold ASCII characters only (Terraform's S3 backend may spell other "
    "characters differently from how they were given, and would not find what this program "
    "wrote)";

// Whether text holds ASCII characters only.
bool IsASCII(std::string_view text);

// Parses s3://BUCKET[/PREFIX]: the bucket must follow S3's naming rules (CheckBucketName); the
// prefix defaults to kDefaultStateStorePrefix, loses one trailing slash, and must have no empty,
// "." or ".." segments, no control characters and nothing but ASCII, so that each key has one
// spelling and no prefix reaches beside the store. The error quotes the address and says what is
// wrong with it.
base::Result<StateStore> ParseStateStore(std::string_view url);

// The address as ParseStateStore reads it back: s3://BUCKET/PREFIX.
std::string StateStoreURL(const StateStore& store);

}  // namespace qvex::aws
