// The Terraform runner: the terraform command lines this program uses, and their outputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace qvex::terraform {

// How applies are guarded (guard.h): where a saved plan goes (a private directory made for it
// under runsDir, which only this user can read: a plan holds the module's secrets in clear, and
// removed with the plan), and which Terraform addresses the operator allows an apply to delete
// (--allow-replace).
struct ApplyGuard {
  std::string runsDir;
  std::vector<std::string> allowReplace;
};

// The runner: the terraform executable, a copy of the program logger, and what every terraform
// child's environment changes from this program's (so that Terraform acts as the AWS identity and
// on the cluster the operator chose; nothing when the operator chose nothing).
struct Client {
  std::string tf;
  base::Logger log;
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced
  std::vector<std::string> unsetEnv;                     // withheld
  // The state lives in a shared store, where another operator's run may hold its lock: a run that
  // fails for that says who holds it and how to release a dead holder's lock (StateLocked).
  bool explainLocks = false;
  // With a guard, Apply and ApplyBufferOutput of a module whose state lists resources carry out
  // only a saved plan that deletes nothing the operator did not allow, and Plan tells what an
  // apply would refuse (guard.h). A module whose state is empty is applied as without one: a
  // saved plan made against an empty state is not found stale, so a second operator's first
  // install would create everything a second time.
  std::optional<ApplyGuard> guard;
};

// Who holds a state's lock, as Terraform's "Lock Info" tells it.
struct LockInfo {
  std::string id;
  std::string path;
  std::string operation;  // "OperationTypeApply"
  std::string who;        // user@host
  std::string version;    // the holder's terraform
  std::string created;    // as Terraform prints it
};

// The detail of the error of a run that failed because another run holds the state's lock. The
// message names the module, the holder, since when and for which operation, and the
// force-unlock command line for a holder that died.
struct StateLocked {
  std::string moduleDir;
  LockInfo lock;
};

// The Lock Info of output in which Terraform reports that it could not acquire the state lock
// (colours and the diagnostic frame allowed); nothing for any other output.
std::optional<LockInfo> ParseLockInfo(std::string_view output);

// The error for a lock held on moduleDir's state.
base::Error StateLockedError(const std::string& moduleDir, LockInfo lock);

// The file in which Terraform keeps a state it could not write to its backend, in the module
// directory; only `terraform state push` brings it back, so nothing may delete it.
inline constexpr std::string_view kErroredStateFile = "errored.tfstate";

// The detail of the error of a run after which Terraform could not write the state to the store
// and kept it in moduleDir/errored.tfstate. The message names the file and the push that brings
// it back.
struct StateNotSaved {
  std::string moduleDir;
};
base::Error StateNotSavedError(const std::string& moduleDir);

// "no terraform configuration files found": the directory holds no Terraform configuration.
extern const base::Error ErrNoConfigFiles;
// "terraform module not installed": the configuration was never initialised, so never applied.
extern const base::Error ErrModuleNotInstalled;

// Finds terraform on the search path (refusing a match found through a relative entry).
base::Result<Client> InitClient(const base::Logger& logger);

// The version of the terraform executable ("1.11.4"), from `terraform version -json`.
base::Result<std::string> Version(const base::Context& ctx, const Client& client);

// Whether version is older than minimum, both dotted numbers ("1.10.5" is older than "1.11.0");
// a pre-release ("1.11.0-beta1") is older than its release. A version that is no dotted number
// counts as older.
bool VersionOlder(std::string_view version, std::string_view minimum);

// Runs state pull in moduleDir and gives the state as JSON: the backend's, where Terraform keeps
// it in a store.
base::Result<std::string> StatePull(const base::Context& ctx, const Client& client,
                                    const std::string& moduleDir);

// Runs init -upgrade in moduleDir, streamed like Apply.
base::Result<void> Init(const base::Context& ctx, const Client& client,
                        const std::string& moduleDir);

// Runs init -migrate-state -force-copy in moduleDir, streamed like Apply: Terraform copies the
// local state into the backend that backend.tf names, leaving terraform.tfstate empty and the
// old state in terraform.tfstate.backup.
base::Result<void> MigrateState(const base::Context& ctx, const Client& client,
                                const std::string& moduleDir);

// Runs init -upgrade, then apply -auto-approve, in moduleDir, streaming Terraform's lines to this
// program's standard output and standard error. A failing init stops before apply. With the
// client's guard and a state that lists resources: GuardedApply.
base::Result<void> Apply(const base::Context& ctx, const Client& client,
                         const std::string& moduleDir);

// The same two runs, each one's standard output and standard error collected together: the
// init output followed by the apply output. Nothing is printed. With the client's guard and a
// state that lists resources: GuardedApplyBufferOutput.
base::Result<std::string> ApplyBufferOutput(const base::Context& ctx, const Client& client,
                                            const std::string& moduleDir);

// Runs plan -input=false and gives its collected output. A directory without configuration gives
// ErrNoConfigFiles, one that was never initialised ErrModuleNotInstalled.
base::Result<std::string> PlanBufferOutput(const base::Context& ctx, const Client& client,
                                           const std::string& moduleDir);

// Runs init -upgrade, then plan -input=false (-destroy when asked) in moduleDir, streamed like
// Apply. Plans change nothing but the module directory's initialisation. With the client's guard,
// a state that lists resources and no -destroy, the plan is saved and read back, and the deletes
// an apply would refuse are printed after Terraform's output, one line each.
base::Result<void> Plan(const base::Context& ctx, const Client& client,
                        const std::string& moduleDir, bool destroy);

// Runs destroy -auto-approve -refresh=<destroyRefresh> in module, streamed like Apply.
base::Result<void> Destroy(const base::Context& ctx, const Client& client,
                           const std::string& module, bool destroyRefresh);

}  // namespace qvex::terraform
