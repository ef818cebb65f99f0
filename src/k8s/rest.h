// The REST layer of the Kubernetes API: objects as JSON documents, read, listed, created,
// updated and deleted over one connection-reusing HTTP client.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "k8s/auth.h"
#include "k8s/kubeconfig.h"

namespace qvex::k8s {

// An API object as the server sent it. Every field survives a read-modify-update, including
// those this program knows nothing of. (Declared only: code that reads objects includes
// <nlohmann/json.hpp>.)
using Object = nlohmann::json;

// A kind of object as the API paths name it.
struct Resource {
  std::string group;  // empty for the core group
  std::string version;
  std::string plural;
  std::string kind;

  std::string apiVersion() const { return group.empty() ? version : group + "/" + version; }
  // "daemonsets.apps", "configmaps": how messages name the resource.
  std::string qualified() const { return group.empty() ? plural : plural + "." + group; }
};

extern const Resource kDaemonSets;
extern const Resource kDeployments;
extern const Resource kConfigMaps;

// Talks to one API server as one user. Requests made one after another share a connection.
// Every request ends when its context ends. A 401 answer to a request made with plugin or
// token-file credentials drops them and the request is sent once more with fresh ones.
// Errors of answers carry a StatusError (see status.h); errors of requests that got no answer
// read like "Get \"https://host/api/...\": <cause>".
class RestClient {
 public:
  // caPEM, certPEM and keyPEM are the TLS material the kubeconfig gives, already loaded.
  RestClient(const RestConfig& config, std::string caPEM, std::string certPEM, std::string keyPEM);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  base::Result<Object> Get(const base::Context& ctx, const Resource& resource,
                           const std::string& ns, const std::string& name) const;
  // The items of a list in the order the server gave them; ns empty lists across all
  // namespaces; labelSelector empty selects everything.
  base::Result<std::vector<Object>> List(const base::Context& ctx, const Resource& resource,
                                         const std::string& ns,
                                         const std::string& labelSelector) const;
  // Sends object as it is (apiVersion and kind filled in when missing); returns the object as
  // the server stored it.
  base::Result<Object> Create(const base::Context& ctx, const Resource& resource,
                              const std::string& ns, const Object& object) const;
  // Replaces the object named by object's metadata.name. Its metadata.resourceVersion makes the
  // update conditional: a stale one is refused with a Conflict.
  base::Result<Object> Update(const base::Context& ctx, const Resource& resource,
                              const std::string& ns, const Object& object) const;
  base::Result<void> Delete(const base::Context& ctx, const Resource& resource,
                            const std::string& ns, const std::string& name) const;

  // Connections opened so far, over every HTTP client this one has used.
  long connectionsOpened() const;
  // How many times an exec credential plugin has run.
  int execRuns() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Small readers of object fields that tolerate absent members (a status not yet written reads
// as zeros, a missing name as empty).
std::string ObjectName(const Object& object);
std::string ObjectNamespace(const Object& object);
// An integer member of the object's status, 0 when absent.
long long StatusCount(const Object& object, const char* field);

}  // namespace qvex::k8s
