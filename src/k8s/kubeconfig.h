// The kubeconfig file read into a model, and its current context flattened for a REST client.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace YAML {
class Node;
}

namespace qvex::k8s {

// A cluster entry. File paths are absolute: relative ones were resolved against the folder of
// the kubeconfig, as kubectl does.
struct Cluster {
  std::string server;
  std::string certificateAuthority;      // CA file
  std::string certificateAuthorityData;  // CA bytes (decoded from the file's Base64)
  bool insecureSkipTLSVerify = false;
  std::string tlsServerName;
  std::string proxyURL;
};

struct ExecEnvVar {
  std::string name;
  std::string value;
};

// A credential plugin run to obtain credentials (`aws eks get-token`, `kubelogin`...).
struct ExecConfig {
  std::string apiVersion;  // of the ExecCredential exchanged with the plugin
  std::string command;  // absolute when the file gave a path with a slash; else looked up on PATH
  std::vector<std::string> args;
  std::vector<ExecEnvVar> env;
  bool provideClusterInfo = false;
  // "Never", "IfAvailable" or "Always"; as in the file, except that the v1beta1 and v1alpha1
  // plugin versions default an empty mode to "IfAvailable", as kubectl does.
  std::string interactiveMode;
  std::string installHint;
};

// A user entry (kubectl calls them AuthInfo). Paths as in Cluster.
struct AuthInfo {
  std::string token;
  std::string tokenFile;
  std::string clientCertificate;
  std::string clientCertificateData;  // decoded bytes
  std::string clientKey;
  std::string clientKeyData;  // decoded bytes
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  // Name of an auth-provider plugin (gcp, oidc, azure...), kept only to refuse it clearly.
  std::string authProvider;
};

// A context entry; named KubeContext so it is never mistaken for base::Context.
struct KubeContext {
  std::string cluster;
  std::string user;
  std::string defaultNamespace;  // `namespace` in the file
};

struct Kubeconfig {
  std::string path;  // the file as given; relative paths inside were resolved against its folder
  std::map<std::string, Cluster> clusters;
  std::map<std::string, AuthInfo> users;
  std::map<std::string, KubeContext> contexts;
  std::string currentContext;
  // The parsed document exactly as read (relative paths unresolved, unknown fields kept), so that a
  // writer can merge into the file without losing what this model does not hold. Copies share
  // it: YAML::Clone it before changing it for one copy. (Held through a pointer so that yaml-cpp's
  // headers stay out of this one.)
  std::shared_ptr<const YAML::Node> document;
};

// Reads and parses the kubeconfig at path. A missing file fails as "stat <path>: no such file or
// directory"; an empty file is an empty configuration.
base::Result<Kubeconfig> loadKubeconfig(const std::string& path);

// Parses kubeconfig text; path names the file in messages and anchors relative paths.
base::Result<Kubeconfig> parseKubeconfig(std::string_view content, const std::string& path);

// Transport security towards the API server. CA and client credentials come either as a file
// (absolute path) or as bytes, never both.
struct TLSConfig {
  bool insecure = false;   // skip verification of the server certificate
  std::string serverName;  // name to verify the server certificate against, when not the host
  std::string caFile;
  std::string caData;
  std::string certFile;
  std::string certData;
  std::string keyFile;
  std::string keyData;
};

// Everything a REST client needs to talk to the current context's cluster as its user.
struct RestConfig {
  std::string kubeconfigPath;
  std::string contextName;
  std::string clusterName;
  std::string userName;  // empty when the context names no user: requests go unauthenticated
  std::string defaultNamespace;

  std::string host;  // the cluster's server URL, as written
  std::string proxyURL;
  TLSConfig tls;

  // Credentials. A client certificate may come with one of the others; token and basic auth
  // exclude each other.
  std::string bearerToken;      // the token, or the trimmed content of bearerTokenFile
  std::string bearerTokenFile;  // re-read by the client so that a rotated token is picked up
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;

  // The cluster as a credential plugin sees it when the user asks for provideClusterInfo.
  Cluster cluster;
};

// Loads the kubeconfig at kubeconfigPath and flattens its current context's cluster and user into
// a RestConfig. There is no in-cluster fallback: an empty path is an error. Fails when the file
// cannot be read or parsed, has no current context, names a context, cluster or user that it does
// not define, the cluster has no server, or the entries contradict themselves.
base::Result<RestConfig> resolveRestConfig(const std::string& kubeconfigPath);

}  // namespace qvex::k8s
