// Replaces the pauses of waits and retries with a record of them, for the scope of a test.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "k8s/wait.h"

namespace qvex::k8s::testing {

class RecordedPauses {
 public:
  RecordedPauses() {
    previous_ = SetPauseForTesting([this](const base::Context& ctx, std::chrono::nanoseconds d) {
      pauses.push_back(d);
      if (onPause) onPause();
      if (auto err = ctx.err()) return base::Result<void>(*err);
      return base::Result<void>();
    });
  }
  ~RecordedPauses() { SetPauseForTesting(previous_); }
  RecordedPauses(const RecordedPauses&) = delete;
  RecordedPauses& operator=(const RecordedPauses&) = delete;

  std::vector<std::chrono::nanoseconds> pauses;
  std::function<void()> onPause;  // runs at each pause, before the context is looked at

 private:
  PauseFunc previous_;
};

}  // namespace qvex::k8s::testing
