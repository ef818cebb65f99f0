// The standard retry mode of the AWS SDKs: which failures are retried, how long to wait, and the
// retry quota that stops retry storms when a service is unhealthy.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/error.h"

namespace qvex::aws {

// The quota every retry draws from; shared by all calls of one service client.
class RetryQuota {
 public:
  static constexpr int kCapacity = 500;
  static constexpr int kRetryCost = 5;
  static constexpr int kTimeoutCost = 10;
  static constexpr int kNoRetryIncrement = 1;

  // Takes the cost of one retry; false (nothing taken) when the quota cannot cover it.
  bool acquire(int cost);
  // Gives back tokens after a successful attempt, never above the capacity.
  void release(int amount);
  int available() const;

 private:
  mutable std::mutex mu_;
  int tokens_ = kCapacity;
};

// True for the error codes AWS services send when they throttle a caller.
bool isThrottleCode(std::string_view code);
// True for the error codes of transient service failures.
bool isTransientCode(std::string_view code);
// True for the HTTP statuses of transient failures (500, 502, 503, 504).
bool isTransientStatus(long status);

// Whether an attempt that failed with err is worth another one: throttling, transient service
// errors and connection failures are; a cancelled or expired context and everything else is not.
bool isRetryable(const base::Error& err);

// The wait before the retry that follows attempt number `attempt` (1 for the first attempt):
// rand * min(2^attempt s, maxBackoff), rand drawn from [0, 1) by random.
std::chrono::milliseconds backoffDelay(int attempt, std::chrono::milliseconds maxBackoff,
                                       const std::function<double()>& random);

// A random number in [0, 1), safe to call from any thread.
double randomUnit();

}  // namespace qvex::aws
