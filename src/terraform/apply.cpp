// Init followed by apply, streamed or collected.
#include <fmt/format.h>

#include "base/status.h"
#include "base/strings.h"
#include "terraform/guard.h"
#include "terraform/runner.h"
#include "terraform/terraform.h"

namespace qvex::terraform {

// Runs init on moduleDir with its output streamed. On failure the error quotes the whole command
// line, ahead of the cause that streamOutput gave.
base::Result<void> Init(const base::Context& ctx, const Client& client,
                        const std::string& moduleDir) {
  auto init = initArgs(moduleDir);
  // Built before the arguments are moved into the spawn options; after that move init no longer
  // holds them for the error text.
  std::string initLine = commandLine(client.tf, init);
  if (auto r = streamOutput(ctx, spawnOptions(client, std::move(init)), client.explainLocks); !r) {
    return base::wrap("failed to stream command " + base::quote(initLine) + "'s output", r.error());
  }
  return {};
}

base::Result<void> MigrateState(const base::Context& ctx, const Client& client,
                                const std::string& moduleDir) {
  // Terraform takes -force-copy as a yes to its questions about copying state, so the run needs no
  // answer from the terminal. Unlike initArgs there is no -upgrade, so this init does not ask for
  // newer providers or modules.
  std::vector<std::string> args{"-chdir=" + moduleDir, "init", "-migrate-state", "-force-copy"};
  std::string line = commandLine(client.tf, args);
  if (auto r = streamOutput(ctx, spawnOptions(client, std::move(args)), client.explainLocks); !r) {
    return base::wrap("failed to stream command " + base::quote(line) + "'s output", r.error());
  }
  return {};
}

base::Result<void> Apply(const base::Context& ctx, const Client& client,
                         const std::string& moduleDir) {
  // Init comes first because the state pull, the plan and the apply below all need an initialised
  // directory.
  if (auto r = Init(ctx, client, moduleDir); !r) return r;
  // The guard is optional, and a state that lists no resource has nothing to delete; in both cases
  // the direct apply below runs without a saved plan.
  if (client.guard) {
    auto guarded = ModuleStateListsResources(ctx, client, moduleDir);
    // A state that cannot be read ends the run here. Treating it as empty would lead to the
    // unguarded apply.
    if (!guarded) return guarded.error();
    if (*guarded) return GuardedApply(ctx, client, moduleDir, *client.guard);
  }
  if (auto r = streamOutput(ctx, spawnOptions(client, applyArgs(moduleDir)), client.explainLocks);
      !r) {
    return base::wrap("failed to stream apply command's output", r.error());
  }
  return {};
}

base::Result<std::string> ApplyBufferOutput(const base::Context& ctx, const Client& client,
                                            const std::string& moduleDir) {
  // Takes the init output first, then that of the direct apply. On the guarded path the plan and
  // apply output comes back as a separate string and is joined on at the end, so the text stays in
  // the order of the runs.
  std::string collected;
  if (auto r = collectRun(ctx, client, moduleDir, initArgs(moduleDir), collected); !r) {
    return r.error();
  }
  if (client.guard) {
    auto guarded = ModuleStateListsResources(ctx, client, moduleDir);
    if (!guarded) return guarded.error();
    if (*guarded) {
      auto rest = GuardedApplyBufferOutput(ctx, client, moduleDir, *client.guard);
      if (!rest) return rest.error();
      return collected + *rest;
    }
  }
  if (auto r = collectRun(ctx, client, moduleDir, applyArgs(moduleDir), collected); !r) {
    return r.error();
  }
  return collected;
}

}  // namespace qvex::terraform
