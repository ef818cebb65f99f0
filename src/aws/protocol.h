// The call layer of the AWS services: the query protocol (EC2, IAM, STS) and REST-JSON (EKS),
// with SigV4 signing, the standard retry mode and the parsing of AWS error answers.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/session.h"
#include "aws/sigv4.h"
#include "base/context.h"
#include "base/error.h"

namespace qvex::aws {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The detail of errors that carry an AWS error answer, reachable through any wrapping with
// base::errors::as<APIError>.
struct APIError {
  std::string service;    // "EC2", "EKS", "IAM", "STS", "S3"
  std::string operation;  // "DescribeCluster"
  long httpStatus = 0;
  std::string code;  // "ResourceNotFoundException"
  std::string message;
  std::string requestID;
};

// AWS query protocol (EC2 2016-11-15, IAM 2010-05-08, STS 2011-06-15): POST form-encoded Action,
// Version and params; returns the answer's XML text. Errors read as the AWS SDKs print them:
//   operation error EC2: DescribeVpcs, https response error StatusCode: 400, RequestID: ...,
//   api error InvalidVpcID.NotFound: The vpc ID 'vpc-1' does not exist
base::Result<std::string> callQuery(const base::Context& ctx, const ServiceClient& svc,
                                    std::string_view action, const QueryParams& params);

// REST-JSON (EKS): method and path (already percent-encoded, relative to the endpoint), query
// parameters (not encoded) and an optional JSON body; returns the answer's JSON (an empty object
// for an empty answer).
base::Result<nlohmann::json> callRESTJSON(const base::Context& ctx, const ServiceClient& svc,
                                          std::string_view operation, std::string_view method,
                                          const std::string& path, const QueryParams& query,
                                          const std::optional<nlohmann::json>& body = std::nullopt);

// REST-JSON to a service outside the Service list (the SSO portal): serviceName names it in error
// texts and svc.Service is not used. Extra headers are sent (and signed, when svc has
// credentials) as given.
base::Result<nlohmann::json> callRESTJSONAs(
    const base::Context& ctx, const ServiceClient& svc, std::string_view serviceName,
    std::string_view operation, std::string_view method, const std::string& path,
    const QueryParams& query, const base::http::Headers& headers,
    const std::optional<nlohmann::json>& body = std::nullopt);

// One REST-XML request (S3). Answers outside 2xx fail with an APIError decoded from S3's <Error>
// document; an error answer without a body (every answer to HEAD) is named for its status:
// 301 "PermanentRedirect", 400 "BadRequest", 403 "Forbidden", 404 "NotFound", 409 "Conflict",
// 412 "PreconditionFailed".
struct RESTXMLRequest {
  std::string operation;  // "GetObject"
  std::string method;
  // Put before the endpoint's host: "bucket." for S3's virtual-hosted addressing.
  std::string hostPrefix;
  std::string path;  // percent-encoded, relative to the endpoint's base path
  QueryParams query;
  base::http::Headers headers;
  std::string body;
  // A non-2xx answer for which this is true is the call's answer rather than its error, and is not
  // retried (HeadBucket's redirect, which names the bucket's region).
  std::function<bool(const base::http::Response&)> acceptAnswer;
};

// Sends request to svc with the session's signing, retries and quota; returns the whole answer
// (status, headers, body).
base::Result<base::http::Response> callRESTXML(const base::Context& ctx, const ServiceClient& svc,
                                               const RESTXMLRequest& request);

// The SigV4 options of service's requests to endpoint at time. S3 signs its path as sent (keys
// are encoded once, and "." segments or "//" are part of a key, not a path to tidy up) and gets
// the payload hash in x-amz-content-sha256; the other services take the signer's defaults.
SigningOptions signingOptionsFor(Service service, const Endpoint& endpoint,
                                 std::chrono::system_clock::time_point time);

// The parts of an endpoint URL a request is built from: "https://host:8443/base" gives the scheme
// "https", the host "host:8443" (default ports dropped, as the Host header and the signature
// carry it) and the base path "/base" (no trailing slash; empty for none).
struct EndpointURL {
  std::string scheme;
  std::string host;
  std::string basePath;
};
base::Result<EndpointURL> parseEndpointURL(std::string_view url);

// True when err carries an AWS error answer with this code, through any wrapping.
bool isErrorCode(const base::Error& err, std::string_view code);

}  // namespace qvex::aws
