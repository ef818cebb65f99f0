// AWS Signature Version 4.
#include "aws/sigv4.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "base/digest.h"

namespace qvex::aws {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trimmed, with every run of whitespace (folded line breaks included) collapsed to one blank.
std::string canonicalHeaderValue(std::string_view v) {
  std::string out;
  bool pendingSpace = false;
  for (char c : v) {
    if (isSpace(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

// Headers that proxies and clients may change or add on the way: signing them would break the
// signature without protecting anything.
bool ignoredHeader(const std::string& lowerName) {
  return lowerName == "authorization" || lowerName == "user-agent" ||
         lowerName == "x-amzn-trace-id" || lowerName == "expect" ||
         lowerName == "transfer-encoding";
}

std::string normalizedPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = next + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';
  return out;
}

std::string canonicalURI(std::string_view path, const SigningOptions& o) {
  if (path.empty()) path = "/";
  std::string p = o.normalizePath ? normalizedPath(path) : std::string(path);
  return o.encodePath ? base::http::URIEncode(p, /*keepSlash=*/true) : p;
}

std::string canonicalQuery(const Pairs& query) {
  Pairs encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) {
    encoded.emplace_back(base::http::URIEncode(k), base::http::URIEncode(v));
  }
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

struct CanonicalHeaders {
  std::string block;        // "name:value\n" per header, sorted by name
  std::string signedNames;  // "host;x-amz-date"
};

CanonicalHeaders canonicalHeaders(const base::http::Headers& headers) {
  // Values of repeated names are joined with commas in request order.
  std::map<std::string, std::string> byName;
  for (const auto& [name, value] : headers) {
    std::string key = lower(name);
    if (ignoredHeader(key)) continue;
    auto [it, inserted] = byName.try_emplace(key, canonicalHeaderValue(value));
    if (!inserted) {
      it->second += ',';
      it->second += canonicalHeaderValue(value);
    }
  }
  CanonicalHeaders out;
  for (const auto& [name, value] : byName) {
    out.block += fmt::format("{}:{}\n", name, value);
    if (!out.signedNames.empty()) out.signedNames += ';';
    out.signedNames += name;
  }
  return out;
}

std::string scopeDate(std::chrono::system_clock::time_point t) { return amzDate(t).substr(0, 8); }

std::string credentialScope(const SigningOptions& o) {
  return fmt::format("{}/{}/{}/aws4_request", scopeDate(o.time), o.region, o.service);
}

Signature sign(const SigningRequest& r, const Credentials& creds, const SigningOptions& o,
               const std::string& signedNames, const std::string& headerBlock,
               const std::string& payloadHash) {
  Signature s;
  s.canonicalRequest = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.method, canonicalURI(r.path, o),
                                   canonicalQuery(r.query), headerBlock, signedNames, payloadHash);
  s.stringToSign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amzDate(o.time), credentialScope(o),
                               base::HexEncode(base::SHA256(s.canonicalRequest)));
  std::string key = base::HMACSHA256("AWS4" + creds.SecretAccessKey, scopeDate(o.time));
  key = base::HMACSHA256(key, o.region);
  key = base::HMACSHA256(key, o.service);
  key = base::HMACSHA256(key, "aws4_request");
  s.signature = base::HexEncode(base::HMACSHA256(key, s.stringToSign));
  return s;
}

}  // namespace

std::string amzDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string encodeQuery(const Pairs& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += base::http::URIEncode(k);
    out += '=';
    out += base::http::URIEncode(v);
  }
  return out;
}

Signature signRequest(SigningRequest& request, const Credentials& credentials,
                      const SigningOptions& options) {
  std::string payloadHash = base::HexEncode(base::SHA256(request.body));
  request.headers.emplace_back("X-Amz-Date", amzDate(options.time));
  bool withToken = !credentials.SessionToken.empty();
  if (withToken && !options.omitSessionToken) {
    request.headers.emplace_back("X-Amz-Security-Token", credentials.SessionToken);
  }
  if (options.contentSHA256Header)
    request.headers.emplace_back("x-amz-content-sha256", payloadHash);

  CanonicalHeaders ch = canonicalHeaders(request.headers);
  Signature s = sign(request, credentials, options, ch.signedNames, ch.block, payloadHash);
  if (withToken && options.omitSessionToken) {
    request.headers.emplace_back("X-Amz-Security-Token", credentials.SessionToken);
  }
  request.headers.emplace_back(
      "Authorization",
      fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                  credentials.AccessKeyID, credentialScope(options), ch.signedNames, s.signature));
  return s;
}

Signature presignRequest(SigningRequest& request, const Credentials& credentials,
                         const SigningOptions& options) {
  std::string payloadHash = base::HexEncode(base::SHA256(request.body));
  CanonicalHeaders ch = canonicalHeaders(request.headers);

  std::erase_if(request.query, [](const auto& p) { return p.first == "X-Amz-Expires"; });
  request.query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  request.query.emplace_back(
      "X-Amz-Credential", fmt::format("{}/{}", credentials.AccessKeyID, credentialScope(options)));
  request.query.emplace_back("X-Amz-Date", amzDate(options.time));
  request.query.emplace_back("X-Amz-Expires", std::to_string(options.expires.count()));
  request.query.emplace_back("X-Amz-SignedHeaders", ch.signedNames);
  bool withToken = !credentials.SessionToken.empty();
  if (withToken && !options.omitSessionToken) {
    request.query.emplace_back("X-Amz-Security-Token", credentials.SessionToken);
  }

  Signature s = sign(request, credentials, options, ch.signedNames, ch.block, payloadHash);
  if (withToken && options.omitSessionToken) {
    request.query.emplace_back("X-Amz-Security-Token", credentials.SessionToken);
  }
  request.query.emplace_back("X-Amz-Signature", s.signature);
  return s;
}

}  // namespace qvex::aws
