// The one HTTP(S) layer of the program (libcurl): AWS APIs, the Kubernetes API, the endpoint
// probe and the credential endpoints all go through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qvex::base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given, in order; the layer adds none but Host and Content-Length
  std::string body;
};

struct Response {
  long status = 0;
  Headers headers;  // as received, names as the server wrote them
  std::string body;

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

// A connection failure: no HTTP answer came (DNS, refused, reset, TLS handshake, timeout).
// Carried as the detail of such errors, so retry logic can recognise them.
struct TransportError {
  int curlCode = 0;
  bool timedOut = false;
  // The server's certificate was refused (or the trusted authorities could not be read): asking
  // again gives the same answer.
  bool certificate = false;
};

struct TLSOptions {
  // Trust exactly these authorities instead of the system's: PEM text, or a file.
  std::string caPEM;
  std::string caFile;
  // Client certificate authentication, PEM text.
  std::string clientCertPEM;
  std::string clientKeyPEM;
  bool insecureSkipVerify = false;
  // The name to verify the server certificate against (and send as SNI) instead of the URL's
  // host.
  std::string serverName;
};

// The largest answer body kept in memory (API answers are read whole, as JSON or XML documents):
// far above any honest answer, and the bound on memory when a server or a proxy sends without
// end. A larger body ends the request with an error and is never retried.
inline constexpr std::size_t kMaxResponseBody = 64 * 1024 * 1024;

struct ClientOptions {
  TLSOptions tls;
  std::size_t maxResponseBody = kMaxResponseBody;
  // Proxy use: unset honours HTTPS_PROXY/HTTP_PROXY/NO_PROXY of the environment; an empty
  // string means no proxy at all; any other value is the proxy URL to use.
  std::optional<std::string> proxy;
  // Upper bound for establishing a connection (each request is also bounded by its context).
  std::chrono::milliseconds connectTimeout{30000};
};

// Sends requests, reusing connections: requests made one after another to the same host use one
// connection (one TLS handshake), concurrent requests get connections of their own. Safe to use
// from several threads at once. Every request ends when its context ends, with the context's
// error. Nothing of a request or answer (headers, bodies) is logged or put into error texts.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A Response for every HTTP answer, whatever its status; an error when there is none.
  Result<Response> Do(const Context& ctx, const Request& request) const;

  // Connections opened so far (for benchmarks and tests of connection reuse).
  long connectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A method as the texts of failed requests name it: "GET" -> "Get", "PATCH" -> "Patch".
std::string MethodWord(std::string_view method);

// Percent-encoding of URI components as AWS and Kubernetes expect it (RFC 3986 unreserved
// characters stay, everything else is %XX with upper-case hex). With keepSlash, '/' stays too.
std::string URIEncode(std::string_view s, bool keepSlash = false);

}  // namespace qvex::base::http
