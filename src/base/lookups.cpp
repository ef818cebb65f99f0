// The task group and the in-flight limit of lookups that run at once.
#include "base/lookups.h"

#include <system_error>

namespace qvex::base {

TaskGroup::~TaskGroup() {
  cancel();
  // A task may start another while it runs: join until a pass finds nothing new.
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (std::thread& t : batch) t.join();
  }
}

std::optional<std::string> TaskGroup::start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  try {
    threads_.emplace_back(std::move(fn));
  } catch (const std::system_error& e) {
    return e.what();
  }
  return std::nullopt;
}

InFlightLimit::Place& InFlightLimit::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    limit_ = std::exchange(other.limit_, nullptr);
  }
  return *this;
}

void InFlightLimit::Place::release() {
  if (limit_) std::exchange(limit_, nullptr)->leave();
}

Result<InFlightLimit::Place> InFlightLimit::enter(const Context& ctx) {
  // cancel() runs the callback holding the context's lock, and the callback takes mu_: so ctx is
  // never asked anything while mu_ is held, and the callback leaves a mark under mu_ instead.
  // Registered before mu_ is taken, since it runs at once when ctx is cancelled already.
  bool cancelled = false;
  CancelRegistration wake = ctx.onCancel([this, &cancelled] {
    std::lock_guard lock(mu_);
    cancelled = true;
    cv_.notify_all();
  });
  const auto deadline = ctx.deadline();
  {
    std::unique_lock lock(mu_);
    while (!cancelled) {
      if (free_ > 0) {
        --free_;
        return Place(this);
      }
      if (!deadline) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
        break;
      }
    }
  }
  if (auto e = ctx.err()) return *e;
  return ErrDeadlineExceeded;
}

void InFlightLimit::leave() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // All of them: a waiter whose context just ended may take the wake-up and leave.
  cv_.notify_all();
}

}  // namespace qvex::base
