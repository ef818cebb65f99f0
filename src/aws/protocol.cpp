// The call layer of the AWS services: request building, signing, sending, retries and the
// decoding of error answers.
#include "aws/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <pugixml.hpp>
#include <random>

#include "aws/sigv4.h"
#include "base/status.h"
#include "base/strings.h"

namespace qvex::aws {

namespace {

// What the answers' codes and bodies are padded with: JSON's white space (no \v or \f).
constexpr std::string_view kPadding = " \t\r\n";

std::string_view apiVersion(Service s) {
  switch (s) {
    case Service::EC2:
      return "2016-11-15";
    case Service::IAM:
      return "2010-05-08";
    case Service::STS:
      return "2011-06-15";
    case Service::EKS:
      return "2017-11-01";
    case Service::S3:
      return "2006-03-01";
  }
  return "";
}

// Error codes that the services' API models declare. The SDKs show these as "Code: message" and
// every other code as "api error Code: message"; EC2 declares none.
constexpr std::array<std::string_view, 15> kEKSModeled = {
    "AccessDeniedException",
    "BadRequestException",
    "ClientException",
    "InvalidParameterException",
    "InvalidRequestException",
    "InvalidStateException",
    "NotFoundException",
    "ResourceInUseException",
    "ResourceLimitExceededException",
    "ResourceNotFoundException",
    "ResourcePropagationDelayException",
    "ServerException",
    "ServiceUnavailableException",
    "UnsupportedAvailabilityZoneException",
    "ThrottlingException",
};
constexpr std::array<std::string_view, 13> kIAMModeled = {
    "ConcurrentModification",
    "DeleteConflict",
    "EntityAlreadyExists",
    "EntityTemporarilyUnmodifiable",
    "InvalidInput",
    "LimitExceeded",
    "MalformedPolicyDocument",
    "NoSuchEntity",
    "PolicyNotAttachable",
    "ServiceFailure",
    "UnmodifiableEntity",
    "PasswordPolicyViolation",
    "KeyPairMismatch",
};
constexpr std::array<std::string_view, 11> kS3Modeled = {
    "BucketAlreadyExists",    "BucketAlreadyOwnedByYou",
    "EncryptionTypeMismatch", "InvalidObjectState",
    "InvalidRequest",         "InvalidWriteOffset",
    "NoSuchBucket",           "NoSuchKey",
    "NoSuchUpload",           "NotFound",
    "TooManyParts",
};
constexpr std::array<std::string_view, 8> kSTSModeled = {
    "ExpiredTokenException", "IDPCommunicationError",
    "IDPRejectedClaim",      "InvalidAuthorizationMessageException",
    "InvalidIdentityToken",  "MalformedPolicyDocument",
    "PackedPolicyTooLarge",  "RegionDisabledException",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

bool modeled(Service s, std::string_view code) {
  switch (s) {
    case Service::EKS:
      return contains(kEKSModeled, code);
    case Service::IAM:
      return contains(kIAMModeled, code);
    case Service::STS:
      return contains(kSTSModeled, code);
    case Service::S3:
      return contains(kS3Modeled, code);
    case Service::EC2:
      return false;
  }
  return false;
}

// A code as the services send it may carry a namespace ("aws.eks#ResourceNotFoundException") or
// a suffix ("ResourceNotFoundException:http://internal..."): only the name counts.
std::string sanitizeCode(std::string_view code) {
  if (std::size_t colon = code.find(':'); colon != std::string_view::npos)
    code = code.substr(0, colon);
  if (std::size_t hash = code.rfind('#'); hash != std::string_view::npos)
    code = code.substr(hash + 1);
  return std::string(base::Trim(code, kPadding));
}

std::string requestIDHeader(const base::http::Response& r) {
  for (std::string_view name : {"x-amzn-RequestId", "x-amz-request-id", "x-amzn-request-id"}) {
    if (std::string v = r.header(name); !v.empty()) return v;
  }
  return "";
}

void fillFromXML(const base::http::Response& r, APIError& e) {
  pugi::xml_document doc;
  if (!doc.load_buffer(r.body.data(), r.body.size())) return;
  // EC2: <Response><Errors><Error>...</Error></Errors><RequestID>; IAM and STS:
  // <ErrorResponse><Error>...</Error><RequestId>.
  pugi::xml_node error = doc.select_node("/Response/Errors/Error").node();
  std::string requestID = doc.child("Response").child("RequestID").text().as_string();
  if (!error) {
    error = doc.child("ErrorResponse").child("Error");
    requestID = doc.child("ErrorResponse").child("RequestId").text().as_string();
  }
  if (!error) {
    // A bare <Error> document, as some front ends answer.
    error = doc.child("Error");
    requestID = error.child("RequestId").text().as_string();
  }
  if (!error) return;
  e.code = sanitizeCode(error.child("Code").text().as_string());
  e.message = error.child("Message").text().as_string();
  if (!requestID.empty()) e.requestID = requestID;
}

void fillFromJSON(const base::http::Response& r, APIError& e) {
  std::string headerCode = r.header("x-amzn-ErrorType");
  nlohmann::json body = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (!headerCode.empty()) {
    e.code = sanitizeCode(headerCode);
  } else if (body.is_object()) {
    for (const char* key : {"__type", "code", "Code"}) {
      if (auto it = body.find(key); it != body.end() && it->is_string()) {
        e.code = sanitizeCode(it->get<std::string>());
        break;
      }
    }
  }
  if (body.is_object()) {
    for (const char* key : {"message", "Message", "errorMessage"}) {
      if (auto it = body.find(key); it != body.end() && it->is_string()) {
        e.message = it->get<std::string>();
        break;
      }
    }
  }
}

// The code and message of an error answer without a body, by status: REST-XML answers to HEAD
// never have one. Other statuses keep "UnknownError".
struct StatusError {
  long status;
  std::string_view code;
  std::string_view message;
};
constexpr std::array<StatusError, 6> kStatusErrors = {{
    {301, "PermanentRedirect", "Moved Permanently"},
    {400, "BadRequest", "Bad Request"},
    {403, "Forbidden", "Forbidden"},
    {404, "NotFound", "Not Found"},
    {409, "Conflict", "Conflict"},
    {412, "PreconditionFailed", "Precondition Failed"},
}};

const StatusError* statusError(long status) {
  for (const StatusError& e : kStatusErrors) {
    if (e.status == status) return &e;
  }
  return nullptr;
}

// What one operation sends, before signing.
struct Call {
  std::string serviceName;  // as error texts show it
  bool json = false;        // REST-JSON rather than query/XML
  bool restXML = false;     // REST-XML: errors without a body are named for their status
  std::string_view operation;
  std::string method;
  std::string hostPrefix;  // before the endpoint's host
  std::string path;        // relative to the endpoint's base path, percent-encoded
  QueryParams query;
  base::http::Headers headers;
  std::string body;
  std::function<bool(const base::http::Response&)> acceptAnswer;
};

// The error of an answer with a status outside 2xx.
base::Error apiError(const ServiceClient& svc, const Call& call, const base::http::Response& r) {
  APIError e;
  e.service = call.serviceName;
  e.operation = call.operation;
  e.httpStatus = r.status;
  e.requestID = requestIDHeader(r);
  if (call.json) {
    fillFromJSON(r, e);
  } else {
    fillFromXML(r, e);
  }
  if (e.code.empty() && call.restXML && base::Trim(r.body, kPadding).empty()) {
    if (const StatusError* s = statusError(r.status)) {
      e.code = s->code;
      e.message = s->message;
    }
  }
  if (e.code.empty()) {
    // No answer the protocol can decode (a proxy's page, an empty body): the status decides.
    e.code = "UnknownError";
    e.message = e.message.empty() ? "UnknownError" : e.message;
  }
  // Services outside the list are only reached for their modeled errors.
  bool isModeled =
      call.serviceName == ServiceName(svc.Service) ? modeled(svc.Service, e.code) : true;
  std::string detail = isModeled ? fmt::format("{}: {}", e.code, e.message)
                                 : fmt::format("api error {}: {}", e.code, e.message);
  std::string msg = fmt::format("https response error StatusCode: {}, RequestID: {}, {}", r.status,
                                e.requestID, detail);
  return base::Error(std::move(msg), std::move(e));
}

// The error of an attempt that got no answer. The context's own errors keep their identity.
base::Error sendError(const base::Error& err) {
  if (base::errors::is(err, base::ErrCanceled) ||
      base::errors::is(err, base::ErrDeadlineExceeded)) {
    return base::wrapAs(
        fmt::format("https response error StatusCode: 0, RequestID: , canceled, {}", err.message()),
        err);
  }
  return base::wrapAs(
      fmt::format("https response error StatusCode: 0, RequestID: , request send failed, {}",
                  err.message()),
      err);
}

std::string invocationID() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<unsigned> byte(0, 255);
  std::array<unsigned, 16> b{};
  for (unsigned& x : b) x = byte(gen);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

class Invoker {
 public:
  Invoker(const base::Context& ctx, const ServiceClient& svc, const Call& call)
      : ctx_(ctx), svc_(svc), call_(call) {}

  base::Result<base::http::Response> run() {
    if (!svc_.Endpoint)
      return opError(
          base::wrapAs("failed to resolve service endpoint, " + svc_.Endpoint.error().message(),
                       svc_.Endpoint.error()));
    auto url = parseEndpointURL(svc_.Endpoint->URL);
    if (!url) return opError(url.error());
    if (!svc_.HTTP) return opError(base::Error("no HTTP client configured"));
    url_ = *url;
    invocation_ = invocationID();

    const int maxAttempts = std::max(1, svc_.Retry.MaxAttempts);
    int releaseOnSuccess = RetryQuota::kNoRetryIncrement;
    for (int attempt = 1;; ++attempt) {
      if (auto e = ctx_.err()) return opError(sendError(*e));
      auto answer = attemptOnce(attempt, maxAttempts);
      if (answer) {
        if (svc_.Quota) svc_.Quota->release(releaseOnSuccess);
        return answer;
      }
      const base::Error& err = answer.error();
      if (fatal_ || !isRetryable(err)) return opError(err);
      if (attempt >= maxAttempts) {
        return opError(base::wrapAs(
            fmt::format("exceeded maximum number of attempts, {}, {}", maxAttempts, err.message()),
            err));
      }
      const auto* transport = base::errors::as<base::http::TransportError>(err);
      int cost = transport != nullptr && transport->timedOut ? RetryQuota::kTimeoutCost
                                                             : RetryQuota::kRetryCost;
      if (svc_.Quota && !svc_.Quota->acquire(cost)) {
        return opError(base::wrapAs(
            fmt::format("failed to get rate limit token, retry quota exceeded, {} available, "
                        "{} requested",
                        svc_.Quota->available(), cost),
            err));
      }
      releaseOnSuccess = cost;
      auto wait = backoffDelay(attempt, svc_.Retry.MaxBackoff, randomUnit);
      base::StatusWait status(fmt::format("{} {} failed, retrying (attempt {} of {})",
                                          call_.serviceName, call_.operation, attempt + 1,
                                          maxAttempts));
      if (auto slept = ctx_.sleep(wait); !slept) return opError(sendError(slept.error()));
    }
  }

 private:
  base::Error opError(const base::Error& inner) const {
    return base::wrapAs(fmt::format("operation error {}: {}, {}", call_.serviceName,
                                    call_.operation, inner.message()),
                        inner);
  }

  base::Result<base::http::Response> attemptOnce(int attempt, int maxAttempts) {
    // The wait for a place counts against the caller's deadline like the request itself; the
    // back-off pause between attempts holds none.
    base::InFlightLimit::Place place;
    if (svc_.InFlight) {
      auto entered = svc_.InFlight->enter(ctx_);
      if (!entered) return sendError(entered.error());
      place = std::move(*entered);
    }
    SigningRequest req;
    req.method = call_.method;
    req.path = url_.basePath + call_.path;
    if (req.path.empty()) req.path = "/";
    req.query = call_.query;
    const std::string host = call_.hostPrefix + url_.host;
    req.headers.emplace_back("Host", host);
    for (const auto& h : call_.headers) req.headers.push_back(h);
    req.headers.emplace_back("amz-sdk-invocation-id", invocation_);
    req.headers.emplace_back("amz-sdk-request",
                             fmt::format("attempt={}; max={}", attempt, maxAttempts));
    req.body = call_.body;

    if (svc_.Credentials) {
      auto creds = svc_.Credentials->Retrieve(ctx_);
      if (!creds) {
        // Whatever the source said, another attempt would ask it again at once: no retry.
        fatal_ = true;
        return base::wrapAs(
            "get identity: get credentials: failed to refresh cached credentials, " +
                creds.error().message(),
            creds.error());
      }
      signRequest(
          req, *creds,
          signingOptionsFor(svc_.Service, *svc_.Endpoint, std::chrono::system_clock::now()));
    }

    base::http::Request httpReq;
    httpReq.method = req.method;
    httpReq.url = fmt::format("{}://{}{}", url_.scheme, host, req.path);
    if (!req.query.empty()) httpReq.url += "?" + encodeQuery(req.query);
    httpReq.headers = std::move(req.headers);
    httpReq.body = std::move(req.body);

    auto resp = svc_.HTTP->Do(ctx_, httpReq);
    if (!resp) return sendError(resp.error());
    if ((resp->status < 200 || resp->status >= 300) &&
        !(call_.acceptAnswer && call_.acceptAnswer(*resp))) {
      return apiError(svc_, call_, *resp);
    }
    return resp;
  }

  const base::Context& ctx_;
  const ServiceClient& svc_;
  const Call& call_;
  EndpointURL url_;
  std::string invocation_;
  bool fatal_ = false;
};

}  // namespace

base::Result<EndpointURL> parseEndpointURL(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return base::Error(fmt::format("invalid endpoint URL {}: no scheme", base::quote(url)));
  }
  EndpointURL out;
  out.scheme = std::string(url.substr(0, sep));
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(), ::tolower);
  if (out.scheme != "http" && out.scheme != "https") {
    return base::Error(
        fmt::format("invalid endpoint URL {}: scheme must be http or https", base::quote(url)));
  }
  std::string_view rest = url.substr(sep + 3);
  std::size_t slash = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, slash);
  if (host.find('@') != std::string_view::npos) {
    // User information could be a password: never repeat the URL then.
    return base::Error("invalid endpoint URL: user information is not allowed");
  }
  if (host.empty()) {
    return base::Error(fmt::format("invalid endpoint URL {}: no host", base::quote(url)));
  }
  out.host = std::string(host);
  if (out.scheme == "https" && out.host.ends_with(":443")) out.host.resize(out.host.size() - 4);
  if (out.scheme == "http" && out.host.ends_with(":80")) out.host.resize(out.host.size() - 3);
  if (slash != std::string_view::npos && rest[slash] == '/') {
    std::string_view path = rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    while (path.ends_with('/')) path.remove_suffix(1);
    out.basePath = std::string(path);
  }
  return out;
}

