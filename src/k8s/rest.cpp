// The REST layer of the Kubernetes API.
#include "k8s/rest.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/strings.h"
#include "k8s/api_errors.h"

namespace qvex::k8s {

// Turns calls on API objects into HTTP requests and the answers back into JSON. The public verbs
// build a path from resource, namespace and name, then go through Impl::send, which adds the
// headers, sends via sendOnce and maps failures to errors. sendOnce asks the authenticator for
// credentials on each attempt and picks the HTTP client: the ordinary one, or one built around a
// certificate found in those credentials. That second client is shared between calls and guarded
// by certMutex.
const Resource kDaemonSets{"apps", "v1", "daemonsets", "DaemonSet"};
const Resource kDeployments{"apps", "v1", "deployments", "Deployment"};
const Resource kConfigMaps{"", "v1", "configmaps", "ConfigMap"};

namespace {

using base::Error;
using base::Result;
namespace http = base::http;

std::string collectionPath(const Resource& r, const std::string& ns) {
  // The core group has an empty name and lives under /api, named groups under /apis: configmaps in
  // namespace a give /api/v1/namespaces/a/configmaps, deployments give
  // /apis/apps/v1/namespaces/a/deployments. An empty ns drops the namespace part, which addresses
  // the resource across the cluster.
  std::string path = r.group.empty() ? "/api/" + r.version : "/apis/" + r.group + "/" + r.version;
  if (!ns.empty()) path += "/namespaces/" + http::URIEncode(ns);
  return path + "/" + r.plural;
}

std::string objectPath(const Resource& r, const std::string& ns, const std::string& name) {
  return collectionPath(r, ns) + "/" + http::URIEncode(name);
}

}  // namespace

struct RestClient::Impl {
  RestConfig config;
  http::ClientOptions options;
  std::string base;  // the server URL without a trailing slash
  http::Client client;
  mutable Authenticator auth;

  // A client whose connections present the certificate an exec plugin handed out; replaced when
  // the plugin hands out another.
  mutable std::mutex certMutex;
  // Handed out as a shared_ptr so that a request still running on a replaced client keeps it alive
  // until it returns.
  mutable std::shared_ptr<http::Client> certClient;
  mutable std::string certClientPEM;
  mutable long retiredConnections = 0;

  // The initialisers run in declaration order, so options takes its copy of o before client moves
  // from it; that copy is the template for later certificate clients. Declaring options below
  // client would leave it copying a moved-from value.
  Impl(const RestConfig& c, http::ClientOptions o, std::string caPEM)
      : config(c), options(o), client(std::move(o)), auth(c, std::move(caPEM)) {
    base = c.host;
    while (!base.empty() && base.back() == '/') base.pop_back();
  }

  // Gives null when the credentials carry no certificate, which tells sendOnce to use the ordinary
  // client. Otherwise the cached client is reused, with its connections, while the certificate
  // text stays the same, and is rebuilt when it differs.
  std::shared_ptr<const http::Client> clientFor(const RequestCredentials& creds) const {
    if (creds.clientCertPEM.empty()) return {};
    std::lock_guard lock(certMutex);
    if (!certClient || certClientPEM != creds.clientCertPEM) {
      // Starting from the stored options carries the CA, server name and proxy over; only the
      // certificate and key change.
      http::ClientOptions o = options;
      o.tls.clientCertPEM = creds.clientCertPEM;
      o.tls.clientKeyPEM = creds.clientKeyPEM;
      if (certClient) retiredConnections += certClient->connectionsOpened();
      certClient = std::make_shared<http::Client>(std::move(o));
      certClientPEM = creds.clientCertPEM;
    }
    return certClient;
  }

  Result<http::Response> sendOnce(const base::Context& ctx, const http::Request& request,
                                  RequestCredentials& used) const {
    auto creds = auth.Credentials(ctx);
    if (!creds) return creds.error();
    // Recorded before the request goes out, so send can tell the authenticator which credentials a
    // 401 refers to.
    used = *creds;
    // Works on a copy, so a second attempt starts from the bare request and does not carry the
    // refused Authorization header beside the new one.
    http::Request r = request;
    if (!creds->authorization.empty())
      r.headers.emplace_back("Authorization", creds->authorization);
    auto certClient = clientFor(*creds);
    return certClient ? certClient->Do(ctx, r) : client.Do(ctx, r);
  }

  // Sends a request and decodes a successful answer; target names it in error texts.
  Result<Object> send(const base::Context& ctx, const std::string& method, const std::string& path,
                      const std::string& query, const Object* body,
                      const RequestTarget& target) const {
    http::Request request;
    request.method = method;
    request.url = base + path + (query.empty() ? "" : "?" + query);
    request.headers = {{"Accept", "application/json"}, {"User-Agent", "qvex-setup"}};
    if (body != nullptr) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body->dump();
    }
    auto failed = [&](const Error& inner) {
      return base::wrapAs(fmt::format("{} {}: {}", http::MethodWord(method),
                                      base::quote(request.url), inner.message()),
                          inner);
    };

    RequestCredentials used;
    auto response = sendOnce(ctx, request, used);
    // Refused decides whether another try is made. There is at most one: a second 401 falls
    // through to the status check below and is reported like other failed statuses.
    if (response && response->status == 401 && auth.Refused(used)) {
      response = sendOnce(ctx, request, used);
    }
    if (!response) return failed(response.error());
    if (response->status < 200 || response->status > 299) {
      return statusErrorFromResponse(response->status, response->body, target);
    }
    // An empty body gives a null JSON value, not an empty object. Get passes it on as success,
    // while List reports it as a decoding failure.
    if (response->body.empty()) return Object();
    auto doc = Object::parse(response->body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
      return Error(fmt::format("failed to decode the answer to {} {}: not JSON", method,
                               base::quote(request.url)));
    }
    return doc;
  }
};

