// Credentials of the kubeconfig user for requests to the API server.
#include "k8s/auth.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/base64.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"

namespace qvex::k8s {

namespace {

using base::Error;
using base::Result;
using json = nlohmann::json;

// kubectl re-reads a token file at most this often.
constexpr auto kTokenFileCachePeriod = std::chrono::minutes(1);
// A plugin interrupted by the end of its context gets this long to exit before it is killed.
constexpr auto kPluginGracePeriod = std::chrono::seconds(5);

// Null covers both a missing member and one of another type. The pointer refers into obj, so it
// must not outlive obj or a change to that member.
const std::string* stringMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// Checks run from the envelope inwards (JSON object, apiVersion, kind, status, fields) and the
// first failure decides the message. No partly filled credential is returned.
Result<ExecCredential> ParseExecCredential(std::string_view output, const std::string& apiVersion) {
  auto doc = json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Error("decoding stdout: the plugin's output is not an ExecCredential JSON object");
  }
  const std::string* version = stringMember(doc, "apiVersion");
  std::string got = version != nullptr ? *version : "";
  // The comparison is exact: a plugin answering with v1 where the kubeconfig asks for v1beta1 is
  // refused. A missing or non-string version reads as empty and shows up as such in the message.
  if (got != apiVersion) {
    return Error(
        fmt::format("exec plugin is configured to use API version {}, plugin returned "
                    "version {}",
                    apiVersion, got));
  }
  const std::string* kind = stringMember(doc, "kind");
  if (kind == nullptr || *kind != "ExecCredential") {
    return Error("decoding stdout: the plugin's output is not of kind ExecCredential");
  }
  auto status = doc.find("status");
  if (status == doc.end() || !status->is_object()) {
    return Error("exec plugin didn't return a status field");
  }
  ExecCredential cred;
  // Each pair ties a JSON key to the field it fills. The pair is copied but holds a pointer, so
  // the write lands in cred. Missing and null members leave the field empty; another type fails
  // the whole answer.
  for (auto [key, out] :
       {std::pair{"token", &cred.token}, std::pair{"clientCertificateData", &cred.clientCertPEM},
        std::pair{"clientKeyData", &cred.clientKeyPEM}}) {
    auto it = status->find(key);
    if (it == status->end() || it->is_null()) continue;
    if (!it->is_string())
      return Error(fmt::format("decoding stdout: status.{}: not a string", key));
    *out = it->get<std::string>();
  }
  if (cred.token.empty() && cred.clientCertPEM.empty() && cred.clientKeyPEM.empty()) {
    return Error("exec plugin didn't return a token or cert/key pair");
  }
  // The two flags differ exactly when one half of the pair is missing. This holds even when a
  // token is present: a token with a certificate but no key is an error.
  if (cred.clientCertPEM.empty() != cred.clientKeyPEM.empty()) {
    return Error("exec plugin returned only certificate or key, not both");
  }
  // A missing or null timestamp leaves expiry unset, which Credentials takes as no time limit. One
  // that is present but unreadable is an error, so it cannot pass for an unlimited credential.
  if (auto it = status->find("expirationTimestamp"); it != status->end() && !it->is_null()) {
    auto when = it->is_string() ? base::parseRFC3339(it->get<std::string>()) : std::nullopt;
    if (!when) return Error("decoding stdout: status.expirationTimestamp: not an RFC 3339 time");
    cred.expiry = *when;
  }
  return cred;
}

// Optional cluster settings are written only when set, so the plugin sees an absent key instead of
// an empty string or false.
std::string ExecInfo(const ExecConfig& exec, const Cluster& cluster, const std::string& caPEM) {
  json spec = {{"interactive", false}};
  if (exec.provideClusterInfo) {
    json c = {{"server", cluster.server}};
    if (!cluster.tlsServerName.empty()) c["tls-server-name"] = cluster.tlsServerName;
    if (cluster.insecureSkipTLSVerify) c["insecure-skip-tls-verify"] = true;
    // The format carries CA data as base64 of the PEM bytes, not as the PEM text itself.
    if (!caPEM.empty()) c["certificate-authority-data"] = base::encodeBase64(caPEM);
    if (!cluster.proxyURL.empty()) c["proxy-url"] = cluster.proxyURL;
    spec["cluster"] = std::move(c);
  }
  json info = {{"kind", "ExecCredential"}, {"apiVersion", exec.apiVersion}, {"spec", spec}};
  return info.dump();
}

Result<ExecCredential> RunExecPlugin(const base::Context& ctx, const ExecConfig& exec,
                                     const Cluster& cluster, const std::string& caPEM) {
  // Only Always is refused, and before the executable is looked up. Other modes go on, with
  // ExecInfo telling the plugin that interactive is false.
  if (exec.interactiveMode == "Always") {
    return Error("exec plugin cannot support interactive mode: standard input is not a terminal");
  }
  auto path = base::LookPath(exec.command);
  if (!path) {
    std::string message = "exec: executable " + exec.command + " not found";
    if (!exec.installHint.empty()) message += "\n\n" + exec.installHint;
    return base::wrapAs(std::move(message), path.error());
  }
  base::SpawnOptions options;
  options.path = *path;
  options.args = exec.args;
  for (const ExecEnvVar& v : exec.env) options.env.emplace_back(v.name, v.value);
  options.env.emplace_back("KUBERNETES_EXEC_INFO", ExecInfo(exec, cluster, caPEM));
  // Standard output is captured because it is the answer to decode; anything a plugin logs must go
  // to standard error or decoding fails.
  options.stdoutMode = base::OutputMode::Pipe;
  options.stderrMode = base::OutputMode::Inherit;
  options.ownProcessGroup = true;
  options.interruptGracePeriod = kPluginGracePeriod;

  std::string out;
  auto ran = base::RunCaptured(ctx, std::move(options), out);
  if (!ran) {
    // A code of zero or above is reported as the plugin's own exit code. Other failures, including
    // an ExitStatus with a negative code, get the general "exec" prefix below.
    if (const auto* status = base::errors::as<base::ExitStatus>(ran.error());
        status != nullptr && status->code >= 0) {
      return base::wrapAs(
          fmt::format("exec: executable {} failed with exit code {}", exec.command, status->code),
          ran.error());
    }
    return base::wrap("exec", ran.error());
  }
  return ParseExecCredential(out, exec.apiVersion);
}

Authenticator::Authenticator(const RestConfig& config, std::string caPEM)
    : config_(config), caPEM_(std::move(caPEM)) {}

// Call with mutex_ held, since this changes fileToken_ and fileReadAt_. The steady clock keeps the
// interval unaffected by wall clock changes: after a read at 0 s, a call at 59 s reuses the token
// and one at 60 s reads again.
std::string Authenticator::fileToken(std::chrono::steady_clock::time_point now) {
  if (!fileReadAt_ || now - *fileReadAt_ >= kTokenFileCachePeriod) {
    // A file that cannot be read right now (being rotated) leaves the last token in use.
    if (auto content = base::readFile(config_.bearerTokenFile)) {
      fileToken_ = std::string(base::TrimSpace(*content));
      // The time moves only after a successful read, so an unreadable file is tried again on the
      // next call instead of a minute later.
      fileReadAt_ = now;
    }
  }
  // While no token has been read, or the file is blank, the kubeconfig's inline token stands in.
  return fileToken_.empty() ? config_.bearerToken : fileToken_;
}

// The sources are tried in a fixed order and exclude each other: exec plugin, token file, inline
// token, basic auth. With none configured the result is empty credentials, not an error.
Result<RequestCredentials> Authenticator::Credentials(const base::Context& ctx) {
  std::lock_guard lock(mutex_);
  RequestCredentials out;
  if (config_.exec) {
    // One plugin run at a time: concurrent requests wait for the answer instead of each
    // starting a plugin of their own.
    if (cached_ && cached_->expiry && std::chrono::system_clock::now() >= *cached_->expiry) {
      cached_.reset();
    }
    if (!cached_) {
      // Counted before the run, so failed runs count too. A failure leaves cached_ empty and the
      // next call starts the plugin again.
      ++execRuns_;
      auto cred = RunExecPlugin(ctx, *config_.exec, config_.cluster, caPEM_);
      if (!cred) return base::wrap("getting credentials", cred.error());
      // Expiry is tested only on entry, so a fresh answer serves this request even if its expiry
      // has already passed; the next call then replaces it.
      cached_ = std::move(*cred);
    }
    if (!cached_->token.empty()) out.authorization = "Bearer " + cached_->token;
    out.clientCertPEM = cached_->clientCertPEM;
    out.clientKeyPEM = cached_->clientKeyPEM;
    return out;
  }
  if (!config_.bearerTokenFile.empty()) {
    std::string token = fileToken(std::chrono::steady_clock::now());
    if (!token.empty()) out.authorization = "Bearer " + token;
  } else if (!config_.bearerToken.empty()) {
    out.authorization = "Bearer " + config_.bearerToken;
  } else if (!config_.username.empty() || !config_.password.empty()) {
    // Basic auth encodes "user:password" as one string: "a" and "b" give "a:b", then "YTpi". The
    // colon stays even when one side is empty.
    out.authorization = "Basic " + base::encodeBase64(config_.username + ":" + config_.password);
  }
  return out;
}

bool Authenticator::Refused(const RequestCredentials& used) {
  std::lock_guard lock(mutex_);
  // If two requests used T1 and the first refusal led to T2, the second refusal no longer matches
  // and T2 is kept. A certificate-only answer has no token to match, so the certificate is
  // compared; the check for a non-empty one stops token-only answers from matching on two empty
  // strings.
  if (config_.exec) {
    // Only the answer that was refused is dropped: a concurrent request may have renewed it.
    if (cached_ &&
        ("Bearer " + cached_->token == used.authorization ||
         (!cached_->clientCertPEM.empty() && cached_->clientCertPEM == used.clientCertPEM))) {
      cached_.reset();
    }
    return true;
  }
  if (!config_.bearerTokenFile.empty()) {
    // Only the read time is cleared. The next call reads the file at once, and fileToken_ remains
    // as the fallback if that read fails.
    fileReadAt_.reset();
    return true;
  }
  // Inline tokens and basic auth would be sent again unchanged, so a retry could not end
  // differently.
  return false;
}

int Authenticator::execRuns() const {
  // Credentials holds the same mutex while a plugin runs, so this call waits for that run to end.
  std::lock_guard lock(mutex_);
  return execRuns_;
}

}  // namespace qvex::k8s