base::Result<std::string> callQuery(const base::Context& ctx, const ServiceClient& svc,
                                    std::string_view action, const QueryParams& params) {
  QueryParams form;
  form.reserve(params.size() + 2);
  form.emplace_back("Action", std::string(action));
  form.emplace_back("Version", std::string(apiVersion(svc.Service)));
  form.insert(form.end(), params.begin(), params.end());

  Call call;
  call.serviceName = ServiceName(svc.Service);
  call.operation = action;
  call.method = "POST";
  call.path = "/";
  call.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  call.body = encodeQuery(form);
  auto answer = Invoker(ctx, svc, call).run();
  if (!answer) return answer.error();
  return std::move(answer->body);
}

namespace {

base::Result<nlohmann::json> callJSON(const base::Context& ctx, const ServiceClient& svc,
                                      Call& call, std::string_view path) {
  call.json = true;
  call.path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  auto answer = Invoker(ctx, svc, call).run();
  if (!answer) return answer.error();
  const std::string& text = answer->body;
  if (base::Trim(text, kPadding).empty()) return nlohmann::json::object();
  nlohmann::json out = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    return base::Error(
        fmt::format("operation error {}: {}, deserialization failed, failed to "
                    "decode response body as JSON",
                    call.serviceName, call.operation));
  }
  return out;
}

}  // namespace

