// A collector of failures for lookups that run at once.
#include "base/lookups.h"

namespace qvex::base {

ErrorCollector::ErrorCollector() : thread_([this] { run(); }) {}

ErrorCollector::~ErrorCollector() {
  if (thread_.joinable()) (void)Finish();
}

void ErrorCollector::Hand(Error err) {
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(err));
  }
  cv_.notify_one();
}

std::optional<Error> ErrorCollector::Finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_one();
  thread_.join();
  if (collected_.empty()) return std::nullopt;
  return base::join(collected_);
}

void ErrorCollector::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !inbox_.empty() || closed_; });
    // Drain before looking at closed_, so that a failure handed over just before the close is
    // still taken in.
    while (!inbox_.empty()) {
      collected_.push_back(std::move(inbox_.front()));
      inbox_.pop_front();
    }
    if (closed_) return;
  }
}

}  // namespace qvex::base
