// Captures what the code under test writes to one of this process's descriptors (fd 1, fd 2).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qvex::testing {

// While alive, everything written to fd goes into a pipe that a background thread collects, so
// a test can wait for a line to appear while the code under test is still running. Children
// started meanwhile inherit the redirection. The descriptor is restored by finish() or the
// destructor.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Waits until the captured text contains needle; false if it has not after limit.
  bool waitFor(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(60));
  // Restores the descriptor and returns everything captured. Further calls return the same.
  const std::string& finish();

 private:
  int fd_;
  int saved_ = -1;
  int readEnd_ = -1;
  bool finished_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace qvex::testing
