// The order in which the precheck looks at the product images: newest first.
#pragma once

#include "aws/ec2_types.h"
#include "base/logger.h"

namespace qvex::precheck {

// Compares two images by CreationDate for aws::DescribeSortedQVEXImages: negative when x is the
// newer one, positive otherwise, never 0. An image whose date cannot be read sorts after every
// image with a readable date (which keeps the ordering strict and weak); the unreadable date is
// printed on a line of its own and logged to logger.
int sortByCreationDate(const base::Logger& logger, const aws::Image& x, const aws::Image& y);

}  // namespace qvex::precheck
