// The program's own S3 calls.
#include "aws/s3.h"

#include <fmt/format.h>

#include <algorithm>

#include "aws/protocol.h"
#include "aws/xml_reader.h"
#include "base/strings.h"
#include "base/time.h"

namespace qvex::aws {

namespace {

constexpr std::string_view kBucketRegionHeader = "x-amz-bucket-region";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "192.168.5.4": four groups of digits. S3 refuses such names whether or not the numbers make an
// address.
bool looksLikeIPv4(std::string_view s) {
  int groups = 0;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view group = s.substr(0, dot);
    if (group.empty() || !std::all_of(group.begin(), group.end(), isDigit)) return false;
    ++groups;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return groups == 4;
}

// One DNS label: a bucket name without dots can lead the endpoint's host name.
bool isHostLabel(std::string_view bucket) {
  return CheckBucketName(bucket) && bucket.find('.') == std::string_view::npos;
}

// The error of a call refused before anything was sent, worded like the failures of sent calls.
base::Error refused(std::string_view operation, const base::Error& err) {
  return base::wrapAs(fmt::format("operation error S3: {}, {}", operation, err.message()), err);
}

base::Result<void> checkObject(std::string_view bucket, std::string_view key) {
  if (auto ok = CheckBucketName(bucket); !ok) return ok.error();
  if (key.empty()) return base::Error("an object key is required");
  return {};
}

RESTXMLRequest request(const ServiceClient& s3, std::string operation, std::string method,
                       std::string_view bucket, std::string_view key = "") {
  RESTXMLRequest r;
  r.operation = std::move(operation);
  r.method = std::move(method);
  // An unresolved endpoint has no addressing rule: the call reports the endpoint's error.
  if (s3.Endpoint) {
    S3Address address = AddressS3(*s3.Endpoint, bucket, key);
    r.hostPrefix = std::move(address.hostPrefix);
    r.path = std::move(address.path);
  }
  return r;
}

// Sends one request about an object, once its bucket and key pass the checks.
base::Result<base::http::Response> callObject(const base::Context& ctx, const ServiceClient& s3,
                                              std::string_view operation, std::string method,
                                              std::string_view bucket, std::string_view key,
                                              base::http::Headers headers = {},
                                              std::string body = "") {
  if (auto ok = checkObject(bucket, key); !ok) return refused(operation, ok.error());
  RESTXMLRequest r = request(s3, std::string(operation), std::move(method), bucket, key);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return callRESTXML(ctx, s3, r);
}

base::Error decodeError(std::string_view operation, std::string_view detail) {
  return base::Error(fmt::format("failed to decode S3 {} answer: {}", operation, detail));
}

}  // namespace

base::Result<void> CheckBucketName(std::string_view bucket) {
  auto broken = [&](std::string_view rule) {
    return base::Error(fmt::format("bucket name {} {}", base::quote(bucket), rule));
  };
  if (bucket.size() < 3 || bucket.size() > 63) return broken("must be 3 to 63 characters long");
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '.' || c == '-')) {
      return broken("may only hold lowercase letters, digits, dots and hyphens");
    }
  }
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c); };
  if (!alnum(bucket.front()) || !alnum(bucket.back())) {
    return broken("must start and end with a letter or a digit");
  }
  if (bucket.find("..") != std::string_view::npos) return broken("must not hold two dots in a row");
  if (looksLikeIPv4(bucket)) return broken("must not be an IP address");
  return {};
}

S3Address AddressS3(const Endpoint& endpoint, std::string_view bucket, std::string_view key) {
  S3Address a;
  std::string encodedKey = base::http::URIEncode(key, /*keepSlash=*/true);
  if (!endpoint.Configured && isHostLabel(bucket)) {
    a.hostPrefix = fmt::format("{}.", bucket);
    a.path = "/" + encodedKey;
  } else {
    a.path = "/" + base::http::URIEncode(bucket);
    if (!key.empty()) a.path += "/" + encodedKey;
  }
  return a;
}

base::Result<std::string> S3HeadBucket(const base::Context& ctx, const ServiceClient& s3,
                                       std::string_view bucket) {
  constexpr std::string_view kOp = "HeadBucket";
  if (auto ok = CheckBucketName(bucket); !ok) return refused(kOp, ok.error());
  RESTXMLRequest r = request(s3, std::string(kOp), "HEAD", bucket);
  r.acceptAnswer = [](const base::http::Response& answer) {
    return answer.status == 301 && !answer.header(kBucketRegionHeader).empty();
  };
  auto answer = callRESTXML(ctx, s3, r);
  if (!answer) return answer.error();
  std::string region = answer->header(kBucketRegionHeader);
  if (region.empty()) return decodeError(kOp, "no x-amz-bucket-region header");
  return region;
}

