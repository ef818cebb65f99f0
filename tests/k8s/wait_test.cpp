#include "k8s/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "k8s/api_errors.h"
#include "k8s/recorded_pauses.h"

namespace qvex::k8s {
namespace {

using namespace std::chrono_literals;
using base::Result;

using testing::RecordedPauses;

base::Error conflict() {
  return statusErrorFromResponse(
      409, R"({"kind":"Status","status":"Failure","reason":"Conflict","code":409,"message":"x"})",
      {});
}

TEST(Policies, WaitPolicyDoublesFromTwoSecondsWithUpToFullJitter) {
  std::mt19937_64 random(7);
  for (int run = 0; run < 50; ++run) {
    auto pauses = backoffPauses(backoff, random);
    ASSERT_EQ(pauses.size(), 9u);  // ten checks, nine pauses between them
    std::chrono::nanoseconds base = 2s;
    for (auto p : pauses) {
      EXPECT_GE(p, base);
      EXPECT_LE(p, 2 * base);
      base *= 2;
    }
  }
  Backoff noJitter = backoff;
  noJitter.jitter = 0;
  auto exact = backoffPauses(noJitter, random);
  EXPECT_EQ(exact.front(), 2s);
  EXPECT_EQ(exact.back(), 512s);  // no cap
}

TEST(Policies, ConflictRetryPausesTenMillisecondsPlusUpToTenPercent) {
  std::mt19937_64 random(11);
  for (int run = 0; run < 50; ++run) {
    auto pauses = backoffPauses(conflictRetry, random);
    ASSERT_EQ(pauses.size(), 4u);
    for (auto p : pauses) {
      EXPECT_GE(p, 10ms);
      EXPECT_LE(p, 11ms);
    }
  }
}

TEST(WaitWithBackoff, GivesUpAfterTheTenthCheck) {
  RecordedPauses recorded;
  int checks = 0;
  auto r = waitWithBackoff(
      base::Context::background(), backoff,
      [&]() -> Result<bool> {
        ++checks;
        return false;
      },
      recorded.func());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out waiting for the condition");
  EXPECT_TRUE(base::errors::is(r.error(), ErrWaitTimeout));
  EXPECT_EQ(checks, 10);
  ASSERT_EQ(recorded.pauses.size(), 9u);
  EXPECT_GE(recorded.pauses[0], 2s);
  EXPECT_GE(recorded.pauses[8], 512s);
}

TEST(WaitWithBackoff, EndsAtTheFirstSuccessOrError) {
  RecordedPauses recorded;
  int checks = 0;
  auto ok = waitWithBackoff(
      base::Context::background(), backoff, [&]() -> Result<bool> { return ++checks == 3; },
      recorded.func());
  EXPECT_TRUE(ok);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(recorded.pauses.size(), 2u);

  checks = 0;
  auto failed = waitWithBackoff(
      base::Context::background(), backoff,
      [&]() -> Result<bool> {
        ++checks;
        return base::Error("boom");
      },
      recorded.func());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "boom");
  EXPECT_EQ(checks, 1);
}

TEST(WaitWithBackoff, AFinishedContextEndsTheWaitBeforeTheNextCheck) {
  RecordedPauses recorded;
  auto ctx = base::Context::background().withCancel();
  int checks = 0;
  recorded.onPause = [&] { ctx.cancel(); };
  auto r = waitWithBackoff(
      ctx, backoff,
      [&]() -> Result<bool> {
        ++checks;
        return false;
      },
      recorded.func());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::errors::is(r.error(), base::ErrCanceled));
  EXPECT_EQ(checks, 1);

  checks = 0;
  auto expired = base::Context::background().withTimeout(-1s);
  auto late = waitWithBackoff(
      expired, backoff,
      [&]() -> Result<bool> {
        ++checks;
        return true;
      },
      recorded.func());
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::errors::is(late.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(checks, 0);
}

TEST(RetryOnConflict, RepeatsOnlyConflictsAndReturnsTheFifth) {
  RecordedPauses recorded;
  int attempts = 0;
  auto r = retryOnConflict(
      base::Context::background(), conflictRetry,
      [&]() -> Result<void> {
        ++attempts;
        return base::wrap("failed to update", conflict());
      },
      recorded.func());
  ASSERT_FALSE(r);
  EXPECT_TRUE(isConflict(r.error()));
  EXPECT_EQ(r.error().message(), "failed to update: x");
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(recorded.pauses.size(), 4u);

  attempts = 0;
  auto other = retryOnConflict(
      base::Context::background(), conflictRetry,
      [&]() -> Result<void> {
        if (++attempts == 1) return conflict();
        return base::Error("forbidden");
      },
      recorded.func());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "forbidden");
  EXPECT_EQ(attempts, 2);

  attempts = 0;
  auto ok = retryOnConflict(
      base::Context::background(), conflictRetry,
      [&]() -> Result<void> {
        if (++attempts < 3) return conflict();
        return {};
      },
      recorded.func());
  EXPECT_TRUE(ok);
  EXPECT_EQ(attempts, 3);
}

}  // namespace
}  // namespace qvex::k8s
