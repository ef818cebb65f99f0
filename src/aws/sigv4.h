// AWS Signature Version 4: signing requests with an Authorization header, and presigning them
// into URLs that carry the signature in the query.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "aws/credentials.h"
#include "base/http.h"

namespace qvex::aws {

// A request to sign, in the parts that SigV4 looks at.
struct SigningRequest {
  std::string method = "GET";
  // The path as sent on the wire (already percent-encoded where the request needs it; SigV4
  // encodes it once more into the canonical URI unless SigningOptions::encodePath is off).
  std::string path = "/";
  // The query parameters, not encoded, in the order they are sent.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header to sign, Host included; names in any case, repeated names allowed.
  base::http::Headers headers;
  std::string body;
};

struct SigningOptions {
  std::string region;
  std::string service;
  std::chrono::system_clock::time_point time;
  // Remove "." and ".." segments and empty segments from the canonical URI.
  bool normalizePath = true;
  // Percent-encode the (already encoded) path once more into the canonical URI, as every service
  // but S3 expects; S3 signs the path exactly as it is sent.
  bool encodePath = true;
  // Send and sign x-amz-content-sha256 (services such as S3 want it; EC2, IAM, STS, EKS do not).
  bool contentSHA256Header = false;
  // Add the session token only after signing, unsigned (some services want it that way).
  bool omitSessionToken = false;
  // X-Amz-Expires of a presigned URL.
  std::chrono::seconds expires{900};
};

// The intermediate texts and the result of one signature, for tests and diagnostics. They hold
// no secret: the secret key only enters the signing key.
struct Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;  // lower-case hex
};

// Signs request in place: adds X-Amz-Date, X-Amz-Security-Token (session credentials),
// x-amz-content-sha256 (when asked) and Authorization to its headers.
Signature signRequest(SigningRequest& request, const Credentials& credentials,
                      const SigningOptions& options);

// Presigns request in place: adds the X-Amz-Algorithm, X-Amz-Credential, X-Amz-Date,
// X-Amz-Expires, X-Amz-SignedHeaders, X-Amz-Security-Token and X-Amz-Signature parameters to its
// query. Every header of the request is signed and must be sent with the URL.
Signature presignRequest(SigningRequest& request, const Credentials& credentials,
                         const SigningOptions& options);

// The query string of request: every parameter percent-encoded, in order, joined with '&'.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& query);

// "20150830T123600Z" for a time point.
std::string amzDate(std::chrono::system_clock::time_point t);

}  // namespace qvex::aws
