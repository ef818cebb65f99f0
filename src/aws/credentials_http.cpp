// Credentials from local HTTP endpoints: the container credential endpoint (ECS, EKS Pod
// Identity) and the EC2 instance metadata service.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "aws/credential_sources.h"
#include "aws/protocol.h"
#include "base/files.h"
#include "base/strings.h"

namespace qvex::aws {

namespace {

constexpr std::string_view kECSHost = "169.254.170.2";
constexpr std::string_view kEKSHostV4 = "169.254.170.23";
constexpr std::string_view kEKSHostV6 = "fd00:ec2::23";

// Every metadata request gets this long: the service answers in milliseconds where it exists,
// and off EC2 the chain must not hang on it.
constexpr std::chrono::seconds kIMDSRequestTimeout{1};
constexpr std::chrono::seconds kContainerRequestTimeout{5};
constexpr int kLocalAttempts = 2;

// A missing member and one that is not a string both come back as an empty string, so callers test
// only for empty.
std::string stringMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The credentials document both endpoints return.
base::Result<Credentials> parseCredentialsDocument(const std::string& body, std::string source) {
  // With exceptions off, malformed text yields a discarded value instead of throwing, and the
  // check below turns that into an error.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Error("failed to decode the credentials document: not a JSON object");
  }
  // An absent Code is accepted, so a document without that member still parses. Only a non-empty
  // value other than "Success" is refused, with the endpoint's own Message in the error.
  if (std::string code = stringMember(doc, "Code"); !code.empty() && code != "Success") {
    return base::Error(fmt::format("the credentials endpoint answered with code {}: {}",
                                   base::quote(code), stringMember(doc, "Message")));
  }
  Credentials c;
  c.AccessKeyID = stringMember(doc, "AccessKeyId");
  c.SecretAccessKey = stringMember(doc, "SecretAccessKey");
  c.SessionToken = stringMember(doc, "Token");
  c.Source = std::move(source);
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return base::Error("failed to decode the credentials document: no credentials in it");
  }
  // Without an Expiration string, Expires stays unset. A string that does not parse fails the
  // whole document, so a garbled date is not mistaken for credentials without an expiry.
  if (std::string exp = stringMember(doc, "Expiration"); !exp.empty()) {
    c.Expires = ParseAWSTime(exp);
    if (!c.Expires)
      return base::Error("failed to decode the credentials document: invalid Expiration");
  }
  return c;
}

// Decides whether localRequest tries again: a transport error or a status of 500 and up. A 404 is
// a final answer, and so is any other kind of error.
bool transient(const base::Result<base::http::Response>& r) {
  if (!r) return base::errors::as<base::http::TransportError>(r.error()) != nullptr;
  return r->status >= 500;
}

// One request with a short limit of its own, tried again once when it failed on the way or the
// endpoint had a transient failure.
base::Result<base::http::Response> localRequest(const base::Context& ctx,
                                                const base::http::Client& http,
                                                const base::http::Request& req,
                                                std::chrono::seconds timeout) {
  // Placeholder only: the loop runs at least once and overwrites it.
  base::Result<base::http::Response> r = base::Error("no attempt");
  for (int attempt = 1; attempt <= kLocalAttempts; ++attempt) {
    // The timeout is derived from ctx anew in each pass, so a second attempt gets the full limit
    // and not what the first one left over.
    r = http.Do(ctx.withTimeout(timeout), req);
    // Checked before the result is looked at: once the caller's own context has ended, its error
    // is returned and no further attempt starts.
    if (auto e = ctx.err()) return *e;
    // The request's own short limit passed, not the caller's: keep the text, but do not let it
    // pass for the caller's deadline.
    if (!r && base::errors::is(r.error(), base::ErrDeadlineExceeded)) {
      // Returning here, ahead of the transient check, also means a timed-out attempt is not
      // repeated. An address that never answers costs one limit, not two.
      return base::Error(r.error().message());
    }
    if (!transient(r)) return r;
  }
  // Reached when the last attempt was transient too. A 5xx answer leaves here as a successful
  // Result, so callers must check the status themselves.
  return r;
}

