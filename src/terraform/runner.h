// Package-internal pieces of the Terraform runner: argument lists, child set-up, streaming.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "terraform/terraform.h"

namespace qvex::terraform {

// The argument lists, after the executable. The first argument always moves Terraform into the
// module directory, so this program's own working directory never matters.
std::vector<std::string> initArgs(const std::string& moduleDir);
std::vector<std::string> applyArgs(const std::string& moduleDir);
std::vector<std::string> planArgs(const std::string& moduleDir);
std::vector<std::string> outputArgs(const std::string& moduleDir);
// plan saved to planFile; show -json of a saved plan; apply of exactly that plan.
std::vector<std::string> planArgsTo(const std::string& moduleDir, const std::string& planFile);
std::vector<std::string> showArgs(const std::string& moduleDir, const std::string& planFile);
std::vector<std::string> applyPlanArgs(const std::string& moduleDir, const std::string& planFile);
// A plan that only looks: saved to planFile, without taking the state's lock (so it neither waits
// for another run nor leaves a lock behind), refreshOnly for what changed outside Terraform.
std::vector<std::string> readOnlyPlanArgs(const std::string& moduleDir, const std::string& planFile,
                                          bool refreshOnly);
std::vector<std::string> destroyArgs(const std::string& moduleDir, bool refresh);

// A saved plan's place: a private directory of its own under runsDir (a plan holds the module's
// secrets in clear), removed with the plan however the run ends.
struct PlanPlace {
  base::PrivateDir dir;
  std::string file;
  static base::Result<PlanPlace> make(const std::string& runsDir);
};

// The saved plan planFile of moduleDir as `terraform show -json` gives it (captured, standard
// error discarded, never shown or logged: it holds the module's secrets), handed to read. A
// failure of either is "failed to read the saved plan with "<command>": ...".
template <class T>
base::Result<T> readSavedPlan(const base::Context& ctx, const Client& client,
                              const std::string& moduleDir, const std::string& planFile,
                              const std::function<base::Result<T>(std::string_view)>& read);

// Calls fn with each managed resource that the plan's JSON lists under key ("resource_changes",
// "resource_drift") and its change's list of actions; entries without them are passed over. A
// document that is no plan is an error.
base::Result<void> forEachManagedChange(
    std::string_view planJSON, const char* key,
    const std::function<void(const nlohmann::json& change, const nlohmann::json& actions)>& fn);

// The command line as messages show it: the executable and the arguments, single blanks between.
std::string commandLine(const std::string& tf, const std::vector<std::string>& args);

// How a terraform child is started: no standard input, this program's environment with the
// client's changes, its own process group (one interrupt when the context ends, then the grace
// period, then SIGKILL).
base::SpawnOptions spawnOptions(const Client& client, std::vector<std::string> args);

// The line as a reader sees it: no colour escapes, no diagnostic frame, no surrounding blanks.
std::string plainLine(std::string_view line);

// The longest line, newline not counted, that streaming passes on; a longer one stops the line
// reading of its pipe.
inline constexpr std::size_t kMaxLineLength = 64 * 1024 - 1;

// Splits one of the child's streams into lines and writes each line, its newline included, with
// a single write to fd. A carriage return before the newline is dropped; a last line without a
// newline still counts. A line longer than kMaxLineLength is reported on fd 2 and the rest of the
// stream is discarded. Holds at most one line, whatever the size of the stream.
// With dropPlanTrailer, the trailer a plan saved with -out ends with (a rule, "Saved the plan
// to: FILE" and the apply line that would carry it out) is not passed on: the program carries
// the plan out itself.
class LineSplitter {
 public:
  explicit LineSplitter(int fd, bool dropPlanTrailer = false)
      : fd_(fd), dropPlanTrailer_(dropPlanTrailer) {}
  void feed(std::string_view data);
  // At end of input: writes the last line if it had no newline.
  void finish();

 private:
  void completeLine();
  void pass(std::string_view line);
  void flush();
  void fail();
  int fd_;
  bool dropPlanTrailer_;
  std::string pending_;  // the line being read, not yet ended by a newline
  std::string ready_;    // complete lines of the current chunk, written together
  std::string held_;     // a rule and the blank lines after it, until the next line tells
  bool inTrailer_ = false;
  bool discarding_ = false;
};

// Runs the prepared child, streaming its standard output to fd 1 and its standard error to fd 2
// line by line, and waits for it. With explainLocks, a run that failed on a held state lock gives
// StateLockedError for its module directory. dropPlanTrailer: see LineSplitter.
base::Result<void> streamOutput(const base::Context& ctx, base::SpawnOptions options,
                                bool explainLocks = false, bool dropPlanTrailer = false);

// Runs the prepared child and collects its output (what the options route into the pipe).
// The error, if any, comes with whatever was collected: the messages quote it.
base::Partial<std::string> runBuffered(const base::Context& ctx, base::SpawnOptions options);

// Runs the terraform command args in moduleDir with its standard output and standard error
// appended to collected (a status line meanwhile); a failure gives storeError's error, or
// executeError with what it printed.
base::Result<void> collectRun(const base::Context& ctx, const Client& client,
                              const std::string& moduleDir, std::vector<std::string> args,
                              std::string& collected);

// The error of a failed plan, classified by Terraform's wording in its output.
base::Error classifyPlanFailure(const std::string& commandLine, const std::string& output,
                                const base::Error& err);

// With client.explainLocks (the state in a store), what the output of a failed run in moduleDir
// says went wrong with the store: StateLockedError for a held lock, StateNotSavedError when
// Terraform kept the state in errored.tfstate; nothing otherwise.
std::optional<base::Error> storeError(const Client& client, const std::string& moduleDir,
                                      std::string_view output);
// "failed to execute command %q: %v: %w".
base::Error executeError(const std::string& commandLine, const std::string& output,
                         const base::Error& err);

// The show -json run of readSavedPlan; line is its command line, for the messages.
base::Result<std::string> showSavedPlan(const base::Context& ctx, const Client& client,
                                        const std::string& moduleDir, const std::string& planFile,
                                        std::string& line);

template <class T>
base::Result<T> readSavedPlan(const base::Context& ctx, const Client& client,
                              const std::string& moduleDir, const std::string& planFile,
                              const std::function<base::Result<T>(std::string_view)>& read) {
  std::string line;
  auto shown = showSavedPlan(ctx, client, moduleDir, planFile, line);
  if (!shown) return shown.error();
  auto value = read(*shown);
  if (!value) {
    return base::wrap("failed to read the saved plan with " + base::quote(line), value.error());
  }
  return value;
}

}  // namespace qvex::terraform
