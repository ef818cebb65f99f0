// Cancellation tree with lazily checked deadlines.
#include "base/context.h"

#include <map>
#include <mutex>

namespace qvex::base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  // Recursive, so that a callback may ask its own context for err() while cancel() runs it.
  std::recursive_mutex mu;
  bool cancelled = false;
  Clock::time_point cancelledAt;
  std::optional<Clock::time_point> deadline;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Keeps this node subscribed to its parent's cancellation for as long as it lives.
  CancelRegistration parentLink;
};

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { release(); }

void CancelRegistration::release() {
  if (id_ == 0) return;
  if (auto s = std::static_pointer_cast<Context::State>(state_.lock())) {
    // Taking the lock also waits for a callback that cancel() is running right now, so the
    // callback never outlives the registration.
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const { return withDeadlineOpt(std::nullopt); }

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(Clock::now() + timeout);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  return withDeadlineOpt(deadline);
}

Context Context::withDeadlineOpt(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  auto inherited = this->deadline();
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  child->deadline = deadline;
  std::weak_ptr<State> weak = child;
  child->parentLink = onCancel([weak] {
    if (auto c = weak.lock()) Context(c).cancel();
  });
  return Context(child);
}

void Context::cancel() const {
  std::lock_guard lock(s_->mu);
  if (s_->cancelled) return;
  s_->cancelled = true;
  s_->cancelledAt = Clock::now();
  // Move the callbacks out first: one of them may drop the last reference to a child whose
  // destructor unregisters from this very map.
  auto callbacks = std::move(s_->callbacks);
  s_->callbacks.clear();
  for (auto& [id, fn] : callbacks) fn();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(s_->mu);
  if (s_->cancelled) {
    if (s_->deadline && *s_->deadline <= s_->cancelledAt) return ErrDeadlineExceeded;
    return ErrCanceled;
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  std::lock_guard lock(s_->mu);
  if (s_->cancelled) {
    fn();
    return {};
  }
  std::uint64_t id = s_->nextId++;
  s_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(s_, id);
}

Result<void> Context::sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (auto dl = deadline(); dl && *dl < until) until = *dl;
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  {
    CancelRegistration reg = onCancel([&] {
      std::lock_guard l(m);
      woken = true;
      cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait_until(l, until, [&] { return woken; });
  }
  if (auto e = err()) return *e;
  return {};
}

}  // namespace qvex::base
