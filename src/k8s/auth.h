// Credentials of the kubeconfig user for requests to the API server: static and file tokens,
// basic auth, and exec credential plugins with their cached answers.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "k8s/kubeconfig.h"

namespace qvex::k8s {

// What an exec credential plugin handed back.
struct ExecCredential {
  std::string token;
  std::string clientCertPEM;
  std::string clientKeyPEM;
  // When the plugin gives none, the credential stays valid until the server refuses it.
  std::optional<std::chrono::system_clock::time_point> expiry;
};

// Decodes a plugin's standard output: an ExecCredential of apiVersion (the one the kubeconfig
// asked for) holding a token or a client certificate and key.
base::Result<ExecCredential> ParseExecCredential(std::string_view output,
                                                 const std::string& apiVersion);

// The ExecCredential put into KUBERNETES_EXEC_INFO for the plugin: never interactive; the cluster
// (server, TLS settings, CA bytes in caPEM) only when the kubeconfig asks for provideClusterInfo.
std::string ExecInfo(const ExecConfig& exec, const Cluster& cluster, const std::string& caPEM);

// Runs the plugin under ctx, its standard input empty and its standard error passed through to
// ours as kubectl does, and decodes its answer.
base::Result<ExecCredential> RunExecPlugin(const base::Context& ctx, const ExecConfig& exec,
                                           const Cluster& cluster, const std::string& caPEM);

// What one request carries for authentication.
struct RequestCredentials {
  std::string authorization;  // the Authorization header's value; empty for none
  // A client certificate obtained from an exec plugin (the kubeconfig's own certificate is part
  // of the connection settings instead).
  std::string clientCertPEM;
  std::string clientKeyPEM;
};

// The credential source of one client. Safe for concurrent use.
class Authenticator {
 public:
  // caPEM is the cluster's CA as loaded, handed to exec plugins that ask for cluster info.
  Authenticator(const RestConfig& config, std::string caPEM);

  // The credentials for the next request: a cached plugin answer while it has not expired, else a
  // fresh one; the token file's content, re-read at most once a minute, as kubectl does.
  base::Result<RequestCredentials> Credentials(const base::Context& ctx);

  // The server answered 401 to a request made with these credentials: drops what was cached so
  // the next call obtains them afresh. True when that can change anything (a plugin or a token
  // file), so the request is worth one more try.
  bool Refused(const RequestCredentials& used);

  // How many times the exec plugin has run (for tests of the cache).
  int execRuns() const;

 private:
  std::string fileToken(std::chrono::steady_clock::time_point now);

  RestConfig config_;
  std::string caPEM_;
  mutable std::mutex mutex_;
  std::optional<ExecCredential> cached_;
  int execRuns_ = 0;
  std::string fileToken_;
  std::optional<std::chrono::steady_clock::time_point> fileReadAt_;
};

}  // namespace qvex::k8s
