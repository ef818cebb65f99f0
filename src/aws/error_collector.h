// A collector of failures for lookups that run at once: the tasks hand failures over, one thread
// takes them in, and the combined error is read only after everything handed over was absorbed.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qvex::aws {

class ErrorCollector {
 public:
  ErrorCollector();
  ~ErrorCollector();
  ErrorCollector(const ErrorCollector&) = delete;
  ErrorCollector& operator=(const ErrorCollector&) = delete;

  // Hands a failure over; safe from any thread until Finish is called.
  void Hand(base::Error err);

  // Call once every task that hands failures over has finished. Waits until the collector has
  // absorbed all of them and returns them joined in the order they arrived, or none.
  std::optional<base::Error> Finish();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Error> inbox_;
  bool closed_ = false;
  std::vector<base::Error> collected_;  // touched by the collector thread only until it ends
  std::thread thread_;
};

}  // namespace qvex::aws
