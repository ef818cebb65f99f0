#include "base/time.h"

#include <gtest/gtest.h>

namespace qvex::base {
namespace {

using namespace std::chrono;

TEST(RFC3339, ParsesTheFormsServicesWrite) {
  auto at = [](int y, unsigned m, unsigned d, int h, int mi, int s) {
    return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(mi) + seconds(s);
  };
  struct Case {
    const char* text;
    system_clock::time_point want;
  };
  const Case cases[] = {
      {"2024-03-05T17:42:09Z", at(2024, 3, 5, 17, 42, 9)},
      {"2024-03-05t17:42:09z", at(2024, 3, 5, 17, 42, 9)},
      {"2024-03-05 17:42:09Z", at(2024, 3, 5, 17, 42, 9)},
      {"2024-03-05T17:42:09.5Z", at(2024, 3, 5, 17, 42, 9) + milliseconds(500)},
      {"2024-03-05T19:42:09+02:00", at(2024, 3, 5, 17, 42, 9)},
      {"2024-03-05T17:12:09-00:30", at(2024, 3, 5, 17, 42, 9)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"9999-12-31T23:59:59Z", system_clock::time_point::max()},
      // Before the clock's range (a fuzzed exec credential found the overflow): long ago.
      {"0001-01-01T00:00:00Z", system_clock::time_point::min()},
      {"1677-12-31T23:59:59+23:59", system_clock::time_point::min()},
      {"1678-01-01T00:00:00Z", at(1678, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  for (const char* bad : {"", "2024-03-05", "2024-03-05T17:42:09", "2023-02-29T00:00:00Z",
                          "2024-13-01T00:00:00Z", "2024-03-05T24:00:00Z", "2024-03-05T17:42:09.Z",
                          "2024-03-05T17:42:09Zjunk", "2024-03-05T17:42:09+0200"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace qvex::base
