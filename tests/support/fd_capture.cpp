// Captures what the code under test writes to one of this process's descriptors.
#include "support/fd_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qvex::testing {

FdCapture::FdCapture(int fd) : fd_(fd) {
  std::fflush(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  ::dup2(p[1], fd_);
  ::close(p[1]);
  readEnd_ = p[0];
  reader_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(readEnd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  });
}

FdCapture::~FdCapture() { finish(); }

bool FdCapture::waitFor(std::string_view needle, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
}

const std::string& FdCapture::finish() {
  if (!finished_) {
    finished_ = true;
    std::fflush(nullptr);
    // Putting the original back closes the last write end of the pipe (children that inherited
    // it have been waited for), so the reader sees end of file.
    ::dup2(saved_, fd_);
    ::close(saved_);
    reader_.join();
    ::close(readEnd_);
  }
  return text_;
}

}  // namespace qvex::testing
