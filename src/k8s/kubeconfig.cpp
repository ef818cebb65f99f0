// Reading kubeconfig files with kubectl's semantics, and flattening the current context.
#include "k8s/kubeconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/base64.h"
#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "k8s/yaml_reader.h"

namespace qvex::k8s {
namespace {

using base::Error;
using base::Result;

// Field readers. Every error names the place in the file ("cluster \"c\": server"); kubeconfig
// values can be secrets, so no message repeats a value.

Result<std::string> readString(const YAML::Node& node, const std::string& where) {
  // Absent, null and empty all read as an empty string, so a caller cannot tell a bare "server:"
  // from a missing one; required fields are tested for emptiness later, by the validate functions.
  // IsDefined has to come first: yaml-cpp throws when the node of a missing key is asked for its
  // type.
  if (!node.IsDefined() || node.IsNull()) return std::string();
  // Plain scalars that YAML would read as numbers or booleans are kept as written.
  if (!node.IsScalar()) return Error(where + ": expected a string");
  return node.Scalar();
}

Result<bool> readBool(const YAML::Node& node, const std::string& where) {
  // Leaving the key out means false, so insecure-skip-tls-verify has to be spelled out in the file
  // before verification is turned off.
  if (!node.IsDefined() || node.IsNull()) return false;
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", which is how the test below tells true
  // from "true". A value with an explicit YAML tag is refused as well.
  bool value = false;
  // A quoted "true" is a string, not a boolean; kubectl refuses it too.
  if (!node.IsScalar() || node.Tag() != "?" || !YAML::convert<bool>::decode(node, value)) {
    return Error(where + ": expected true or false");
  }
  return value;
}

Result<std::vector<std::string>> readStringList(const YAML::Node& node, const std::string& where) {
  std::vector<std::string> out;
  if (!node.IsDefined() || node.IsNull()) return out;
  if (!node.IsSequence()) return Error(where + ": expected a list");
  for (std::size_t i = 0; i < node.size(); ++i) {
    // A null item becomes an empty string instead of being dropped, so the items after it keep
    // their positions. Indexes in messages count from zero: a bad third argument is reported as
    // args[2].
    auto s = readString(node[i], where + "[" + std::to_string(i) + "]");
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

// Binary fields are Base64 in the file.
Result<std::string> readBytes(const YAML::Node& node, const std::string& where) {
  // Reading the text first gives Base64 fields the same treatment of absent and null as plain
  // strings; the decoder then sees an empty string.
  auto text = readString(node, where);
  if (!text) return text.error();
  auto bytes = base::decodeBase64(*text);
  if (!bytes) return base::wrap(where, bytes.error());
  return bytes;
}

// A mapping, or null for an absent or empty one.
Result<YAML::Node> readMapping(const YAML::Node& node, const std::string& where) {
  // The node of a missing key is swapped for a real null node, so callers can test the result with
  // IsNull alone, without the exception an undefined node would raise.
  if (!node.IsDefined() || node.IsNull()) return YAML::Node(YAML::NodeType::Null);
  if (!node.IsMap()) return Error(where + ": expected a mapping");
  return node;
}

// Absolute path of ref as kubectl resolves it: relative to the kubeconfig's folder, cleaned.
std::string resolvePath(const std::filesystem::path& base, const std::string& ref) {
  // An unset path has to stay empty: joined to the folder it would become the folder itself, and
  // the validation would take the field as set. An absolute path is returned as written, without
  // cleaning.
  if (ref.empty() || ref.front() == '/') return ref;
  // The cleaning works on the text only, so the file need not exist and symlinks are not followed.
  // With base /etc/k, "../pki/ca.crt" becomes /etc/pki/ca.crt. "certs/" keeps its slash through
  // lexically_normal, and the loop below strips it, stopping short of the root "/".
  std::string out = (base / ref).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<Cluster> parseCluster(const YAML::Node& node, const std::string& where) {
  Cluster c;
  auto m = readMapping(node, where);
  if (!m) return m.error();
  // A cluster without a body is accepted with every field at its default. It is refused for having
  // no server only if the current context uses it, in validateCluster.
  if (m->IsNull()) return c;
  // Lookups go through a const reference on purpose. Node copies share their data, here with the
  // document kept in Kubeconfig, and yaml-cpp's non-const operator[] may add an entry for a key it
  // does not find.
  const YAML::Node& n = *m;
  auto field = [&](const char* key) { return where + ": " + key; };
  auto server = readString(n["server"], field("server"));
  if (!server) return server.error();
  c.server = std::move(*server);
  auto ca = readString(n["certificate-authority"], field("certificate-authority"));
  if (!ca) return ca.error();
  c.certificateAuthority = std::move(*ca);
  auto caData = readBytes(n["certificate-authority-data"], field("certificate-authority-data"));
  if (!caData) return caData.error();
  c.certificateAuthorityData = std::move(*caData);
  auto insecure = readBool(n["insecure-skip-tls-verify"], field("insecure-skip-tls-verify"));
  if (!insecure) return insecure.error();
  c.insecureSkipTLSVerify = *insecure;
  auto serverName = readString(n["tls-server-name"], field("tls-server-name"));
  if (!serverName) return serverName.error();
  c.tlsServerName = std::move(*serverName);
  auto proxy = readString(n["proxy-url"], field("proxy-url"));
  if (!proxy) return proxy.error();
  c.proxyURL = std::move(*proxy);
  return c;
}

// n must already be a mapping; parseAuthInfo makes sure of that with readMapping. Missing required
// fields are not an error here, they stay empty until validateExec looks at them.
Result<ExecConfig> parseExec(const YAML::Node& n, const std::string& where) {
  ExecConfig e;
  auto field = [&](const char* key) { return where + ": " + key; };
  auto apiVersion = readString(n["apiVersion"], field("apiVersion"));
  if (!apiVersion) return apiVersion.error();
  e.apiVersion = std::move(*apiVersion);
  auto command = readString(n["command"], field("command"));
  if (!command) return command.error();
  e.command = std::move(*command);
  auto args = readStringList(n["args"], field("args"));
  if (!args) return args.error();
  e.args = std::move(*args);
  const YAML::Node env = n["env"];
  if (env.IsDefined() && !env.IsNull()) {
    if (!env.IsSequence()) return Error(field("env") + ": expected a list");
    for (std::size_t i = 0; i < env.size(); ++i) {
      std::string at = field("env") + "[" + std::to_string(i) + "]";
      auto item = readMapping(env[i], at);
      if (!item) return item.error();
      const YAML::Node& entry = *item;
      ExecEnvVar var;
      // A null item still adds a variable with an empty name, which validateExec refuses if this
      // user is the one in use.
      if (!entry.IsNull()) {
        auto name = readString(entry["name"], at + ".name");
        if (!name) return name.error();
        auto value = readString(entry["value"], at + ".value");
        if (!value) return value.error();
        var = {std::move(*name), std::move(*value)};
      }
      e.env.push_back(std::move(var));
    }
  }
  auto provide = readBool(n["provideClusterInfo"], field("provideClusterInfo"));
  if (!provide) return provide.error();
  e.provideClusterInfo = *provide;
  auto mode = readString(n["interactiveMode"], field("interactiveMode"));
  if (!mode) return mode.error();
  e.interactiveMode = std::move(*mode);
  // Plugins written for the older protocol versions predate the setting; kubectl lets them
  // prompt when a terminal is there.
  if (e.interactiveMode.empty() && (e.apiVersion == "client.authentication.k8s.io/v1beta1" ||
                                    e.apiVersion == "client.authentication.k8s.io/v1alpha1")) {
    // With another apiVersion, v1 included, the mode stays empty, and validateExec then asks the
    // operator to choose one.
    e.interactiveMode = "IfAvailable";
  }
  auto hint = readString(n["installHint"], field("installHint"));
  if (!hint) return hint.error();
  e.installHint = std::move(*hint);
  return e;
}

Result<AuthInfo> parseAuthInfo(const YAML::Node& node, const std::string& where) {
  AuthInfo u;
  auto m = readMapping(node, where);
  if (!m) return m.error();
  if (m->IsNull()) return u;
  const YAML::Node& n = *m;
  auto field = [&](const char* key) { return where + ": " + key; };
  // One row per string field, so that key, target and decoding stay together. The pointers lead
  // into the local u and are used only before it is returned. Rows are read in order, so the first
  // bad field in the table is the one reported.
  struct StringField {
    const char* key;
    std::string* out;
    bool binary;
  };
  const StringField fields[] = {
      {"token", &u.token, false},
      {"tokenFile", &u.tokenFile, false},
      {"client-certificate", &u.clientCertificate, false},
      {"client-certificate-data", &u.clientCertificateData, true},
      {"client-key", &u.clientKey, false},
      {"client-key-data", &u.clientKeyData, true},
      {"username", &u.username, false},
      {"password", &u.password, false},
  };
  for (const StringField& f : fields) {
    auto v = f.binary ? readBytes(n[f.key], field(f.key)) : readString(n[f.key], field(f.key));
    if (!v) return v.error();
    *f.out = std::move(*v);
  }
  auto exec = readMapping(n["exec"], field("exec"));
  if (!exec) return exec.error();
  // A bare "exec:" counts as no plugin, but "exec: {}" is a mapping and sets u.exec with empty
  // fields, which validateExec refuses for having no command.
  if (!exec->IsNull()) {
    auto e = parseExec(*exec, field("exec"));
    if (!e) return e.error();
    u.exec = std::move(*e);
  }
  auto provider = readMapping(n["auth-provider"], field("auth-provider"));
  if (!provider) return provider.error();
  if (const YAML::Node& p = *provider; !p.IsNull()) {
    auto name = readString(p["name"], field("auth-provider") + ".name");
    if (!name) return name.error();
    // A non-empty authProvider is what makes validateUser refuse the entry, so a provider without
    // a name needs a placeholder to be noticed.
    u.authProvider = name->empty() ? "(unnamed)" : std::move(*name);
  }
  return u;
}

Result<KubeContext> parseContext(const YAML::Node& node, const std::string& where) {
  KubeContext c;
  auto m = readMapping(node, where);
  if (!m) return m.error();
  const YAML::Node& n = *m;
  // An empty context is kept too; resolveRestConfig reports that it names no cluster if it is the
  // current one.
  if (n.IsNull()) return c;
  auto field = [&](const char* key) { return where + ": " + key; };
  auto cluster = readString(n["cluster"], field("cluster"));
  if (!cluster) return cluster.error();
  c.cluster = std::move(*cluster);
  auto user = readString(n["user"], field("user"));
  if (!user) return user.error();
  c.user = std::move(*user);
  auto ns = readString(n["namespace"], field("namespace"));
  if (!ns) return ns.error();
  c.defaultNamespace = std::move(*ns);
  return c;
}

// Reads one of the named lists (clusters, users, contexts): entries of the form
// {name: N, <inner>: {...}}. Like kubectl, a name given twice is an error.
template <class T, class Parse>
Result<std::map<std::string, T>> parseNamedList(const YAML::Node& node, const char* list,
                                                const char* inner, const char* kind, Parse parse) {
  std::map<std::string, T> out;
  if (!node.IsDefined() || node.IsNull()) return out;
  if (!node.IsSequence()) return Error(std::string(list) + ": expected a list");
  for (std::size_t i = 0; i < node.size(); ++i) {
    // Until the name is known, an entry can only be identified by position, as in "clusters[1]:
    // name"; problems in its body are then reported by kind and name.
    std::string at = std::string(list) + "[" + std::to_string(i) + "]";
    auto item = readMapping(node[i], at);
    if (!item) return item.error();
    const YAML::Node& entry = *item;
    // Entries without a name are stored under the empty string, so a second one in the same list
    // counts as a duplicate.
    std::string name;
    if (!entry.IsNull()) {
      auto n = readString(entry["name"], at + ": name");
      if (!n) return n.error();
      name = std::move(*n);
    }
    std::string where = std::string(kind) + " " + base::quote(name);
    // An entry reduced to its name has an empty body.
    auto value = entry.IsNull() ? parse(YAML::Node(), where) : parse(entry[inner], where);
    // A malformed entry fails the whole file, even when the current context does not use it.
    // Contradictions between well-formed fields are checked later, for the entries in use only.
    if (!value) return value.error();
    // emplace does not overwrite: for a name already in the map it reports false and the earlier
    // entry stays.
    if (!out.emplace(name, std::move(*value)).second) {
      return Error("duplicate " + std::string(kind) + " " + base::quote(name));
    }
  }
  return out;
}

Result<Kubeconfig> parseDocument(const YAML::Node& doc, Kubeconfig cfg) {
  // cfg arrives with path and document already set by parseKubeconfig. An empty file returns it
  // with just those, which makes an empty configuration and not an error.
  if (!doc.IsDefined() || doc.IsNull()) return cfg;
  if (!doc.IsMap()) return Error("expected a mapping at the top level");
  auto clusters =
      parseNamedList<Cluster>(doc["clusters"], "clusters", "cluster", "cluster", parseCluster);
  if (!clusters) return clusters.error();
  cfg.clusters = std::move(*clusters);
  auto users = parseNamedList<AuthInfo>(doc["users"], "users", "user", "user", parseAuthInfo);
  if (!users) return users.error();
  cfg.users = std::move(*users);
  auto contexts =
      parseNamedList<KubeContext>(doc["contexts"], "contexts", "context", "context", parseContext);
  if (!contexts) return contexts.error();
  cfg.contexts = std::move(*contexts);
  auto current = readString(doc["current-context"], "current-context");
  if (!current) return current.error();
  cfg.currentContext = std::move(*current);
  return cfg;
}

// Runs once, after parsing has succeeded, and changes only the model: cfg.document keeps the paths
// as the file has them, which a writer relies on.
void resolvePaths(Kubeconfig& cfg) {
  std::error_code ec;
  // A relative kubeconfig path is anchored to the working directory at this moment, so later
  // directory changes do not affect the stored paths. If that directory cannot be determined, the
  // path is used as given.
  std::filesystem::path abs = std::filesystem::absolute(cfg.path, ec);
  if (ec) abs = cfg.path;
  // The folder is that of the path as given. When the kubeconfig is a symlink, references are
  // resolved next to the link, not next to its target.
  const std::filesystem::path base = abs.parent_path();
  for (auto& [name, c] : cfg.clusters) {
    c.certificateAuthority = resolvePath(base, c.certificateAuthority);
  }
  for (auto& [name, u] : cfg.users) {
    u.tokenFile = resolvePath(base, u.tokenFile);
    u.clientCertificate = resolvePath(base, u.clientCertificate);
    u.clientKey = resolvePath(base, u.clientKey);
    // A bare command name is looked up on PATH when the plugin runs; only paths are anchored.
    if (u.exec && u.exec->command.find('/') != std::string::npos) {
      // For a kubeconfig in /etc/k, "./bin/login" becomes /etc/k/bin/login, while plain "login"
      // never gets here and keeps its PATH lookup.
      u.exec->command = resolvePath(base, u.exec->command);
    }
  }
}

// Validation of the entries the current context uses. Messages start with the entry, so an
// operator knows what to fix.

std::string in(const char* kind, const std::string& name, const std::string& path) {
  return std::string(kind) + " " + base::quote(name) + " in kubeconfig " + base::quote(path);
}

// Checks that a referenced file can be opened, so that a wrong path shows now and by name.
Result<void> checkReadable(const std::string& file, const std::string& what) {
  // Only opening is tested; the content is neither read nor parsed here. O_CLOEXEC keeps the
  // descriptor from leaking into a process started meanwhile by another thread.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::wrap("failed to read " + what, base::pathError("open", file, errno));
  ::close(fd);
  return {};
}

Result<void> validateCluster(const std::string& name, const Cluster& c, const std::string& path) {
  if (c.server.empty()) return Error(in("cluster", name, path) + " has no server");
  // Refusing both forms here is what lets TLSConfig promise a file or bytes, never both;
  // validateUser does the same for the client certificate and key.
  if (!c.certificateAuthority.empty() && !c.certificateAuthorityData.empty()) {
    return Error(in("cluster", name, path) +
                 " sets both certificate-authority and certificate-authority-data");
  }
  // The path was made absolute by resolvePaths, so what is checked here is the same file that
  // RestConfig later names.
  if (!c.certificateAuthority.empty()) {
    auto r = checkReadable(c.certificateAuthority,
                           "certificate-authority of cluster " + base::quote(name));
    if (!r) return r;
  }
  if (!c.proxyURL.empty()) {
    // Only the scheme is shown: a proxy URL may carry a password.
    auto sep = c.proxyURL.find("://");
    // "proxy:3128" has no "://" and ends here. The message leaves out the value, as do the others
    // about this field.
    if (sep == std::string::npos) {
      return Error(in("cluster", name, path) +
                   " has a proxy-url without a scheme, must be http, https, or socks5");
    }
    std::string scheme = c.proxyURL.substr(0, sep);
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme != "http" && scheme != "https" && scheme != "socks5") {
      return Error(in("cluster", name, path) + " has a proxy-url with unsupported scheme " +
                   base::quote(scheme) + ", must be http, https, or socks5");
    }
  }
  return {};
}

Result<void> validateExec(const std::string& name, const ExecConfig& e, const std::string& path) {
  const std::string who = in("user", name, path) + ": exec plugin";
  if (e.command.empty()) return Error(who + " has no command");
  // The version is checked for presence only; one that is not known passes this function.
  if (e.apiVersion.empty()) return Error(who + " has no apiVersion");
  for (const ExecEnvVar& v : e.env) {
    if (v.name.empty()) return Error(who + " has an env entry without a name");
  }
  if (e.interactiveMode.empty()) {
    return Error(who + " has no interactiveMode (Never, IfAvailable or Always)");
  }
  // The comparison is exact, so "never" in lower case is refused.
  if (e.interactiveMode != "Never" && e.interactiveMode != "IfAvailable" &&
      e.interactiveMode != "Always") {
    return Error(who + " has an invalid interactiveMode " + base::quote(e.interactiveMode) +
                 " (Never, IfAvailable or Always)");
  }
  return {};
}

Result<void> validateUser(const std::string& name, const AuthInfo& u, const std::string& path) {
  // This comes before the other checks, so a user that has both an auth-provider and a token is
  // refused for the provider.
  if (!u.authProvider.empty()) {
    return Error(in("user", name, path) + " uses the auth-provider " + base::quote(u.authProvider) +
                 ", which is not supported; use an exec credential plugin instead");
  }
  // Either source counts as a token, and having both is allowed: resolveRestConfig then takes the
  // inline one. In the same way a username or a password alone already counts as basic auth.
  bool hasToken = !u.token.empty() || !u.tokenFile.empty();
  bool hasBasic = !u.username.empty() || !u.password.empty();
  if (hasToken && hasBasic) {
    return Error(in("user", name, path) +
                 " sets both a token and a username/password; only one is allowed");
  }
  if (!u.clientCertificate.empty() && !u.clientCertificateData.empty()) {
    return Error(in("user", name, path) +
                 " sets both client-certificate and client-certificate-data");
  }
  if (!u.clientKey.empty() && !u.clientKeyData.empty()) {
    return Error(in("user", name, path) + " sets both client-key and client-key-data");
  }
  bool hasCert = !u.clientCertificate.empty() || !u.clientCertificateData.empty();
  bool hasKey = !u.clientKey.empty() || !u.clientKeyData.empty();
  if (hasCert && !hasKey) {
    return Error(in("user", name, path) +
                 " has a client certificate but neither client-key nor client-key-data");
  }
  if (hasCert && !u.clientCertificate.empty()) {
    auto r = checkReadable(u.clientCertificate, "client-certificate of user " + base::quote(name));
    if (!r) return r;
  }
  // The key file is opened only when there is a certificate to go with it; inline key bytes have
  // nothing to open.
  if (hasCert && !u.clientKey.empty()) {
    auto r = checkReadable(u.clientKey, "client-key of user " + base::quote(name));
    if (!r) return r;
  }
  // A plugin is checked on its own terms and may stand beside a token, basic auth or a
  // certificate.
  if (u.exec) return validateExec(name, *u.exec, path);
  return {};
}

}  // namespace

// path is not opened here, it only labels messages and anchors relative references, so content may
// come from elsewhere. Syntax is parsed first, then the fields are read, and paths are resolved
// last.
Result<Kubeconfig> parseKubeconfig(std::string_view content, const std::string& path) {
  Kubeconfig cfg;
  cfg.path = path;
  // Both parsing stages report through this, so each failure names the file once. It quotes path
  // and not cfg.path, since cfg has been moved from by the time the second stage can fail.
  auto fail = [&](const Error& e) {
    return base::wrap("failed to load kubeconfig " + base::quote(path), e);
  };
  auto loaded =
      catchYAML([&content]() -> Result<YAML::Node> { return loadYAML(std::string(content)); },
                [](const YAMLProblem& p) {
                  return Error("line " + std::to_string(p.line) + ", column " +
                               std::to_string(p.column) + ": " + p.message);
                });
  if (!loaded) return fail(loaded.error());
  cfg.document = std::make_shared<const YAML::Node>(*std::move(loaded));
  // A handle of its own: cfg is moved into the call that reads the document.
  YAML::Node document = *cfg.document;
  // Reading fields can still make yaml-cpp throw, hence a second catchYAML around it. From here on
  // cfg is moved from and only parsed may be used.
  auto parsed = catchYAML([&document, &cfg] { return parseDocument(document, std::move(cfg)); },
                          [](const YAMLProblem& p) { return Error(p.message); });
  if (!parsed) return fail(parsed.error());
  resolvePaths(*parsed);
  return parsed;
}

Result<Kubeconfig> loadKubeconfig(const std::string& path) {
  struct stat st {};
  // The call is made for its error alone, st is not read afterwards. It comes before readFile so
  // that a missing file is reported as a failed stat.
  if (::stat(path.c_str(), &st) != 0) return base::pathError("stat", path, errno);
  auto content = base::readFile(path);
  if (!content) return content.error();
  return parseKubeconfig(*content, path);
}

Result<RestConfig> resolveRestConfig(const std::string& kubeconfigPath) {
  if (kubeconfigPath.empty()) return Error("no kubeconfig file given: the path is empty");
  auto loaded = loadKubeconfig(kubeconfigPath);
  if (!loaded) return loaded.error();
  // cfg, path, ctx and cluster all refer into loaded, which lives until the function returns; what
  // goes into the RestConfig is copied out of them.
  const Kubeconfig& cfg = *loaded;
  const std::string& path = cfg.path;

  if (cfg.currentContext.empty()) {
    return Error("kubeconfig " + base::quote(path) +
                 " has no current context; choose one with \"kubectl config use-context\"");
  }
  auto ctxIt = cfg.contexts.find(cfg.currentContext);
  if (ctxIt == cfg.contexts.end()) {
    return Error("current context " + base::quote(cfg.currentContext) +
                 " is not defined in kubeconfig " + base::quote(path));
  }
  const KubeContext& ctx = ctxIt->second;
  if (ctx.cluster.empty())
    return Error(in("context", cfg.currentContext, path) + " names no cluster");
  auto clusterIt = cfg.clusters.find(ctx.cluster);
  if (clusterIt == cfg.clusters.end()) {
    return Error("cluster " + base::quote(ctx.cluster) + " of context " +
                 base::quote(cfg.currentContext) + " is not defined in kubeconfig " +
                 base::quote(path));
  }
  const Cluster& cluster = clusterIt->second;
  // The cluster is validated before the user is even looked up, so when both have problems the
  // operator sees the cluster's first. Other entries of the file are not validated.
  if (auto r = validateCluster(ctx.cluster, cluster, path); !r) return r.error();

  // A context without a user is legitimate: the requests then go without credentials.
  AuthInfo user;
  if (!ctx.user.empty()) {
    auto userIt = cfg.users.find(ctx.user);
    if (userIt == cfg.users.end()) {
      return Error("user " + base::quote(ctx.user) + " of context " +
                   base::quote(cfg.currentContext) + " is not defined in kubeconfig " +
                   base::quote(path));
    }
    // With no user named, this copy is skipped and the default AuthInfo leaves every credential
    // field below empty.
    user = userIt->second;
    if (auto r = validateUser(ctx.user, user, path); !r) return r.error();
  }

  RestConfig rc;
  rc.kubeconfigPath = path;
  rc.contextName = cfg.currentContext;
  rc.clusterName = ctx.cluster;
  rc.userName = ctx.user;
  rc.defaultNamespace = ctx.defaultNamespace;
  rc.host = cluster.server;
  rc.proxyURL = cluster.proxyURL;
  rc.tls.insecure = cluster.insecureSkipTLSVerify;
  rc.tls.serverName = cluster.tlsServerName;
  rc.tls.caFile = cluster.certificateAuthority;
  rc.tls.caData = cluster.certificateAuthorityData;
  // validateUser has ruled out file and bytes together for the certificate and for the key. A mix
  // across the two is fine, such as a certificate file with inline key bytes.
  rc.tls.certFile = user.clientCertificate;
  rc.tls.certData = user.clientCertificateData;
  rc.tls.keyFile = user.clientKey;
  rc.tls.keyData = user.clientKeyData;
  // The path is passed on even when an inline token is present as well.
  rc.bearerTokenFile = user.tokenFile;
  // The inline token wins. The file is then not read at all, so a missing tokenFile goes
  // unreported in that case.
  if (!user.token.empty()) {
    rc.bearerToken = user.token;
  } else if (!user.tokenFile.empty()) {
    // Read now, although the client reads it again later, so that an unreadable file fails here
    // with the user's name.
    auto token = base::readFile(user.tokenFile);
    if (!token) {
      return base::wrap("failed to read tokenFile of user " + base::quote(ctx.user), token.error());
    }
    // Token files commonly end in a newline, which must not reach an HTTP header: "abc\n" becomes
    // "abc". A file with nothing but white space gives an empty token and no error.
    rc.bearerToken = std::string(base::TrimSpace(*token));
  }
  rc.username = user.username;
  rc.password = user.password;
  // The plugin is only described here; nothing in this function runs it.
  rc.exec = user.exec;
  rc.cluster = cluster;
  return rc;
}

}  // namespace qvex::k8s