RestClient::RestClient(const RestConfig& config, std::string caPEM, std::string certPEM,
                       std::string keyPEM) {
  http::ClientOptions options;
  options.tls.caPEM = caPEM;
  options.tls.clientCertPEM = std::move(certPEM);
  options.tls.clientKeyPEM = std::move(keyPEM);
  options.tls.insecureSkipVerify = config.tls.insecure;
  options.tls.serverName = config.tls.serverName;
  if (!config.proxyURL.empty()) options.proxy = config.proxyURL;
  // caPEM is moved only here, after options took its copy above, because the authenticator needs
  // the CA as well.
  impl_ = std::make_unique<Impl>(config, std::move(options), std::move(caPEM));
}

// Defined here, where Impl is complete, since unique_ptr cannot delete a type that is only
// declared.
RestClient::~RestClient() = default;

Result<Object> RestClient::Get(const base::Context& ctx, const Resource& resource,
                               const std::string& ns, const std::string& name) const {
  return impl_->send(ctx, "GET", objectPath(resource, ns, name), "", nullptr,
                     {"get", resource.qualified(), name});
}

Result<std::vector<Object>> RestClient::List(const base::Context& ctx, const Resource& resource,
                                             const std::string& ns,
                                             const std::string& labelSelector) const {
  std::string query;
  if (!labelSelector.empty()) query = "labelSelector=" + http::URIEncode(labelSelector);
  auto list = impl_->send(ctx, "GET", collectionPath(resource, ns), query, nullptr,
                          {"get", resource.qualified(), ""});
  if (!list) return list.error();
  std::vector<Object> items;
  if (!list->is_object()) return Error("failed to decode the list of " + resource.qualified());
  auto it = list->find("items");
  // A missing or null items member counts as an empty list; another non-array value is an error.
  if (it == list->end() || it->is_null()) return items;
  if (!it->is_array()) return Error("failed to decode the list of " + resource.qualified());
  for (auto& item : *it) {
    // List items come without their type; give them one so they can be sent back as they are.
    if (item.is_object()) {
      if (!item.contains("apiVersion")) item["apiVersion"] = resource.apiVersion();
      if (!item.contains("kind")) item["kind"] = resource.kind;
    }
    items.push_back(std::move(item));
  }
  return items;
}

namespace {

Object typed(const Resource& resource, const Object& object) {
  Object out = object;
  if (out.is_object()) {
    if (!out.contains("apiVersion")) out["apiVersion"] = resource.apiVersion();
    if (!out.contains("kind")) out["kind"] = resource.kind;
  }
  return out;
}

}  // namespace

Result<Object> RestClient::Create(const base::Context& ctx, const Resource& resource,
                                  const std::string& ns, const Object& object) const {
  Object body = typed(resource, object);
  return impl_->send(ctx, "POST", collectionPath(resource, ns), "", &body,
                     {"post", resource.qualified(), ""});
}

Result<Object> RestClient::Update(const base::Context& ctx, const Resource& resource,
                                  const std::string& ns, const Object& object) const {
  Object body = typed(resource, object);
  std::string name = ObjectName(object);
  // Without a name objectPath would yield the collection path plus a slash, so the request would
  // no longer address one object.
  if (name.empty()) return Error("resource name may not be empty");
  return impl_->send(ctx, "PUT", objectPath(resource, ns, name), "", &body,
                     {"put", resource.qualified(), name});
}

Result<void> RestClient::Delete(const base::Context& ctx, const Resource& resource,
                                const std::string& ns, const std::string& name) const {
  if (name.empty()) return Error("resource name may not be empty");
  auto r = impl_->send(ctx, "DELETE", objectPath(resource, ns, name), "", nullptr,
                       {"delete", resource.qualified(), name});
  if (!r) return r.error();
  return {};
}

long RestClient::connectionsOpened() const {
  // clientFor changes certClient and retiredConnections under this lock, so a swap cannot be seen
  // halfway. With 2 connections on the ordinary client, 3 retired and 1 on the current certificate
  // client, the answer is 6.
  std::lock_guard lock(impl_->certMutex);
  long n = impl_->client.connectionsOpened() + impl_->retiredConnections;
  if (impl_->certClient) n += impl_->certClient->connectionsOpened();
  return n;
}

int RestClient::execRuns() const { return impl_->auth.execRuns(); }

std::string ObjectName(const Object& object) {
  if (!object.is_object()) return "";
  auto m = object.find("metadata");
  if (m == object.end() || !m->is_object()) return "";
  auto n = m->find("name");
  return n != m->end() && n->is_string() ? n->get<std::string>() : "";
}

std::string ObjectNamespace(const Object& object) {
  if (!object.is_object()) return "";
  auto m = object.find("metadata");
  if (m == object.end() || !m->is_object()) return "";
  auto n = m->find("namespace");
  return n != m->end() && n->is_string() ? n->get<std::string>() : "";
}

// Only integers count: a member holding 2 gives 2, while the text "2" or the fraction 2.5 gives 0,
// as does a missing status.
long long StatusCount(const Object& object, const char* field) {
  if (!object.is_object()) return 0;
  auto s = object.find("status");
  if (s == object.end() || !s->is_object()) return 0;
  auto v = s->find(field);
  return v != s->end() && v->is_number_integer() ? v->get<long long>() : 0;
}

}  // namespace qvex::k8s