std::string hostOf(std::string_view url) {
  std::size_t sep = url.find("://");
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(
      rest.substr(0, rest.rfind(':') == std::string_view::npos ? rest.size() : rest.rfind(':')));
}

bool isLoopbackAddress(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Only addresses on this machine, or the container credential addresses of ECS and EKS, may
// receive the authorization token over plain HTTP. A name counts when every address it resolves
// to is a loopback one.
base::Result<void> checkLocalHost(const std::string& host) {
  if (host.empty()) return base::Error("unable to parse host from local HTTP cred provider URL");
  in_addr v4{};
  in6_addr v6{};
  // A literal address is judged as it stands, without a name lookup. One that matches nothing in
  // this branch falls through to the error at the end.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (isLoopbackAddress(host) || host == kECSHost || host == kEKSHostV4) return {};
    // IPv6 is compared in binary because one address has many spellings: "fd00:ec2:0:0:0:0:0:23"
    // must match the constant as well.
    in6_addr eks{};
    inet_pton(AF_INET6, std::string(kEKSHostV6).c_str(), &eks);
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && memcmp(&v6, &eks, sizeof v6) == 0) return {};
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
      return base::Error(
          fmt::format("failed to resolve host {}, {}", base::quote(host), gai_strerror(rc)));
    }
    // Starts out false for an empty list, so a name without addresses is not accepted by default.
    bool allLoopback = res != nullptr;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      // The address sits at a different offset in sockaddr_in and sockaddr_in6, so the family
      // picks the cast.
      const void* addr =
          a->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      inet_ntop(a->ai_family, addr, buf, sizeof buf);
      // The loop has no early exit, so the list is freed in one place after it. If inet_ntop
      // fails, buf stays empty, which is not a loopback address, and the host is refused.
      allLoopback = allLoopback && isLoopbackAddress(buf);
    }
    freeaddrinfo(res);
    if (allLoopback) return {};
  }
  return base::Error(
      fmt::format("invalid endpoint host, {}, only loopback hosts are allowed", base::quote(host)));
}

}  // namespace

