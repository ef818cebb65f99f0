// The collector of failures of lookups that run at once: nothing handed over is lost.
#include "base/lookups.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qvex::base {
namespace {

TEST(ErrorCollector, NothingHandedOverIsLost) {
  ErrorCollector collector;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&collector, t] {
        for (int i = 0; i < 50; ++i) {
          collector.Hand(
              base::Error("task " + std::to_string(t) + " failure " + std::to_string(i)));
        }
      });
    }
  }
  auto joined = collector.Finish();
  ASSERT_TRUE(joined.has_value());
  std::set<std::string> seen;
  for (const base::Error& e : joined->wrapped()) seen.insert(e.message());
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
  EXPECT_TRUE(base::errors::is(*joined, first));
}

TEST(RunLookups, EachAnswerInItsSlotAndNoFailureLost) {
  std::vector<std::optional<int>> slots(5);
  auto failed = runLookups<int>(slots, [](std::size_t i) -> Result<int> {
    if (i == 1) return Error("lookup 1 failed");
    if (i == 3) throw std::runtime_error("boom");
    return static_cast<int>(i * 10);
  });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->wrapped().size(), 2u);
  EXPECT_NE(failed->message().find("lookup 1 failed"), std::string::npos);
  // An exception in a task becomes a failure instead of ending the process.
  EXPECT_NE(failed->message().find("lookup failed: boom"), std::string::npos);
  EXPECT_EQ(slots[0], 0);
  EXPECT_EQ(slots[2], 20);
  EXPECT_EQ(slots[4], 40);
  EXPECT_FALSE(slots[1].has_value());
  EXPECT_FALSE(slots[3].has_value());

  std::vector<std::optional<int>> none;
  EXPECT_FALSE(runLookups<int>(none, [](std::size_t) -> Result<int> { return 1; }).has_value());
}

}  // namespace
}  // namespace qvex::base
