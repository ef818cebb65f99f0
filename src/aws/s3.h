// The program's own S3 calls: small objects (module files, a few KB) read, written, listed and
// deleted whole in memory, with conditional writes for a store that several operators share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/endpoints.h"
#include "aws/session.h"
#include "base/context.h"
#include "base/error.h"

namespace qvex::aws {

// Every call below goes through the session's S3 client: its credentials, retries (throttling,
// 5xx and connection failures only) and quota. A failure is an error that carries an APIError
// (service "S3", the operation, the HTTP status, and the code and message of S3's error document,
// or of the status for answers without one), reachable with base::errors::as<APIError> and
// isErrorCode. A bucket name that breaks S3's naming rules is refused before anything is sent.

// Checks bucket against S3's rules for bucket names: 3 to 63 characters; lowercase letters,
// digits, dots and hyphens; a letter or digit first and last; no two dots in a row; not written
// like an IP address. The error names the bucket and the rule it breaks.
base::Result<void> CheckBucketName(std::string_view bucket);

// Where a request about bucket (and key) goes. One rule: S3's own endpoints take a bucket that is
// a single DNS label into the host name (virtual-hosted style,
// https://BUCKET.s3.REGION.amazonaws.com/KEY); a configured endpoint (moto, a local store, an IP
// address, localhost, a proxy) and a bucket with dots, which the endpoint's wildcard certificate
// does not cover, take it into the path (https://HOST/BUCKET/KEY). The key is percent-encoded per
// segment: its '/' stay.
struct S3Address {
  std::string hostPrefix;  // "BUCKET." or empty
  std::string path;        // percent-encoded, relative to the endpoint's base path
};
S3Address AddressS3(const Endpoint& endpoint, std::string_view bucket, std::string_view key = "");

// The bucket's region, from the x-amz-bucket-region header. S3 also answers a request sent to the
// wrong region with 301 and that header: the region is returned then too, so a caller compares
// it with s3.Endpoint->SigningRegion and asks again in the right one. Other failures are errors:
// 404 "NotFound" (no such bucket), 403 "Forbidden", a 301 without the header "PermanentRedirect".
base::Result<std::string> S3HeadBucket(const base::Context& ctx, const ServiceClient& s3,
                                       std::string_view bucket);

struct S3ObjectData {
  std::string Body;
  std::string ETag;  // as S3 sends it, quotes included: "\"9b2cf535f27731c974343645a3985328\""
};

// The object's bytes and ETag. A missing key fails with code "NoSuchKey", a missing bucket with
// "NoSuchBucket".
base::Result<S3ObjectData> S3GetObject(const base::Context& ctx, const ServiceClient& s3,
                                       std::string_view bucket, std::string_view key);

// What a write requires of the object the key holds now.
struct S3PutCondition {
  enum class Kind { None, IfNoneMatch, IfMatch };
  Kind kind = Kind::None;
  std::string etag;  // for IfMatch

  // Writes whatever the key holds.
  static S3PutCondition None() { return {}; }
  // Creates the object only when the key holds none (If-None-Match: *).
  static S3PutCondition IfNoneMatch() { return {Kind::IfNoneMatch, ""}; }
  // Replaces the object only while it is the version with this ETag (If-Match).
  static S3PutCondition IfMatch(std::string etag) { return {Kind::IfMatch, std::move(etag)}; }
};

// Writes body to the key under condition and returns the new object's ETag. A condition that
// does not hold fails with code "PreconditionFailed" (412), or "ConditionalRequestConflict" (409)
// when another conditional write to the key is under way; IsS3ConditionFailed recognises both.
// IfMatch on a key that holds nothing fails with "NoSuchKey". Neither is retried: the caller
// reads the object again and decides. serverSideEncryption, when given, is the encryption S3 is
// asked to store the object with (x-amz-server-side-encryption: "AES256", "aws:kms").
base::Result<std::string> S3PutObject(const base::Context& ctx, const ServiceClient& s3,
                                      std::string_view bucket, std::string_view key,
                                      const std::string& body, const S3PutCondition& condition,
                                      std::string_view serverSideEncryption = {});

// True when err, through any wrapping, is an S3 write whose condition did not hold.
bool IsS3ConditionFailed(const base::Error& err);

struct S3Object {
  std::string Key;
  std::int64_t Size = 0;
  std::string ETag;  // as S3 sends it, quotes included
  std::chrono::system_clock::time_point LastModified;
};

// Every object whose key starts with prefix (all of the bucket for an empty prefix), in S3's
// order (UTF-8 binary order of the keys), following continuation tokens to the end. pageSize
// caps the keys of one answer (S3's maximum, 1000, when 0).
base::Result<std::vector<S3Object>> S3ListObjectsV2(const base::Context& ctx,
                                                    const ServiceClient& s3,
                                                    std::string_view bucket,
                                                    std::string_view prefix, int pageSize = 0);

// Deletes the key's object. Deleting a key that holds nothing succeeds, as in S3.
base::Result<void> S3DeleteObject(const base::Context& ctx, const ServiceClient& s3,
                                  std::string_view bucket, std::string_view key);

}  // namespace qvex::aws
