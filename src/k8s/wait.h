// Waiting on cluster objects and retrying updates that lost a race: the two loops of the package.
#pragma once

#include <chrono>
#include <functional>
#include <random>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "k8s/client.h"

namespace qvex::k8s {

// "timed out waiting for the condition": a wait ran out of checks.
extern const base::Error ErrWaitTimeout;

// The pauses a policy makes between its attempts, in order: steps - 1 of them, each the previous
// one times factor (capped), lengthened by a random share of up to jitter of itself.
std::vector<std::chrono::nanoseconds> backoffPauses(const Backoff& policy, std::mt19937_64& random);

// Runs check until it reports done, fails, or has run policy.steps times, pausing between checks
// as the policy says. Before each check, and during each pause, a finished ctx ends the wait with
// its error. A check's error ends the wait at once with that error; running out of checks gives
// ErrWaitTimeout.
base::Result<void> waitWithBackoff(const base::Context& ctx, const Backoff& policy,
                                   const std::function<base::Result<bool>()>& check,
                                   const PauseFunc& pause = {});

// Runs attempt up to policy.steps times while it fails with a 409 Conflict, pausing between
// attempts; any other outcome ends the loop with that outcome. After the last conflict, that
// conflict error is the result. A finished ctx during a pause ends the loop with its error.
base::Result<void> retryOnConflict(const base::Context& ctx, const Backoff& policy,
                                   const std::function<base::Result<void>()>& attempt,
                                   const PauseFunc& pause = {});

}  // namespace qvex::k8s
