// Whether the kubeconfig's current context reaches the run's cluster.
#include "install/kube_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "base/strings.h"

namespace qvex::install {

namespace {

// Decides whether a kubeconfig context reaches the run's cluster by comparing strings alone,
// without any network call. The server URL and the cluster's endpoint are both brought to one
// spelling and compared, and a match settles it. Failing that, a host with an EKS suffix counts as
// another cluster. For other hosts, the cluster name and region in the exec plugin's arguments and
// environment are the evidence. The order matters: the suffix test would refuse the run's own
// endpoint if it came before the comparison.
std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The defaulted equality compares all four parts, so two URLs match only after normalise has put
// both into the same form.
struct ServerURL {
  std::string scheme;
  std::string host;  // lower case, without the port
  std::string port;  // empty for the scheme's default
  std::string path;  // without a trailing slash
  bool operator==(const ServerURL&) const = default;
};

// The parts of a server URL that name the place, spelled one way: "HTTPS://X.example:443/" and
// "https://x.example" are one server.
ServerURL normalise(std::string_view url) {
  ServerURL u;
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string_view::npos) {
    u.scheme = lower(url.substr(0, schemeEnd));
    url.remove_prefix(schemeEnd + 3);
  } else {
    u.scheme = "https";
  }
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(url.substr(slash));
  while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  const std::size_t colon = authority.rfind(':');
  // A colon with a ']' after it belongs to an IPv6 address and starts no port: "[::1]" stays
  // whole, while "[::1]:6443" gives port 6443.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    u.port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  u.host = lower(authority);
  if ((u.scheme == "https" && u.port == "443") || (u.scheme == "http" && u.port == "80")) {
    u.port.clear();
  }
  return u;
}

// Expects a host already lowered by normalise, as ends_with is case-sensitive.
bool isEKSEndpoint(const ServerURL& url) {
  return url.host.ends_with(".eks.amazonaws.com") || url.host.ends_with(".eks.amazonaws.com.cn");
}

// The value of the first of names in args ("--name VALUE" or "--name=VALUE").
std::optional<std::string> argument(const std::vector<std::string>& args,
                                    std::initializer_list<std::string_view> names) {
  // The earliest matching argument wins, whatever the order of names. A name that comes last
  // without a value gives nothing.
  for (std::size_t i = 0; i < args.size(); ++i) {
    for (std::string_view name : names) {
      if (args[i] == name && i + 1 < args.size()) return args[i + 1];
      // Requiring '=' right after the name keeps "--region" from matching "--regional=x".
      if (args[i].size() > name.size() && args[i].starts_with(name) &&
          args[i][name.size()] == '=') {
        return args[i].substr(name.size() + 1);
      }
    }
  }
  return std::nullopt;
}

// The --region argument goes before the environment, and a non-empty AWS_REGION before
// AWS_DEFAULT_REGION, in whatever order the variables are listed.
std::optional<std::string> execRegion(const k8s::ExecConfig& exec) {
  if (auto region = argument(exec.args, {"--region"})) return region;
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    for (const k8s::ExecEnvVar& var : exec.env) {
      if (var.name == name && !var.value.empty()) return var.value;
    }
  }
  return std::nullopt;
}

}  // namespace

KubeTarget judgeKubeTarget(const k8s::RestConfig& config, const std::string& clusterName,
                           const std::string& region, const aws::ClusterAnswer* answer) {
  const std::string context =
      fmt::format("the kubeconfig's context {} ({})", base::quote(config.contextName),
                  base::quote(config.kubeconfigPath));
  const std::string wayOn = fmt::format(
      "nothing was changed: give --kubeconfig a kubeconfig whose current context is cluster {}'s, "
      "or make that context the current one with kubectl config use-context",
      base::quote(clusterName));
  const ServerURL server = normalise(config.host);
  // A null answer, a failed one and one without a cluster all become a null eks here.
  const aws::Cluster* eks =
      answer != nullptr && *answer && (*answer)->Cluster ? &*(*answer)->Cluster : nullptr;
  // An empty endpoint must not be compared, since it would equal an empty server URL and pass as
  // the same cluster.
  if (eks != nullptr && !eks->Endpoint.empty() && normalise(eks->Endpoint) == server) {
    return {KubeTarget::Verdict::Same, ""};
  }
  if (isEKSEndpoint(server)) {
    const std::string why =
        eks != nullptr
            ? fmt::format("not the endpoint of cluster {} ({})", base::quote(clusterName),
                          eks->Endpoint.empty() ? "none yet" : eks->Endpoint)
            : fmt::format("and EKS knows no cluster {} in {}", base::quote(clusterName), region);
    return {KubeTarget::Verdict::Other,
            fmt::format("{} reaches the EKS endpoint {}, {}; {}", context,
                        base::bareOrQuoted(config.host), why, wayOn)};
  }
  // A tunnel or a proxy: the credentials are what can still name the cluster.
  std::optional<std::string> named, namedRegion;
  if (config.exec) {
    named = argument(config.exec->args, {"--cluster-name", "--cluster-id", "-i"});
    namedRegion = execRegion(*config.exec);
  }
  // A region is held against the context only when the credentials give one. For cluster demo in
  // us-east-1, credentials for demo in eu-west-1 are refused, while demo without a region is
  // accepted.
  if (named && (*named != clusterName || (namedRegion && *namedRegion != region))) {
    return {KubeTarget::Verdict::Other,
            fmt::format("{} reaches {} with credentials for cluster {}{}, not for cluster {} in "
                        "{}; {}",
                        context, base::bareOrQuoted(config.host), base::quote(*named),
                        namedRegion ? " in " + base::bareOrQuoted(*namedRegion) : "",
                        base::quote(clusterName), region, wayOn)};
  }
  if (named) return {KubeTarget::Verdict::Same, ""};
  return {KubeTarget::Verdict::Unnamed,
          fmt::format("{} reaches {}, which nothing shows to be cluster {} (it is not the "
                      "cluster's EKS endpoint, and no credentials in it name the cluster); it is "
                      "used as that cluster's",
                      context, base::bareOrQuoted(config.host), base::quote(clusterName))};
}

}  // namespace qvex::install
