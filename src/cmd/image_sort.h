// The order in which the precheck looks at the product images: newest first.
#pragma once

#include "aws/ec2_types.h"

namespace qvex::cmd {

// Compares two images by CreationDate for aws::DescribeSortedQVEXImages: negative when x is the
// newer one, positive otherwise, never 0. An image whose date cannot be read sorts after every
// image with a readable date (which keeps the ordering strict and weak); the unreadable date is
// printed on a line of its own and logged.
int sortByCreationDate(const aws::Image& x, const aws::Image& y);

}  // namespace qvex::cmd
