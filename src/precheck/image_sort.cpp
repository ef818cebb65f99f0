// Newest-first order of the product images.
#include "precheck/image_sort.h"

#include "aws/qvex_resources.h"
#include "base/io.h"

namespace qvex::precheck {

int sortByCreationDate(const aws::Image& x, const aws::Image& y, std::vector<UnreadableDate>& met) {
  auto xTime = aws::ParseCreationDate(x.CreationDate);
  if (!xTime) {
    met.push_back({xTime.error(), x.ImageId, y.ImageId, x.CreationDate});
    return 1;
  }
  auto yTime = aws::ParseCreationDate(y.CreationDate);
  if (!yTime) {
    met.push_back({yTime.error(), x.ImageId, y.ImageId, std::nullopt});
    return -1;
  }
  return *yTime < *xTime ? -1 : 1;
}

void reportUnreadableDates(const base::Logger& logger, const std::vector<UnreadableDate>& met) {
  for (const UnreadableDate& m : met) {
    if (m.shown) base::print(*m.shown + "\n");
    logger.error()
        .err(m.err)
        .field("image1", m.image1)
        .field("image2", m.image2)
        .msg("failed to sort Q-Vex images by creation date");
  }
}

}  // namespace qvex::precheck
