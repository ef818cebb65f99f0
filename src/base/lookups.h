// Lookups that run at once: each task answers into its own slot and hands its failure to one
// collector, so results keep their order and failures the order they arose.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qvex::base {

// A collector of failures: the tasks hand failures over, one thread takes them in, and the
// combined error is read only after everything handed over was absorbed.
class ErrorCollector {
 public:
  ErrorCollector();
  ~ErrorCollector();
  ErrorCollector(const ErrorCollector&) = delete;
  ErrorCollector& operator=(const ErrorCollector&) = delete;

  // Hands a failure over; safe from any thread until Finish is called.
  void Hand(Error err);

  // Call once every task that hands failures over has finished. Waits until the collector has
  // absorbed all of them and returns them joined in the order they arrived, or none.
  std::optional<Error> Finish();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> inbox_;
  bool closed_ = false;
  std::vector<Error> collected_;  // touched by the collector thread only until it ends
  std::thread thread_;
};

// Runs lookup(i) for every slot at once, each task storing its answer in slots[i] and handing its
// failure to one collector. Returns once every task has finished and the collector has absorbed
// every failure: the joined failures, or none.
template <class Out>
std::optional<Error> runLookups(std::vector<std::optional<Out>>& slots,
                                const std::function<Result<Out>(std::size_t)>& lookup) {
  ErrorCollector collector;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      try {
        tasks.emplace_back([&slots, &lookup, &collector, i] {
          // Nothing may escape a task: an exception would end the process.
          try {
            auto out = lookup(i);
            if (!out) {
              collector.Hand(out.error());
              return;
            }
            slots[i] = std::move(*out);
          } catch (const std::exception& e) {
            collector.Hand(Error(std::string("lookup failed: ") + e.what()));
          }
        });
      } catch (const std::system_error& e) {
        collector.Hand(Error(std::string("failed to start lookup: ") + e.what()));
      }
    }
  }  // the tasks are joined here
  return collector.Finish();
}

}  // namespace qvex::base
