// Kubernetes API errors: the Status object of a failed request, carried as an error detail.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace qvex::k8s {

// Why the API server refused a request, from its Status answer (or, when the answer carries none,
// from the HTTP status alone). The detail of every error of a request that got an answer.
struct StatusError {
  int code = 0;        // the HTTP status
  std::string reason;  // NotFound, Conflict, AlreadyExists, Unauthorized, Invalid...
  std::string message;
  nlohmann::json details;  // name, group, kind, causes... as the server sent them
};

// The StatusError inside err, at any depth of wrapping; null when err is no API answer.
const StatusError* asStatusError(const base::Error& err);

// True when err, or an error it wraps, is an API answer with reason NotFound.
bool IsNotFoundErr(const base::Error& err);
// True when err, or an error it wraps, is an API answer with reason Conflict (a stale
// resourceVersion: the object changed since it was read).
bool isConflict(const base::Error& err);
// True when err, or an error it wraps, is an API answer with reason AlreadyExists.
bool isAlreadyExists(const base::Error& err);

// What a request was about, for messages when the server's answer says nothing of its own.
struct RequestTarget {
  std::string verb;      // get, list, create, update, delete
  std::string resource;  // daemonsets.apps, configmaps
  std::string name;      // empty for list and create
};

// The error for an answer outside 2xx, as Kubernetes clients present it: the Status message
// when the body is a Status object, else a text after the HTTP status such as
// "the server could not find the requested resource (get daemonsets.apps aws-node)".
base::Error statusErrorFromResponse(long httpStatus, const std::string& body,
                                    const RequestTarget& target);

}  // namespace qvex::k8s
