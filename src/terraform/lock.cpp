// What went wrong with a state kept in a store, read from Terraform's report and told to the
// operator: a lock held by another run, a state Terraform could not write back.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "terraform/terraform.h"

namespace qvex::terraform {

namespace {

// Turns what Terraform prints about a store problem into errors that tell the operator what to do.
// ParseLockInfo cleans the output line by line with plainLine and fills a LockInfo, which
// StateLockedError words into a message and carries along as a typed StateLocked payload.
// StateNotSavedError needs no parsing: its caller has already found the kept file's name in the
// output.
constexpr std::string_view kLockError = "Error acquiring the state lock";
constexpr std::string_view kFrame = "\u2502";  // the left edge of Terraform's diagnostic box

// "Operation: OperationTypeApply" → "apply"; an operation Terraform may add later stays as it is.
std::string operationWord(const std::string& operation) {
  constexpr std::string_view kPrefix = "OperationType";
  // A bare "OperationType" stays whole, so the message never ends in "for" with nothing after it.
  if (!operation.starts_with(kPrefix) || operation.size() == kPrefix.size()) return operation;
  std::string word = operation.substr(kPrefix.size());
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return word;
}

// "qvex" for ".../qvex.state".
std::string moduleName(const std::string& moduleDir) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is taken.
  std::string module = moduleDir.substr(moduleDir.find_last_of('/') + 1);
  if (module.ends_with(".state")) module.resize(module.size() - std::string_view(".state").size());
  return module;
}

}  // namespace

std::string plainLine(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      // In "\x1b[31mError" this stops at 'm' and the loop's ++i steps over it. A sequence with no
      // closing letter swallows the rest of the line.
      i += 2;
      while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
      continue;
    }
    out.push_back(line[i]);
  }
  // Trimmed on both sides of the frame: blanks before it would hide it, and those after it would
  // keep "Lock Info:" from matching.
  std::string_view v = base::TrimSpace(out);
  if (v.starts_with(kFrame)) v = base::TrimSpace(v.substr(kFrame.size()));
  return std::string(v);
}

std::optional<LockInfo> ParseLockInfo(std::string_view output) {
  const std::size_t error = output.find(kLockError);
  if (error == std::string_view::npos) return std::nullopt;
  LockInfo info;
  bool inBlock = false;
  for (std::string_view rest = output.substr(error); !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string line = plainLine(rest.substr(0, nl));
    // A last line without a newline empties rest, which ends the loop after that line.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!inBlock) {
      inBlock = line == "Lock Info:";
      continue;
    }
    // Split at the first colon only: "Created: 10:15:00 UTC" gives the value "10:15:00 UTC".
    const std::size_t colon = line.find(':');
    // A blank line or other text without a colon closes the block.
    if (colon == std::string::npos) break;
    const std::string key = line.substr(0, colon);
    const std::string value(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    // Keys match exactly. "Info" is passed over without being stored, while an unknown key ends
    // the block.
    if (key == "ID")
      info.id = value;
    else if (key == "Path")
      info.path = value;
    else if (key == "Operation")
      info.operation = value;
    else if (key == "Who")
      info.who = value;
    else if (key == "Version")
      info.version = value;
    else if (key == "Created")
      info.created = value;
    else if (key != "Info")
      break;
  }
  // The advice to force-unlock needs the ID, so a block without one counts as no lock report.
  if (info.id.empty()) return std::nullopt;
  return info;
}

base::Error StateLockedError(const std::string& moduleDir, LockInfo lock) {
  const std::string module = moduleName(moduleDir);
  std::string message =
      fmt::format("the Terraform state of module {} is locked by {}", base::quote(module),
                  lock.who.empty() ? "another run" : lock.who);
  if (!lock.created.empty()) message += " since " + lock.created;
  if (!lock.operation.empty()) message += " for " + operationWord(lock.operation);
  message += fmt::format(
      "; wait for that run to end, or, if it died, release the lock with: terraform -chdir={} "
      "force-unlock {} (releasing a lock deletes its object: it needs s3:DeleteObject on the "
      "state store's objects)",
      base::ShellQuote(moduleDir), base::ShellQuote(lock.id));
  // lock is moved from only here, once the message has taken its fields.
  return base::Error(std::move(message), StateLocked{moduleDir, std::move(lock)});
}

base::Error StateNotSavedError(const std::string& moduleDir) {
  // The message shows this full path, but the push command takes the bare file name, because
  // -chdir has already moved Terraform into the module directory.
  const std::string file = moduleDir + "/" + std::string(kErroredStateFile);
  return base::Error(
      fmt::format("Terraform could not write the state of module {} to the state store and kept "
                  "it in {}; do not delete that file: once the store is reachable, push it with: "
                  "terraform -chdir={} state push {}",
                  base::quote(moduleName(moduleDir)), base::quote(file),
                  base::ShellQuote(moduleDir), kErroredStateFile),
      StateNotSaved{moduleDir});
}

}  // namespace qvex::terraform
