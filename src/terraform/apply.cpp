// Init followed by apply, streamed or collected.
#include <fmt/format.h>

#include "base/status.h"
#include "base/strings.h"
#include "terraform/runner.h"
#include "terraform/terraform.h"

namespace qvex::terraform {

// Runs init, a state migration, or init followed by apply in a module directory, streaming to the
// terminal or returning both runs' text as one string. Init comes before apply because apply needs
// the providers and modules that init installs, and the first failing step ends the sequence. The
// streamed path leaves recognising a held lock to streamOutput, while the collected path asks
// storeError itself.
base::Result<void> Init(const base::Context& ctx, const Client& client,
                        const std::string& moduleDir) {
  auto init = initArgs(moduleDir);
  std::string initLine = commandLine(client.tf, init);
  if (auto r = streamOutput(ctx, spawnOptions(client, std::move(init)), client.explainLocks); !r) {
    return base::wrap("failed to stream command " + base::quote(initLine) + "'s output", r.error());
  }
  return {};
}

// The child has no standard input to answer a prompt from, so -force-copy agrees in advance to
// copying the existing state to the newly configured backend.
base::Result<void> MigrateState(const base::Context& ctx, const Client& client,
                                const std::string& moduleDir) {
  std::vector<std::string> args{"-chdir=" + moduleDir, "init", "-migrate-state", "-force-copy"};
  std::string line = commandLine(client.tf, args);
  if (auto r = streamOutput(ctx, spawnOptions(client, std::move(args)), client.explainLocks); !r) {
    return base::wrap("failed to stream command " + base::quote(line) + "'s output", r.error());
  }
  return {};
}

base::Result<void> Apply(const base::Context& ctx, const Client& client,
                         const std::string& moduleDir) {
  if (auto r = Init(ctx, client, moduleDir); !r) return r;
  if (auto r = streamOutput(ctx, spawnOptions(client, applyArgs(moduleDir)), client.explainLocks);
      !r) {
    return base::wrap("failed to stream apply command's output", r.error());
  }
  return {};
}

base::Result<std::string> ApplyBufferOutput(const base::Context& ctx, const Client& client,
                                            const std::string& moduleDir) {
  const std::string& tf = client.tf;

  std::string collected;
  // Elements of a braced list are const, so args is a copy by value; that lets the loop body move
  // it into the spawn options.
  for (auto args : {initArgs(moduleDir), applyArgs(moduleDir)}) {
    std::string line = commandLine(tf, args);
    // Its output is held back: without the status line the terminal would stay still for as
    // long as Terraform works.
    base::StatusWait status(fmt::format("terraform {} in {}", args[1], moduleDir));
    base::SpawnOptions o = spawnOptions(client, std::move(args));
    // Terraform reports errors on standard error; merged, they land in run.value, where storeError
    // searches and which executeError quotes.
    o.stderrMode = base::OutputMode::MergeWithStdout;
    base::Partial<std::string> run = runBuffered(ctx, std::move(o));
    if (run.error) {
      if (auto failed = storeError(client, moduleDir, run.value)) return *failed;
      return executeError(line, run.value, *run.error);
    }
    collected += run.value;
  }
  return collected;
}

}  // namespace qvex::terraform
