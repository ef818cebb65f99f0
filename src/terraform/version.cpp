// Terraform's version, and the state read back from its backend.
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "terraform/runner.h"
#include "terraform/terraform.h"

namespace qvex::terraform {

namespace {

// The numbers of "1.11.4" (or "1.11.0-beta1", whose suffix says pre-release); nothing for text
// that is not a dotted number.
struct DottedVersion {
  // Most significant number first, as in the text, which is what lets VersionOlder compare two of
  // these vectors directly.
  std::vector<unsigned long> numbers;
  bool preRelease = false;
};

// One leading v is dropped and the text is cut at the first - or +. "v1.11.0-beta1" gives {1, 11,
// 0} and preRelease; "1.11.0+x" gives the same numbers without it, as build metadata makes no
// pre-release.
std::optional<DottedVersion> parseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  DottedVersion v;
  const std::size_t dash = text.find_first_of("-+");
  if (dash != std::string_view::npos) {
    v.preRelease = text[dash] == '-';
    text = text.substr(0, dash);
  }
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    unsigned long n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first character that is no digit, so "4x" would pass as 4 without
    // the check of end. Overflow is caught through ec, and the empty part of "1..4" or "1.11." is
    // refused.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    v.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

}  // namespace

bool VersionOlder(std::string_view version, std::string_view minimum) {
  auto have = parseVersion(version);
  auto want = parseVersion(minimum);
  if (!have || !want) return true;
  // The shorter version is padded with zeros, so "1.11" equals "1.11.0". Unpadded, the vector
  // comparison would call the shorter one less.
  const std::size_t n = std::max(have->numbers.size(), want->numbers.size());
  have->numbers.resize(n);
  want->numbers.resize(n);
  if (have->numbers != want->numbers) return have->numbers < want->numbers;
  // With equal numbers only the suffix decides: "1.11.0-beta1" is older than "1.11.0", but two
  // pre-releases of one version count as equally old.
  return have->preRelease && !want->preRelease;
}

base::Result<std::string> Version(const base::Context& ctx, const Client& client) {
  std::vector<std::string> args{"version", "-json"};
  // Built before args is moved into the spawn options, as the errors below still quote it.
  const std::string line = commandLine(client.tf, args);
  base::SpawnOptions o = spawnOptions(client, std::move(args));
  // A warning mixed into the collected output would make it invalid JSON.
  o.stderrMode = base::OutputMode::Discard;
  base::Partial<std::string> run = runBuffered(ctx, std::move(o));
  if (run.error) return base::wrap("failed to execute command " + base::quote(line), *run.error);
  // Without exceptions a parse failure yields a discarded value, which is no object and so ends in
  // the error below.
  auto doc = nlohmann::json::parse(run.value, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("terraform_version") ||
      !doc["terraform_version"].is_string()) {
    return base::Error("command " + base::quote(line) + " did not name terraform's version");
  }
  return doc["terraform_version"].get<std::string>();
}

base::Result<std::string> StatePull(const base::Context& ctx, const Client& client,
                                    const std::string& moduleDir) {
  std::vector<std::string> args{"-chdir=" + moduleDir, "state", "pull"};
  const std::string line = commandLine(client.tf, args);
  base::SpawnOptions o = spawnOptions(client, std::move(args));
  o.stdoutMode = base::OutputMode::Pipe;
  o.stderrMode = base::OutputMode::Pipe;
  // The state on standard output, Terraform's warnings and errors apart on standard error.
  std::string state;
  std::string complaints;
  bool tooLarge = false;
  // Makes the sink for one stream. Each stream is measured by itself, but the flag is shared: once
  // either passes the limit, neither grows further.
  auto keep = [&tooLarge](std::string& into) {
    return [&into, &tooLarge](std::string_view data) {
      if (into.size() + data.size() > base::kMaxCapturedOutput) tooLarge = true;
      if (!tooLarge) into.append(data);
    };
  };
  auto ran = base::Run(ctx, std::move(o), keep(state), keep(complaints));
  // The failure is reported ahead of the size, so a failed run keeps its own explanation.
  // storeError gets the first say, and executeError covers what it does not recognise.
  if (!ran) {
    if (auto failed = storeError(client, moduleDir, complaints)) return *failed;
    return executeError(line, complaints, ran.error());
  }
  // A cut-off state must not be handed out as if it were whole.
  if (tooLarge) return base::Error("command " + base::quote(line) + " printed more than 64 MiB");
  return state;
}

}  // namespace qvex::terraform
