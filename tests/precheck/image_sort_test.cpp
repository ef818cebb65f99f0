// Newest-first ordering of the product images, with unreadable creation dates last.
#include "precheck/image_sort.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fd_capture.h"

namespace qvex::precheck {
namespace {

using ::testing::ElementsAre;

aws::Image image(std::string id, std::string date) {
  aws::Image i;
  i.ImageId = std::move(id);
  i.CreationDate = std::move(date);
  return i;
}

// A logger whose JSON lines the test can read.
class ImageSortTest : public ::testing::Test {
 protected:
  ImageSortTest() {
    logger.setJSONOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }

  // One comparison, then what it met shown and logged at once.
  int sortByCreationDate(const aws::Image& x, const aws::Image& y) {
    std::vector<UnreadableDate> met;
    int order = precheck::sortByCreationDate(x, y, met);
    reportUnreadableDates(logger, met);
    return order;
  }

  void report(const std::vector<UnreadableDate>& met) { reportUnreadableDates(logger, met); }

  std::vector<nlohmann::ordered_json> entries() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const std::string& l : lines_) out.push_back(nlohmann::ordered_json::parse(l));
    return out;
  }

 private:
  base::Logger logger;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ImageSortTest, NewestFirstAndUnreadableDatesLast) {
  std::vector<aws::Image> images = {
      image("ami-old", "2023-11-02T08:00:00.000Z"), image("ami-bad1", "2024-03-05 17:42:09"),
      image("ami-new", "2024-03-05T17:42:09.123Z"), image("ami-bad2", ""),
      image("ami-mid", "2024-03-05T17:42:09.122Z"), image("ami-feb30", "2024-02-30T00:00:00.000Z"),
  };
  testing::FdCapture out(1);
  std::sort(images.begin(), images.end(), [this](const aws::Image& x, const aws::Image& y) {
    return sortByCreationDate(x, y) < 0;
  });
  (void)out.finish();
  std::vector<std::string> ids;
  for (const auto& i : images) ids.push_back(i.ImageId);
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(ids.begin(), ids.begin() + 3),
              ElementsAre("ami-new", "ami-mid", "ami-old"));
  EXPECT_THAT(std::vector<std::string>(ids.begin() + 3, ids.end()),
              ::testing::UnorderedElementsAre("ami-bad1", "ami-bad2", "ami-feb30"));
}

TEST_F(ImageSortTest, TheSortShowsNothingAndTheReportOneLinePerComparisonThatMetABadDate) {
  std::vector<aws::Image> images = {
      image("ami-1", "2024-01-01T00:00:00.000Z"),
      image("ami-bad", "soon"),
      image("ami-2", "2023-01-01T00:00:00.000Z"),
      image("ami-3", "2022-01-01T00:00:00.000Z"),
  };
  std::vector<UnreadableDate> met;
  int compared = 0;
  int badFirst = 0;
  testing::FdCapture during(1);
  std::sort(images.begin(), images.end(), [&](const aws::Image& x, const aws::Image& y) {
    ++compared;
    if (x.ImageId == "ami-bad") ++badFirst;
    return precheck::sortByCreationDate(x, y, met) < 0;
  });
  EXPECT_EQ(during.finish(), "");
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(images.back().ImageId, "ami-bad");

  testing::FdCapture after(1);
  report(met);
  std::string expected;
  for (int i = 0; i < badFirst; ++i) expected += "soon\n";
  EXPECT_EQ(after.finish(), expected);
  // Every comparison that involved the bad date is logged once, in the sort's order.
  auto logged = entries();
  ASSERT_EQ(logged.size(), met.size());
  for (std::size_t i = 0; i < met.size(); ++i) {
    EXPECT_EQ(logged[i]["image1"], met[i].image1) << i;
    EXPECT_EQ(logged[i]["image2"], met[i].image2) << i;
  }
  EXPECT_GT(met.size(), 0u);
  EXPECT_LE(static_cast<int>(met.size()), compared);
}

TEST_F(ImageSortTest, IsAStrictWeakOrdering) {
  const std::vector<aws::Image> images = {
      image("a", "2024-01-01T00:00:00.000Z"), image("b", "2024-01-01T00:00:00.000Z"),
      image("c", "2023-01-01T00:00:00.000Z"), image("d", "garbage"),
      image("e", "2024-13-01T00:00:00.000Z"),
  };
  testing::FdCapture out(1);
  auto less = [this](const aws::Image& x, const aws::Image& y) {
    return sortByCreationDate(x, y) < 0;
  };
  for (const auto& x : images) {
    EXPECT_FALSE(less(x, x)) << x.ImageId;
    for (const auto& y : images) {
      EXPECT_NE(sortByCreationDate(x, y), 0);
      EXPECT_FALSE(less(x, y) && less(y, x)) << x.ImageId << " " << y.ImageId;
      for (const auto& z : images) {
        if (less(x, y) && less(y, z)) {
          EXPECT_TRUE(less(x, z)) << x.ImageId << y.ImageId << z.ImageId;
        }
      }
    }
  }
  (void)out.finish();
}

TEST_F(ImageSortTest, UnreadableDateIsPrintedAndLogged) {
  const aws::Image bad = image("ami-bad", "yesterday");
  const aws::Image good = image("ami-good", "2024-03-05T17:42:09.123Z");

  testing::FdCapture out(1);
  EXPECT_GT(sortByCreationDate(bad, good), 0);
  EXPECT_LT(sortByCreationDate(good, bad), 0);
  // Only the first image's date is printed.
  EXPECT_EQ(out.finish(), "yesterday\n");

  auto logged = entries();
  ASSERT_EQ(logged.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(logged[i]["level"], "error");
    EXPECT_EQ(logged[i]["message"], "failed to sort Q-Vex images by creation date");
    EXPECT_EQ(logged[i]["error"],
              "parsing time \"yesterday\" as \"2006-01-02T15:04:05.000Z\": invalid creation date");
  }
  EXPECT_EQ(logged[0]["image1"], "ami-bad");
  EXPECT_EQ(logged[0]["image2"], "ami-good");
  EXPECT_EQ(logged[1]["image1"], "ami-good");
  EXPECT_EQ(logged[1]["image2"], "ami-bad");
  std::vector<std::string> keys;
  for (const auto& [k, v] : logged[0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("level", "error", "image1", "image2", "time", "message"));
}

}  // namespace
}  // namespace qvex::precheck
