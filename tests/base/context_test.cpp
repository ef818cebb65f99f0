/*
 * Exercises cancellation as it travels down a tree of contexts, from a parent to what was derived
 * from it and never back up. A context ends either by an explicit cancel or by its deadline, and
 * the first reason sticks. Sleeps and registered callbacks are the two ways tested here to react
 * to that end. The timing tests use real clocks and short waits.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qvex::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToDescendantsOnly) {
  Context root = Context::background().withCancel();
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(1h);
  Context sibling = root.withCancel();
  // Cancelling the middle of the tree separates the directions: the grandchild ends long before
  // its own hour is up, while root and sibling stay live.
  child.cancel();
  ASSERT_TRUE(grandchild.err());
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_TRUE(grandchild.err()->sameAs(ErrCanceled));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  root.cancel();
  EXPECT_TRUE(sibling.done());
  // A child made after cancellation starts cancelled.
  EXPECT_TRUE(root.withCancel().done());
}

TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  Context outer = Context::background().withTimeout(20ms);
  Context inner = outer.withTimeout(1h);
  EXPECT_EQ(inner.deadline(), outer.deadline());
  EXPECT_FALSE(inner.done());
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(inner.err());
  EXPECT_EQ(inner.err()->message(), "context deadline exceeded");
  // Cancelling after the deadline passed keeps the deadline as the reason.
  inner.cancel();
  EXPECT_EQ(inner.err()->message(), "context deadline exceeded");
}

TEST(Context, SleepEndsEarlyOnCancelAndOnDeadline) {
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Context::Clock::now();
  auto r = ctx.sleep(10s);
  // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  // Five seconds lies far above the 20ms cancel and well below the full 10s sleep, so a slow
  // machine passes but an ignored cancel does not.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");

  Context timed = Context::background().withTimeout(20ms);
  auto r2 = timed.sleep(10s);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "context deadline exceeded");

  EXPECT_TRUE(Context::background().sleep(1ms));
}

TEST(Context, CallbacksRunOnceAndNotAfterRelease) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> kept{0}, dropped{0};
  // The registration has to stay in a variable, since its destruction withdraws the callback, as
  // the inner block below shows.
  auto reg = ctx.onCancel([&] { ++kept; });
  {
    auto gone = ctx.onCancel([&] { ++dropped; });
  }
  // Children that are dropped before the cancel must not trip it up.
  for (int i = 0; i < 100; ++i) (void)ctx.withTimeout(1s);
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on a cancelled context runs the callback at once.
  int late = 0;
  auto lateReg = ctx.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace qvex::base