std::optional<base::Result<std::string>> ContainerCredentialsURL(const Environment& env) {
  if (std::string rel = EnvValue(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    return base::Result<std::string>(fmt::format("http://{}{}", kECSHost, rel));
  }
  std::string full = EnvValue(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (full.empty()) return std::nullopt;
  auto parsed = parseEndpointURL(full);
  if (!parsed) return base::Result<std::string>(parsed.error());
  // Any scheme other than https goes through the host check, not just http.
  if (parsed->scheme != "https") {
    if (auto ok = checkLocalHost(hostOf(full)); !ok) return base::Result<std::string>(ok.error());
  }
  return base::Result<std::string>(full);
}

// The URL is used as given: the host check belongs to ContainerCredentialsURL and is not repeated
// here. The token settings are looked up on each fetch.
CredentialsFetcher ContainerCredentials(std::shared_ptr<const base::http::Client> http,
                                        std::string url, Environment env) {
  return [http = std::move(http), url = std::move(url),
          env = std::move(env)](const base::Context& ctx) -> base::Result<Credentials> {
    base::http::Request req;
    req.url = url;
    req.headers.emplace_back("Accept", "application/json");
    std::string token;
    // The file takes precedence over the token variable, and a file that cannot be read is an
    // error, not a reason to fall back to the variable.
    if (std::string file = EnvValue(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
      // Read at every fetch: the platform rotates it.
      auto text = base::readFile(file);
      if (!text) {
        return base::wrapAs(
            "failed to load credentials, failed to read authorization token file, " +
                text.error().message(),
            text.error());
      }
      token = *text;
    } else {
      token = EnvValue(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    // A line break would end the header early and start another. The file's text is not trimmed,
    // so a token file with a trailing newline is refused too.
    if (token.find_first_of("\r\n") != std::string::npos) {
      return base::Error(
          "failed to load credentials, authorization token contains invalid "
          "newline sequence");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", token);

    auto resp = localRequest(ctx, *http, req, kContainerRequestTimeout);
    if (!resp)
      return base::wrapAs("failed to load credentials, " + resp.error().message(), resp.error());
    if (resp->status != 200) {
      // The error body need not be JSON. If it does not parse to an object, the message carries
      // the status alone.
      nlohmann::json doc = nlohmann::json::parse(resp->body, nullptr, false);
      std::string detail = doc.is_object() ? stringMember(doc, "message") : std::string();
      return base::Error(
          fmt::format("failed to load credentials, the container credential "
                      "endpoint answered with status {}{}",
                      resp->status, detail.empty() ? "" : ": " + detail));
    }
    auto c = parseCredentialsDocument(resp->body, "ContainerCredentialsProvider");
    if (!c) return base::wrapAs("failed to load credentials, " + c.error().message(), c.error());
    return c;
  };
}

// Each fetch makes up to three requests in order: a PUT for a session token, a GET for the role
// name, and a GET for that role's credentials. Trailing slashes are stripped from the endpoint
// because every path appended to it begins with one.
CredentialsFetcher IMDSCredentials(std::shared_ptr<const base::http::Client> http,
                                   std::string endpoint) {
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return [http = std::move(http),
          endpoint = std::move(endpoint)](const base::Context& ctx) -> base::Result<Credentials> {
    auto fail = [](std::string_view op, const base::Error& e) {
      return base::wrapAs(
          fmt::format("no EC2 IMDS role found, operation error ec2imds: {}, {}", op, e.message()),
          e);
    };
    base::http::Request tokenReq;
    tokenReq.method = "PUT";
    tokenReq.url = endpoint + "/latest/api/token";
    // The token may live for 21600 seconds, or six hours, but it is kept only for this fetch.
    tokenReq.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
    auto tokenResp = localRequest(ctx, *http, tokenReq, kIMDSRequestTimeout);
    if (!tokenResp) return fail("GetToken", tokenResp.error());
    // Stays empty when the service has no token API, and the requests below then go out without
    // the token header.
    std::string token;
    if (tokenResp->status == 200) {
      token = tokenResp->body;
    } else if (tokenResp->status != 403 && tokenResp->status != 404 && tokenResp->status != 405) {
      // 403, 404 and 405 mean a service without the token API (IMDSv1 only); anything else is a
      // failure of the service itself.
      return fail("GetToken", base::Error(fmt::format("status {}", tokenResp->status)));
    }

    auto get = [&](const std::string& path) {
      base::http::Request req;
      req.url = endpoint + path;
      if (!token.empty()) req.headers.emplace_back("X-aws-ec2-metadata-token", token);
      return localRequest(ctx, *http, req, kIMDSRequestTimeout);
    };
    // This variable shares its name with the namespace, yet base::http below still compiles,
    // because lookup of a name before "::" ignores variables.
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    auto roles = get(base);
    if (!roles) return fail("GetMetadata", roles.error());
    if (roles->status != 200) {
      return fail("GetMetadata", base::Error(fmt::format("status {}", roles->status)));
    }
    // Only the first line is used: "role-a\nrole-b" gives "role-a". Without a line break
    // find_first_of returns npos and the whole body is the name.
    std::string role = roles->body.substr(0, roles->body.find_first_of("\r\n"));
    if (role.empty()) return base::Error("no EC2 IMDS role found");

    auto doc = get(base + base::http::URIEncode(role));
    if (!doc) return fail("GetMetadata", doc.error());
    if (doc->status != 200) {
      return fail("GetMetadata", base::Error(fmt::format("status {}", doc->status)));
    }
    auto c = parseCredentialsDocument(doc->body, "EC2RoleProvider");
    if (!c)
      return base::wrapAs("failed to load EC2 instance role credentials, " + c.error().message(),
                          c.error());
    return c;
  };
}

}  // namespace qvex::aws
