// Kubernetes API errors built from the answers of the API server.
#include "k8s/api_errors.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace qvex::k8s {

namespace {

// A proxy or load balancer in front of the API server may answer with an HTML page: only so
// much of it goes into a message.
constexpr std::size_t kMaxBodyInMessage = 2048;

// The match is exact and case-sensitive. An error that carries no StatusError, such as a
// connection failure, gives false, so the three predicates built on this can be called on errors
// of every kind.
bool hasReason(const base::Error& err, std::string_view reason) {
  const StatusError* s = asStatusError(err);
  return s != nullptr && s->reason == reason;
}

// The body as a message shows it: trimmed, and cut at kMaxBodyInMessage.
std::string trimmed(std::string_view s) {
  // The limit counts bytes after trimming, so surrounding blanks use up none of it. substr accepts
  // a count past the end, so a short body passes through whole.
  return std::string(base::TrimSpace(s).substr(0, kMaxBodyInMessage));
}

// The reason and text for an HTTP status whose answer is no Status object.
StatusError genericStatus(long code, const std::string& verb, const std::string& serverMessage) {
  StatusError s;
  s.code = static_cast<int>(code);
  s.reason = "Unknown";
  // These presets stand for codes below 500 that the switch does not list: a 418 keeps reason
  // Unknown and has its number in the text.
  s.message = fmt::format(
      "the server responded with the status code {} but did not return more information", code);
  switch (code) {
    case 409:
      s.reason = verb == "post" ? "AlreadyExists" : "Conflict";
      s.message = "the server reported a conflict";
      break;
    case 404:
      s.reason = "NotFound";
      s.message = "the server could not find the requested resource";
      break;
    case 400:
      s.reason = "BadRequest";
      s.message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      s.reason = "Unauthorized";
      s.message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      s.reason = "Forbidden";
      // serverMessage reaches the text only here and in the default branch; the other cases use
      // fixed wording and ignore it.
      s.message = serverMessage;
      break;
    case 405:
      s.reason = "MethodNotAllowed";
      s.message = "the server does not allow this method on the requested resource";
      break;
    case 422:
      s.reason = "Invalid";
      s.message = "the server rejected our request due to an error in our request";
      break;
    case 429:
      s.reason = "TooManyRequests";
      s.message = "the server has received too many requests and has asked us to try again later";
      break;
    case 503:
      s.reason = "ServiceUnavailable";
      s.message = "the server is currently unable to handle the request";
      break;
    case 504:
      s.reason = "Timeout";
      s.message =
          "the server was unable to return a response in the time allotted, but may still be "
          "processing the request";
      break;
    default:
      // A 500 or 502 lands here and becomes InternalError, while 503 and 504 have already matched
      // their own cases above.
      if (code >= 500) {
        s.reason = "InternalError";
        s.message =
            fmt::format("an error on the server ({}) has prevented the request from succeeding",
                        base::quote(serverMessage));
      }
  }
  return s;
}

}  // namespace

const StatusError* asStatusError(const base::Error& err) {
  return base::errors::as<StatusError>(err);
}

bool IsNotFoundErr(const base::Error& err) { return hasReason(err, "NotFound"); }
bool isConflict(const base::Error& err) { return hasReason(err, "Conflict"); }
bool isAlreadyExists(const base::Error& err) { return hasReason(err, "AlreadyExists"); }

base::Error statusErrorFromResponse(long httpStatus, const std::string& body,
                                    const RequestTarget& target) {
  // With exceptions off, a malformed body yields a discarded value. is_object() is false for it,
  // so an HTML page or an empty body takes the generic path below.
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // text() gives an empty string for a missing or non-string member, so a Status without a status
  // field still counts as a failure.
  if (doc.is_object() && text("kind") == "Status" && text("status") != "Success") {
    StatusError s;
    s.code = static_cast<int>(httpStatus);
    // The code in the body takes precedence over the HTTP status, which stays only when the body
    // has no integer code.
    if (auto it = doc.find("code"); it != doc.end() && it->is_number_integer()) {
      s.code = it->get<int>();
    }
    if (auto it = doc.find("reason"); it != doc.end() && it->is_string()) s.reason = *it;
    if (auto it = doc.find("message"); it != doc.end() && it->is_string()) s.message = *it;
    if (auto it = doc.find("details"); it != doc.end()) s.details = *it;
    // Gaps are filled from the HTTP status, not from s.code. A bare {"kind":"Status"} sent with a
    // 404 gets reason NotFound, and IsNotFoundErr still recognises it.
    if (s.reason.empty()) s.reason = genericStatus(httpStatus, target.verb, "").reason;
    if (s.message.empty()) s.message = genericStatus(httpStatus, target.verb, "unknown").message;
    // The text is needed twice, as the error's message and inside the detail, so it is copied out
    // before s is moved from.
    std::string message = s.message;
    return base::Error(std::move(message), std::move(s));
  }

  StatusError s = genericStatus(httpStatus, target.verb, body.empty() ? "unknown" : trimmed(body));
  // The target is named only in this generic path, for example " (list configmaps)" when there is
  // no name; a Status message is passed on as the server worded it.
  if (!target.resource.empty()) {
    s.message += target.name.empty()
                     ? fmt::format(" ({} {})", target.verb, target.resource)
                     : fmt::format(" ({} {} {})", target.verb, target.resource, target.name);
  }
  std::string message = s.message;
  return base::Error(std::move(message), std::move(s));
}

}  // namespace qvex::k8s
