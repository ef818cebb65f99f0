// Credentials printed by an external command (credential_process).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "aws/credential_sources.h"
#include "base/process.h"

namespace qvex::aws {

namespace {

// How long the command may take, as the SDKs allow it.
constexpr std::chrono::minutes kProcessTimeout{1};

base::Error providerError(const std::string& what) {
  return base::Error("process provider error: " + what);
}

base::Error providerError(const std::string& what, const base::Error& inner) {
  return base::wrapAs(fmt::format("process provider error: {}, {}", what, inner.message()), inner);
}

std::string stringMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

base::Result<Credentials> ParseProcessCredentials(std::string_view output) {
  nlohmann::json doc = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return providerError("parse failed of credential_process output: not a JSON object");
  }
  auto version = doc.find("Version");
  if (version == doc.end() || !version->is_number_integer() || version->get<long long>() != 1) {
    return providerError("wrong version in process output (not 1)");
  }
  Credentials c;
  c.AccessKeyID = stringMember(doc, "AccessKeyId");
  c.SecretAccessKey = stringMember(doc, "SecretAccessKey");
  c.SessionToken = stringMember(doc, "SessionToken");
  c.Source = "ProcessProvider";
  if (c.AccessKeyID.empty()) return providerError("missing AccessKeyId in process output");
  if (c.SecretAccessKey.empty()) return providerError("missing SecretAccessKey in process output");
  if (std::string exp = stringMember(doc, "Expiration"); !exp.empty()) {
    c.Expires = ParseAWSTime(exp);
    if (!c.Expires) return providerError("invalid Expiration in process output");
  }
  return c;
}

CredentialsFetcher ProcessCredentials(std::string command) {
  return [command = std::move(command)](const base::Context& ctx) -> base::Result<Credentials> {
    if (command.empty()) return providerError("credential_process is empty");
    std::string out;
    base::SpawnOptions opts;
    opts.path = "/bin/sh";
    opts.args = {"-c", command};
    opts.stdoutMode = base::OutputMode::Pipe;
    // The command may talk to the operator (a prompt, a browser hint): let it.
    opts.stderrMode = base::OutputMode::Inherit;
    opts.interruptGracePeriod = std::chrono::seconds(5);
    // A group of its own: when the deadline stops the command, whatever it started goes too.
    opts.ownProcessGroup = true;
    auto ran = base::RunCaptured(ctx.withTimeout(kProcessTimeout), std::move(opts), out);
    if (!ran) return providerError("error in credential_process", ran.error());

    return ParseProcessCredentials(out);
  };
}

}  // namespace qvex::aws
