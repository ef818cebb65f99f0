// Lookups that run at once. Each task answers into a slot of its own, and whoever reads the slots
// reads them in a fixed order, so results and failures come out the same whatever order the
// answers arrived in.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qvex::base {

// The answer of a task, once it is in; copies share it.
template <class T>
using Future = std::shared_future<Result<T>>;

// Tasks on threads of their own under one context of theirs. A task may start further tasks of
// the group. The destructor cancels what still runs and joins every task, including those
// started while it waits, so no task outlives the group or the data it borrowed.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent) : ctx_(parent.withCancel()) {}
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The tasks' context: ends with the parent's, or at cancel().
  const Context& ctx() const { return ctx_; }
  // Makes the tasks' waits end at once with "context canceled".
  void cancel() const { ctx_.cancel(); }

  // Starts task; its answer becomes the future's. An exception escaping the task, or a thread
  // that cannot be started, becomes a failure instead of ending the process.
  template <class T>
  Future<T> run(std::function<Result<T>()> task);

 private:
  // Starts fn on a thread of the group; the reason when no thread could be started.
  std::optional<std::string> start(std::function<void()> fn);

  Context ctx_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

template <class T>
Future<T> TaskGroup::run(std::function<Result<T>()> task) {
  auto answer = std::make_shared<std::promise<Result<T>>>();
  Future<T> future = answer->get_future().share();
  auto failed = start([answer, task = std::move(task)] {
    // Nothing may escape a thread: an exception would end the process.
    try {
      answer->set_value(task());
    } catch (const std::exception& e) {
      answer->set_value(Error(std::string("lookup failed: ") + e.what()));
    }
  });
  if (failed) answer->set_value(Error("failed to start lookup: " + *failed));
  return future;
}

// Runs lookup(ctx, i) for every i below n at once and gives the answers in index order, once
// every lookup has answered. A failure does not stop the other lookups.
template <class Out>
std::vector<Result<Out>> runLookups(
    const Context& ctx, std::size_t n,
    const std::function<Result<Out>(const Context&, std::size_t)>& lookup) {
  std::vector<Future<Out>> pending;
  pending.reserve(n);
  {
    TaskGroup tasks(ctx);
    for (std::size_t i = 0; i < n; ++i) {
      pending.push_back(tasks.run<Out>([&lookup, &tasks, i] { return lookup(tasks.ctx(), i); }));
    }
    for (const auto& p : pending) p.wait();
  }
  std::vector<Result<Out>> answers;
  answers.reserve(n);
  for (const auto& p : pending) answers.push_back(p.get());
  return answers;
}

// The failures among answers joined in index order, or none.
template <class Out>
std::optional<Error> joinFailures(const std::vector<Result<Out>>& answers) {
  std::vector<Error> failures;
  for (const auto& a : answers) {
    if (!a) failures.push_back(a.error());
  }
  if (failures.empty()) return std::nullopt;
  return join(std::move(failures));
}

// At most a fixed number of holders at once: a cap on the requests in flight to one service.
// Waiters queue for a place until their context ends.
class InFlightLimit {
 public:
  explicit InFlightLimit(int places) : free_(places) {}
  InFlightLimit(const InFlightLimit&) = delete;
  InFlightLimit& operator=(const InFlightLimit&) = delete;

  // A place held until destroyed.
  class Place {
   public:
    Place() = default;
    explicit Place(InFlightLimit* limit) : limit_(limit) {}
    Place(Place&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
    Place& operator=(Place&& other) noexcept;
    ~Place() { release(); }

   private:
    void release();
    InFlightLimit* limit_ = nullptr;
  };

  // Waits for a free place; the context's error when it ends first.
  Result<Place> enter(const Context& ctx);

 private:
  void leave();
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace qvex::base
