// Small helpers over file descriptors.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qvex::base {

// Writes all of data to fd, retrying short writes and EINTR.
Result<void> writeAll(int fd, std::string_view data);

// Shows text on standard output (which feeds the run log once it runs) in one unbuffered write,
// so that it keeps its place among Terraform's lines and the status line. A failed write is
// ignored: what the program shows is no part of what it does.
void print(std::string_view text);

// Where a step shows its text: the program passes writeStdout, a test a function that keeps the
// text. Every call of writeStdout is one unbuffered write of the whole text to standard output,
// so what a step shows keeps its place among Terraform's lines, the run log's copy and the status
// line.
using TextOut = std::function<Result<void>(std::string_view text)>;
Result<void> writeStdout(std::string_view text);

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The message of errno value e in lower case, as the messages show system errors ("no such file
// or directory").
std::string errnoText(int e);
// An Error "<op> <path>: <errno text>" ("open /x: permission denied"); a path with a control
// character in it is shown quoted (bareOrQuoted).
Error pathError(std::string_view op, std::string_view path, int e);

}  // namespace qvex::base