base::Result<S3ObjectData> S3GetObject(const base::Context& ctx, const ServiceClient& s3,
                                       std::string_view bucket, std::string_view key) {
  auto answer = callObject(ctx, s3, "GetObject", "GET", bucket, key);
  if (!answer) return answer.error();
  return S3ObjectData{std::move(answer->body), answer->header("ETag")};
}

base::Result<std::string> S3PutObject(const base::Context& ctx, const ServiceClient& s3,
                                      std::string_view bucket, std::string_view key,
                                      const std::string& body, const S3PutCondition& condition,
                                      std::string_view serverSideEncryption) {
  constexpr std::string_view kOp = "PutObject";
  base::http::Headers headers;
  if (!serverSideEncryption.empty()) {
    headers.emplace_back("x-amz-server-side-encryption", std::string(serverSideEncryption));
  }
  switch (condition.kind) {
    case S3PutCondition::Kind::None:
      break;
    case S3PutCondition::Kind::IfNoneMatch:
      headers.emplace_back("If-None-Match", "*");
      break;
    case S3PutCondition::Kind::IfMatch:
      // An empty ETag would send no condition at all and overwrite whatever is there.
      if (condition.etag.empty()) {
        return refused(kOp, base::Error("an ETag is required for a conditional write"));
      }
      headers.emplace_back("If-Match", condition.etag);
      break;
  }
  auto answer = callObject(ctx, s3, kOp, "PUT", bucket, key, std::move(headers), body);
  if (!answer) return answer.error();
  return answer->header("ETag");
}

bool IsS3ConditionFailed(const base::Error& err) {
  const APIError* e = base::errors::as<APIError>(err);
  return e != nullptr && e->service == ServiceName(Service::S3) &&
         (e->code == "PreconditionFailed" || e->code == "ConditionalRequestConflict");
}

base::Result<std::vector<S3Object>> S3ListObjectsV2(const base::Context& ctx,
                                                    const ServiceClient& s3,
                                                    std::string_view bucket,
                                                    std::string_view prefix, int pageSize) {
  constexpr std::string_view kOp = "ListObjectsV2";
  if (auto ok = CheckBucketName(bucket); !ok) return refused(kOp, ok.error());
  std::vector<S3Object> objects;
  std::string token;
  while (true) {
    RESTXMLRequest r = request(s3, std::string(kOp), "GET", bucket);
    r.query.emplace_back("list-type", "2");
    if (!prefix.empty()) r.query.emplace_back("prefix", std::string(prefix));
    if (pageSize > 0) r.query.emplace_back("max-keys", std::to_string(pageSize));
    if (!token.empty()) r.query.emplace_back("continuation-token", token);
    auto answer = callRESTXML(ctx, s3, r);
    if (!answer) return answer.error();

    pugi::xml_document doc;
    auto root = xml::ParseRoot(doc, answer->body, "ListBucketResult", "S3 ListObjectsV2");
    if (!root) return root.error();
    for (pugi::xml_node c : root->children("Contents")) {
      S3Object o;
      o.Key = xml::Text(c, "Key");
      o.Size = xml::Int64(c, "Size");
      o.ETag = xml::Text(c, "ETag");
      std::string modified = xml::Text(c, "LastModified");
      auto t = base::parseRFC3339(modified);
      if (!t) {
        return decodeError(kOp, fmt::format("LastModified {} of key {} is not a time",
                                            base::quote(modified), base::quote(o.Key)));
      }
      o.LastModified = *t;
      objects.push_back(std::move(o));
    }
    if (!xml::Bool(*root, "IsTruncated")) break;
    std::string next = xml::Text(*root, "NextContinuationToken");
    // Asking again without a new token would list the same page forever.
    if (next.empty() || next == token) {
      return decodeError(kOp, "a truncated listing without a new continuation token");
    }
    token = std::move(next);
  }
  return objects;
}

base::Result<void> S3DeleteObject(const base::Context& ctx, const ServiceClient& s3,
                                  std::string_view bucket, std::string_view key) {
  auto answer = callObject(ctx, s3, "DeleteObject", "DELETE", bucket, key);
  if (!answer) return answer.error();
  return {};
}

}  // namespace qvex::aws
