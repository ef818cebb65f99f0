// The order in which the precheck looks at the product images: newest first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "aws/ec2_types.h"
#include "base/error.h"
#include "base/logger.h"

namespace qvex::precheck {

// One comparison that met an unreadable CreationDate: what is logged, and the date shown on a
// line of its own when it was the first image's.
struct UnreadableDate {
  base::Error err;
  std::string image1;
  std::string image2;
  std::optional<std::string> shown;
};

// Compares two images by CreationDate for aws::DescribeSortedQVEXImages: negative when x is the
// newer one, positive otherwise, never 0. An image whose date cannot be read sorts after every
// image with a readable date (which keeps the ordering strict and weak). The comparison shows
// nothing itself: each comparison that met an unreadable date is added to met, in the order the
// sort made them, for reportUnreadableDates once the sort is over. So how often a bad date is
// shown still follows the sort's comparisons, while the sort stays free of output.
int sortByCreationDate(const aws::Image& x, const aws::Image& y, std::vector<UnreadableDate>& met);

// Shows and logs what the comparisons met, in their order: for each, the first image's unreadable
// date printed on a line of its own (when it was the first image's), then one error entry with
// both image IDs.
void reportUnreadableDates(const base::Logger& logger, const std::vector<UnreadableDate>& met);

}  // namespace qvex::precheck
