// The standard retry mode of the AWS SDKs.
#include "aws/retry.h"

#include <algorithm>
#include <array>
#include <random>

#include "aws/protocol.h"
#include "base/context.h"
#include "base/http.h"

namespace qvex::aws {

namespace {

// Decides whether a failed AWS call deserves another attempt, how long to wait before it, and
// whether the quota can pay for it. isRetryable judges an error by its AWS code or HTTP status, or
// else by the transport failure. The code tables are matched exactly, case included. RetryQuota
// guards its token count with a mutex, so calls on several threads can share it.
constexpr std::array<std::string_view, 14> kThrottleCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorBatchRequestInProgress",
    "EC2ThrottledException",
};

constexpr std::array<std::string_view, 3> kTransientCodes = {
    "RequestTimeout",
    "RequestTimeoutException",
    "InternalError",
};

}  // namespace

bool RetryQuota::acquire(int cost) {
  std::lock_guard lock(mu_);
  // Test and subtraction share one lock, so two threads cannot both spend the last tokens. At
  // kRetryCost, a full quota covers 100 retries with nothing given back.
  if (tokens_ < cost) return false;
  tokens_ -= cost;
  return true;
}

void RetryQuota::release(int amount) {
  std::lock_guard lock(mu_);
  tokens_ = std::min(kCapacity, tokens_ + amount);
}

int RetryQuota::available() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

bool isThrottleCode(std::string_view code) {
  return std::find(kThrottleCodes.begin(), kThrottleCodes.end(), code) != kThrottleCodes.end();
}

bool isTransientCode(std::string_view code) {
  return std::find(kTransientCodes.begin(), kTransientCodes.end(), code) != kTransientCodes.end();
}

bool isTransientStatus(long status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

bool isRetryable(const base::Error& err) {
  // The caller gave up: retrying would only delay the answer it no longer wants.
  if (base::errors::is(err, base::ErrCanceled) ||
      base::errors::is(err, base::ErrDeadlineExceeded)) {
    return false;
  }
  if (const APIError* e = base::errors::as<APIError>(err)) {
    // An AWS answer is judged here alone: a 400 with code "Throttling" is retried, a 400 with an
    // unlisted code is not.
    return isThrottleCode(e->code) || isTransientCode(e->code) || isTransientStatus(e->httpStatus);
  }
  // A refused certificate stays refused: only other connection failures are worth a retry.
  const auto* transport = base::errors::as<base::http::TransportError>(err);
  return transport != nullptr && !transport->certificate;
}

std::chrono::milliseconds backoffDelay(int attempt, std::chrono::milliseconds maxBackoff,
                                       const std::function<double()>& random) {
  using std::chrono::milliseconds;
  // 2^attempt seconds, computed without overflow for any attempt number.
  milliseconds ceiling = maxBackoff;
  // Attempt 3 gives 8000 ms; attempt 5 gives 32000 ms, cut to 20000 if that is maxBackoff. The
  // bound of 30 keeps the shift from overflowing, and a negative attempt counts as 0 because a
  // negative shift is undefined.
  if (attempt < 30) ceiling = std::min(maxBackoff, milliseconds(1000LL << std::max(attempt, 0)));
  double r = std::clamp(random(), 0.0, 1.0);
  auto d = milliseconds(static_cast<long long>(r * static_cast<double>(ceiling.count())));
  return std::min(d, maxBackoff);
}

double randomUnit() {
  // Each thread seeds its own generator on first use, so no lock is needed.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace qvex::aws
