// Cancellation and deadlines shared by everything that waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace qvex::base {

// "context canceled": the context was cancelled (the operator interrupted the run).
extern const Error ErrCanceled;
// "context deadline exceeded": the context's deadline passed.
extern const Error ErrDeadlineExceeded;

class Context;

// Keeps a cancellation callback registered; unregisters it when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();

 private:
  friend class Context;
  CancelRegistration(std::weak_ptr<void> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  void release();
  std::weak_ptr<void> state_;
  std::uint64_t id_ = 0;
};

// A handle on a node of a cancellation tree. Copies refer to the same node. Cancelling a node
// cancels all nodes derived from it; a node whose deadline has passed reports
// ErrDeadlineExceeded. Deadlines are checked against the clock when asked, so every blocking
// wait must bound itself by deadline() and wake on cancellation through onCancel (or use
// sleep/waitUntil, which do both). All members are safe to call from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled by itself, no deadline.
  static Context background();

  // A child that is cancelled with this one or on its own cancel().
  Context withCancel() const;
  // A child that also ends at now + timeout (or earlier, with this one).
  Context withTimeout(Clock::duration timeout) const;
  Context withDeadline(Clock::time_point deadline) const;

  // Cancels this node and its descendants with ErrCanceled. Idempotent; the first reason stays.
  void cancel() const;

  bool done() const { return err().has_value(); }
  // Empty while the context is alive, else ErrCanceled or ErrDeadlineExceeded.
  std::optional<Error> err() const;
  // The effective deadline (the earliest of this node and its ancestors), if any.
  std::optional<Clock::time_point> deadline() const;

  // Runs fn once when this context is cancelled (not when a deadline passes: pair with
  // deadline()). Runs fn at once if it is already cancelled. fn must be quick and must not
  // block: it runs on the cancelling thread.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

  // Sleeps for d, or less if the context ends first; then returns the context's error.
  Result<void> sleep(Clock::duration d) const;

 private:
  struct State;
  friend class CancelRegistration;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context withDeadlineOpt(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> s_;
};

// A child context that ends timeout from now and is released when the scope ends, so its timer
// and registrations never outlive the work they bound.
class ScopedTimeout {
 public:
  template <class Rep, class Period>
  ScopedTimeout(const Context& parent, std::chrono::duration<Rep, Period> timeout)
      : ctx_(parent.withTimeout(std::chrono::duration_cast<Context::Clock::duration>(timeout))) {}
  ~ScopedTimeout() { ctx_.cancel(); }
  ScopedTimeout(const ScopedTimeout&) = delete;
  ScopedTimeout& operator=(const ScopedTimeout&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
};

}  // namespace qvex::base