base::Result<nlohmann::json> callRESTJSONAs(const base::Context& ctx, const ServiceClient& svc,
                                            std::string_view serviceName,
                                            std::string_view operation, std::string_view method,
                                            const std::string& path, const QueryParams& query,
                                            const base::http::Headers& headers,
                                            const std::optional<nlohmann::json>& body) {
  Call call;
  call.serviceName = serviceName;
  call.operation = operation;
  call.method = std::string(method);
  call.query = query;
  call.headers = headers;
  if (body) {
    call.headers.emplace_back("Content-Type", "application/json");
    call.body = body->dump();
  }
  return callJSON(ctx, svc, call, path);
}

base::Result<nlohmann::json> callRESTJSON(const base::Context& ctx, const ServiceClient& svc,
                                          std::string_view operation, std::string_view method,
                                          const std::string& path, const QueryParams& query,
                                          const std::optional<nlohmann::json>& body) {
  Call call;
  call.serviceName = ServiceName(svc.Service);
  call.operation = operation;
  call.method = std::string(method);
  call.query = query;
  if (body) {
    call.headers.emplace_back("Content-Type", "application/json");
    call.body = body->dump();
  }
  return callJSON(ctx, svc, call, path);
}

base::Result<base::http::Response> callRESTXML(const base::Context& ctx, const ServiceClient& svc,
                                               const RESTXMLRequest& request) {
  Call call;
  call.serviceName = ServiceName(svc.Service);
  call.restXML = true;
  call.operation = request.operation;
  call.method = request.method;
  call.hostPrefix = request.hostPrefix;
  call.path = request.path.starts_with('/') ? request.path : "/" + request.path;
  call.query = request.query;
  call.headers = request.headers;
  call.body = request.body;
  call.acceptAnswer = request.acceptAnswer;
  return Invoker(ctx, svc, call).run();
}

SigningOptions signingOptionsFor(Service service, const Endpoint& endpoint,
                                 std::chrono::system_clock::time_point time) {
  SigningOptions opts;
  opts.region = endpoint.SigningRegion;
  opts.service = endpoint.SigningName;
  opts.time = time;
  if (service == Service::S3) {
    opts.normalizePath = false;
    opts.encodePath = false;
    opts.contentSHA256Header = true;
  }
  return opts;
}

bool isErrorCode(const base::Error& err, std::string_view code) {
  const APIError* e = base::errors::as<APIError>(err);
  return e != nullptr && e->code == code;
}

}  // namespace qvex::aws
