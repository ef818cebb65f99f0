// A record of the pauses that waits and retries make, taken instead of the pauses themselves.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "k8s/client.h"

namespace qvex::k8s::testing {

class RecordedPauses {
 public:
  RecordedPauses() = default;
  RecordedPauses(const RecordedPauses&) = delete;
  RecordedPauses& operator=(const RecordedPauses&) = delete;

  // The pause to hand to a client or a loop: records, runs onPause, then only looks at ctx.
  PauseFunc func() {
    return [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      pauses.push_back(d);
      if (onPause) onPause();
      if (auto err = ctx.err()) return base::Result<void>(*err);
      return base::Result<void>();
    };
  }

  std::vector<std::chrono::nanoseconds> pauses;
  std::function<void()> onPause;  // runs at each pause, before the context is looked at
};

}  // namespace qvex::k8s::testing
