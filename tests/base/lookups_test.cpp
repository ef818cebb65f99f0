// Lookups that run at once: answers and failures in index order whatever order they finish in,
// a task group that leaves nothing running, and the cap on requests in flight.
#include "base/lookups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qvex::base {
namespace {

// Needs all five lookups running at once: lookup 0 waits for 1, and so on up to 4, which waits for
// nothing. Run with fewer threads than that, the test would hang.
TEST(RunLookups, AnswersAndFailuresInIndexOrderWhateverOrderTheyFinishIn) {
  // Each lookup waits for the one after it, so they finish last index first.
  std::vector<std::promise<void>> finished(5);
  auto answers =
      runLookups<int>(Context::background(), 5, [&](const Context&, std::size_t i) -> Result<int> {
        if (i + 1 < finished.size()) finished[i + 1].get_future().wait();
        // Sets the promise from a destructor, so the lookup before this one is released however
        // this one ends, including by the error of lookup 1 and the exception of lookup 3.
        struct Done {
          std::promise<void>& p;
          ~Done() { p.set_value(); }
        } done{finished[i]};
        if (i == 1) return Error("lookup 1 failed");
        if (i == 3) throw std::runtime_error("boom");
        return static_cast<int>(i * 10);
      });
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0].value(), 0);
  EXPECT_EQ(answers[2].value(), 20);
  EXPECT_EQ(answers[4].value(), 40);
  auto failed = joinFailures(answers);
  ASSERT_TRUE(failed.has_value());
  // An exception in a task becomes a failure instead of ending the process.
  EXPECT_EQ(failed->message(), "lookup 1 failed\nlookup failed: boom");
  EXPECT_EQ(failed->wrapped().size(), 2u);

  // No lookups give an empty list.
  EXPECT_TRUE(runLookups<int>(Context::background(), 0, [](const Context&, std::size_t) {
                return Result<int>(1);
              }).empty());
  EXPECT_FALSE(joinFailures(std::vector<Result<int>>{1, 2}).has_value());
}

TEST(TaskGroup, EndingCancelsAndJoinsEveryTaskIncludingThoseStartedByTasks) {
  // These stand outside the group's scope because its tasks write to them until the group has
  // joined them.
  std::atomic<int> endedByCancel = 0;
  Future<int> child;
  std::promise<void> childStarted;
  {
    TaskGroup tasks(Context::background());
    // Counts only a sleep ended by cancellation, so a sleep that failed for another reason would
    // leave the total short.
    auto waitForCancel = [&tasks, &endedByCancel]() -> Result<int> {
      auto slept = tasks.ctx().sleep(std::chrono::hours(1));
      if (!slept && errors::is(slept.error(), ErrCanceled)) ++endedByCancel;
      return 0;
    };
    auto parent = tasks.run<int>([&]() -> Result<int> {
      child = tasks.run<int>(waitForCancel);
      childStarted.set_value();
      return waitForCancel();
    });
    // Without this wait the group could end before the parent task has started its child, and the
    // nested case would go untested.
    childStarted.get_future().wait();
  }  // cancels, then joins the parent and the child it started
  EXPECT_EQ(endedByCancel.load(), 2);
  ASSERT_TRUE(child.valid());
  // A wait of zero seconds only asks for the state: the child's answer must already be there.
  EXPECT_EQ(child.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(TaskGroup, EndsWithTheParentsContext) {
  Context parent = Context::background().withCancel();
  TaskGroup tasks(parent);
  auto waiting = tasks.run<int>([&tasks]() -> Result<int> {
    if (auto slept = tasks.ctx().sleep(std::chrono::hours(1)); !slept) return slept.error();
    return 1;
  });
  // May come before or after the task begins its sleep; the expected error is the same in both
  // cases.
  parent.cancel();
  ASSERT_FALSE(waiting.get());
  EXPECT_TRUE(errors::is(waiting.get().error(), ErrCanceled));
}

TEST(InFlightLimit, NeverMoreHoldersThanPlaces) {
  InFlightLimit limit(2);
  std::atomic<int> inside = 0, most = 0;
  auto answers = runLookups<int>(Context::background(), 12, [&](const Context& ctx, std::size_t) {
    // The place is held until the lambda returns, which is after the count has been lowered, so
    // the count never exceeds the number of holders.
    auto place = limit.enter(ctx);
    if (!place) return Result<int>(place.error());
    int now = ++inside;
    // Raises the maximum without a lock. With most at 1 and now at 2, the exchange stores 2; if
    // another thread got there first, the failed exchange reloads seen as 2 and the loop ends.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::yield();
    --inside;
    return Result<int>(now);
  });
  EXPECT_FALSE(joinFailures(answers).has_value());
  EXPECT_LE(most.load(), 2);
  // Only shows that lookups got in: whether two ever overlap is up to the scheduler, so 2 cannot
  // be demanded.
  EXPECT_GE(most.load(), 1);
}

TEST(InFlightLimit, AWaiterGivesUpWhenItsContextEnds) {
  InFlightLimit limit(1);
  auto held = limit.enter(Context::background());
  ASSERT_TRUE(held);

  auto late = limit.enter(Context::background().withTimeout(std::chrono::milliseconds(20)));
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::is(late.error(), ErrDeadlineExceeded));

  Context interrupted = Context::background().withCancel();
  // Declared after the context it cancels, so it is joined before that context is destroyed.
  std::jthread canceller([&interrupted] { interrupted.cancel(); });
  auto cancelled = limit.enter(interrupted);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::is(cancelled.error(), ErrCanceled));

  // The place given back is free again.
  held = InFlightLimit::Place();
  // The long timeout is only a backstop: if the place were not given back, the test would fail
  // instead of hanging.
  EXPECT_TRUE(limit.enter(Context::background().withTimeout(std::chrono::seconds(30))));
}

}  // namespace
}  // namespace qvex::base
