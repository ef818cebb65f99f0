// The collector of failures of lookups that run at once: nothing handed over is lost.
#include "aws/error_collector.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qvex::aws {
namespace {

TEST(ErrorCollector, NothingHandedOverIsLost) {
  ErrorCollector collector;
  {
    // The jthreads join when this vector leaves the block, so Finish below runs only after each
    // task has made its 50 calls to Hand.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&collector, t] {
        for (int i = 0; i < 50; ++i) {
          collector.Hand(base::Error("task " + std::to_string(t) + " failure " + std::to_string(i)));
        }
      });
    }
  }
  auto joined = collector.Finish();
  ASSERT_TRUE(joined.has_value());
  std::set<std::string> seen;
  for (const base::Error& e : joined->wrapped()) seen.insert(e.message());
  // The size catches a dropped failure, and the set of texts catches one stored twice in place of
  // another: 8 tasks times 50 failures give 400 distinct messages.
  EXPECT_EQ(joined->wrapped().size(), 400u);
  EXPECT_EQ(seen.size(), 400u);
}

TEST(ErrorCollector, KeepsTheOrderOfArrivalAndIsEmptyWithoutFailures) {
  ErrorCollector none;
  EXPECT_FALSE(none.Finish().has_value());

  ErrorCollector collector;
  const base::Error first("first");
  collector.Hand(first);
  collector.Hand(base::Error("second"));
  auto joined = collector.Finish();
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->message(), "first\nsecond");
  // Beyond the joined text, the result must still match the very error that was handed over.
  EXPECT_TRUE(base::errors::is(*joined, first));
}

}  // namespace
}  // namespace qvex::aws
