// Running terraform children: streamed line by line to the terminal, or collected.
#include <fmt/format.h>
#include <unistd.h>

#include "base/io.h"
#include "base/json.h"
#include "base/status.h"
#include "base/strings.h"
#include "terraform/runner.h"

namespace qvex::terraform {

namespace {

// The end of a run's standard error that is searched for a lock report, which takes under 2 KiB.
constexpr std::size_t kLockReportTail = 16 * 1024;

// The first argument of every module command: the module directory follows it.
constexpr std::string_view kChdir = "-chdir=";

// What the operator reads after "Error reading from pipe: " when a line is too long.
constexpr std::string_view kLineTooLong = "line too long: 65536 bytes or more";

// Failures of the streaming steps are printed as well as returned: the error that reaches the
// operator names the step, the printed line says what the system said.
void printStreamError(std::string_view what, const base::Error& err) {
  std::string line;
  line.append(what).append(": ").append(err.message()).append("\n");
  (void)base::writeAll(STDERR_FILENO, line);
}

// What went wrong with the store, as the output of a failed run in moduleDir reports it.
std::optional<base::Error> storeFailure(const std::string& moduleDir, std::string_view output) {
  if (auto lock = ParseLockInfo(output)) return StateLockedError(moduleDir, std::move(*lock));
  if (output.find(kErroredStateFile) != std::string_view::npos) {
    return StateNotSavedError(moduleDir);
  }
  return std::nullopt;
}

}  // namespace

void LineSplitter::feed(std::string_view data) {
  while (!discarding_ && !data.empty()) {
    std::size_t nl = data.find('\n');
    std::string_view part = data.substr(0, nl);
    if (pending_.size() + part.size() > kMaxLineLength) {
      flush();
      fail();
      return;
    }
    pending_.append(part);
    if (nl == std::string_view::npos) break;
    completeLine();
    data.remove_prefix(nl + 1);
  }
  flush();
}

void LineSplitter::finish() {
  if (!discarding_ && !pending_.empty()) completeLine();
  if (!inTrailer_) ready_.append(held_);
  held_.clear();
  flush();
}

void LineSplitter::completeLine() {
  if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
  pending_.push_back('\n');
  pass(pending_);
  pending_.clear();
}

namespace {

constexpr std::string_view kRuleChar = "\u2500";  // what Terraform draws its rules with

bool isRule(std::string_view plain) {
  if (plain.empty()) return false;
  while (plain.starts_with(kRuleChar)) plain.remove_prefix(kRuleChar.size());
  return plain.empty();
}

}  // namespace

void LineSplitter::pass(std::string_view line) {
  if (!dropPlanTrailer_) {
    ready_.append(line);
    return;
  }
  if (inTrailer_) return;
  const std::string plain = plainLine(line);
  if (plain.starts_with("Saved the plan to:")) {
    // The trailer's own colour reset goes with it: the terminal must not stay coloured.
    if (held_.find('\x1b') != std::string::npos || line.find('\x1b') != std::string_view::npos) {
      ready_.append("\x1b[0m");
    }
    held_.clear();
    inTrailer_ = true;
    return;
  }
  // A rule may open the trailer: it waits for the line that tells, the blanks between included
  // (bounded, as a line is).
  if ((isRule(plain) || (!held_.empty() && plain.empty())) && held_.size() <= kMaxLineLength) {
    held_.append(line);
    return;
  }
  ready_.append(held_).append(line);
  held_.clear();
}

void LineSplitter::flush() {
  if (ready_.empty()) return;
  // The complete lines that arrived together go out in one write: lines of the two streams
  // interleave only at line boundaries, and a chatty Terraform costs one write per read instead
  // of one per line. A terminal that went away is no reason to stop draining Terraform.
  (void)base::writeAll(fd_, ready_);
  ready_.clear();
}

void LineSplitter::fail() {
  std::string line = "Error reading from pipe: ";
  line.append(kLineTooLong).append("\n");
  (void)base::writeAll(STDERR_FILENO, line);
  // From here on the stream is only drained, so that Terraform never blocks on a full pipe.
  discarding_ = true;
  std::string().swap(pending_);
}

base::Result<void> streamOutput(const base::Context& ctx, base::SpawnOptions options,
                                bool explainLocks, bool dropPlanTrailer) {
  options.stdoutMode = base::OutputMode::Pipe;
  options.stderrMode = base::OutputMode::Pipe;
  std::string cmdline = commandLine(options.path, options.args);
  const std::string moduleDir = !options.args.empty() && options.args.front().starts_with(kChdir)
                                    ? options.args.front().substr(kChdir.size())
                                    : std::string();
  auto child = base::Child::Start(ctx, std::move(options));
  if (!child) {
    const base::Error& err = child.error();
    const auto* stage = base::errors::as<base::StartStage>(err);
    if (stage && *stage == base::StartStage::StdoutPipe) {
      printStreamError("Error creating stdout pipe", err);
      return base::wrap("failed to create stdout pipe", err);
    }
    if (stage && *stage == base::StartStage::StderrPipe) {
      printStreamError("Error creating stderr pipe", err);
      return base::wrap("failed to create stderr pipe", err);
    }
    printStreamError("Error starting command", err);
    return base::wrap("failed to start executing command " + base::quote(cmdline), err);
  }
  LineSplitter out(STDOUT_FILENO, dropPlanTrailer);
  LineSplitter errOut(STDERR_FILENO);
  // The end of standard error, where Terraform reports a lock it could not take: bounded, since
  // the stream is not.
  std::string tail;
  auto waited = child->Wait([&](std::string_view d) { out.feed(d); },
                            [&](std::string_view d) {
                              errOut.feed(d);
                              if (!explainLocks) return;
                              tail.append(d);
                              if (tail.size() > 2 * kLockReportTail)
                                tail.erase(0, tail.size() - kLockReportTail);
                            });
  out.finish();
  errOut.finish();
  if (!waited) {
    if (explainLocks && !moduleDir.empty()) {
      if (auto failed = storeFailure(moduleDir, tail)) return *failed;
    }
    return base::wrap("failed to wait for command to execute", waited.error());
  }
  return {};
}

base::Partial<std::string> runBuffered(const base::Context& ctx, base::SpawnOptions options) {
  base::Partial<std::string> run;
  if (auto r = base::RunCaptured(ctx, std::move(options), run.value); !r) run.error = r.error();
  return run;
}

base::Result<void> collectRun(const base::Context& ctx, const Client& client,
                              const std::string& moduleDir, std::vector<std::string> args,
                              std::string& collected) {
  const std::string line = commandLine(client.tf, args);
  // Its output is held back: without the status line the terminal would stay still for as long
  // as Terraform works.
  base::StatusWait status(fmt::format("terraform {} in {}", args[1], moduleDir));
  base::SpawnOptions o = spawnOptions(client, std::move(args));
  o.stderrMode = base::OutputMode::MergeWithStdout;
  base::Partial<std::string> run = runBuffered(ctx, std::move(o));
  if (run.error) {
    if (auto failed = storeError(client, moduleDir, run.value)) return *failed;
    return executeError(line, run.value, *run.error);
  }
  collected += run.value;
  return {};
}

base::Result<std::string> showSavedPlan(const base::Context& ctx, const Client& client,
                                        const std::string& moduleDir, const std::string& planFile,
                                        std::string& line) {
  auto args = showArgs(moduleDir, planFile);
  line = commandLine(client.tf, args);
  base::SpawnOptions o = spawnOptions(client, std::move(args));
  o.stderrMode = base::OutputMode::Discard;
  base::Partial<std::string> run = runBuffered(ctx, std::move(o));
  if (run.error) {
    return base::wrap("failed to read the saved plan with " + base::quote(line), *run.error);
  }
  return std::move(run.value);
}

base::Result<void> forEachManagedChange(
    std::string_view planJSON, const char* key,
    const std::function<void(const nlohmann::json& change, const nlohmann::json& actions)>& fn) {
  auto plan = base::parseJSON(planJSON);
  if (!plan) return plan.error();
  if (!plan->is_object()) return base::Error("the plan is not a JSON object");
  auto list = plan->find(key);
  if (list == plan->end() || list->is_null()) return {};
  if (!list->is_array()) return base::Error(std::string("the plan's ") + key + " is not a list");
  for (const auto& change : *list) {
    if (!change.is_object() || change.value("mode", "managed") != "managed") continue;
    auto c = change.find("change");
    if (c == change.end() || !c->is_object()) continue;
    auto actions = c->find("actions");
    if (actions == c->end() || !actions->is_array()) continue;
    fn(change, *actions);
  }
  return {};
}

std::optional<base::Error> storeError(const Client& client, const std::string& moduleDir,
                                      std::string_view output) {
  if (!client.explainLocks) return std::nullopt;
  return storeFailure(moduleDir, output);
}

base::Error executeError(const std::string& commandLine, const std::string& output,
                         const base::Error& err) {
  return base::wrapAs("failed to execute command " + base::quote(commandLine) + ": " + output +
                          ": " + err.message(),
                      err);
}

}  // namespace qvex::terraform
