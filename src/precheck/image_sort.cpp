// Newest-first order of the product images.
#include "precheck/image_sort.h"

#include "aws/qvex_resources.h"
#include "base/io.h"

namespace qvex::precheck {

namespace {

void logUnreadable(const base::Logger& logger, const base::Error& err, const aws::Image& x,
                   const aws::Image& y) {
  logger.error()
      .err(err)
      .field("image1", x.ImageId)
      .field("image2", y.ImageId)
      .msg("failed to sort Q-Vex images by creation date");
}

}  // namespace

int sortByCreationDate(const base::Logger& logger, const aws::Image& x, const aws::Image& y) {
  auto xTime = aws::ParseCreationDate(x.CreationDate);
  if (!xTime) {
    base::print(x.CreationDate + "\n");
    logUnreadable(logger, xTime.error(), x, y);
    return 1;
  }
  auto yTime = aws::ParseCreationDate(y.CreationDate);
  if (!yTime) {
    logUnreadable(logger, yTime.error(), x, y);
    return -1;
  }
  return *yTime < *xTime ? -1 : 1;
}

}  // namespace qvex::precheck
