// Waiting on cluster objects and retrying updates that lost a race.
#include "k8s/wait.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "k8s/api_errors.h"

namespace qvex::k8s {

// Runs an action repeatedly with pauses between the rounds. Both loops take their pauses from a
// Stepper, which also backs backoffPauses, and sleep through pauseFor, so they share the same
// policy arithmetic. waitWithBackoff goes on while its check reports not done and stops on an
// error; retryOnConflict goes on only while the error is a conflict.
const base::Error ErrWaitTimeout("timed out waiting for the condition");

namespace {

using base::Result;

Result<void> pauseFor(const base::Context& ctx, const PauseFunc& pause,
                      std::chrono::nanoseconds d) {
  if (pause) return pause(ctx, d);
  return ctx.sleep(d);
}

std::mt19937_64& processRandom() {
  // One generator per thread, so loops running concurrently need no lock around it.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return random;
}

// Walks a policy's pauses one at a time, as a loop consumes them.
class Stepper {
 public:
  Stepper(const Backoff& policy, std::mt19937_64& random)
      : next_(policy.duration), policy_(policy), random_(random) {}

  // Jitter lengthens the returned pause but not next_, so it does not compound, and it is added
  // after the cap. With duration 100 ms, factor 2 and cap 300 ms the bases are 100, 200, 300, 300;
  // jitter 0.5 can stretch the last to nearly 450.
  std::chrono::nanoseconds step() {
    std::chrono::duration<double, std::nano> d = next_;
    if (policy_.factor != 0) {
      next_ *= policy_.factor;
      if (policy_.cap && next_ > *policy_.cap) next_ = *policy_.cap;
    }
    if (policy_.jitter > 0) {
      std::uniform_real_distribution<double> share(0.0, 1.0);
      d += d * (policy_.jitter * share(random_));
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }

 private:
  std::chrono::duration<double, std::nano> next_;
  const Backoff& policy_;
  std::mt19937_64& random_;
};

}  // namespace

std::vector<std::chrono::nanoseconds> backoffPauses(const Backoff& policy,
                                                    std::mt19937_64& random) {
  std::vector<std::chrono::nanoseconds> out;
  Stepper stepper(policy, random);
  for (int i = 1; i < policy.steps; ++i) out.push_back(stepper.step());
  return out;
}

Result<void> waitWithBackoff(const base::Context& ctx, const Backoff& policy,
                             const std::function<Result<bool>()>& check, const PauseFunc& pause) {
  Stepper stepper(policy, processRandom());
  for (int step = 1; step <= policy.steps; ++step) {
    if (auto err = ctx.err()) return *err;
    auto done = check();
    if (!done) return done.error();
    if (*done) return {};
    // No pause after the last check, as nothing would follow it.
    if (step == policy.steps) break;
    if (auto slept = pauseFor(ctx, pause, stepper.step()); !slept) return slept.error();
  }
  return ErrWaitTimeout;
}

Result<void> retryOnConflict(const base::Context& ctx, const Backoff& policy,
                             const std::function<Result<void>()>& attempt, const PauseFunc& pause) {
  Stepper stepper(policy, processRandom());
  // At least one attempt runs even when steps is 0, so lastConflict is set by the time it is
  // dereferenced at the end.
  const int steps = std::max(policy.steps, 1);
  std::optional<base::Error> lastConflict;
  for (int step = 1; step <= steps; ++step) {
    auto r = attempt();
    if (r || !isConflict(r.error())) return r;
    lastConflict = r.error();
    if (step == steps) break;
    if (auto slept = pauseFor(ctx, pause, stepper.step()); !slept) return slept.error();
  }
  return *lastConflict;
}

}  // namespace qvex::k8s
