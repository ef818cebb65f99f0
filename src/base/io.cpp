// Small helpers over file descriptors.
#include "base/io.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/strings.h"

namespace qvex::base {

void print(std::string_view text) { (void)writeAll(1, text); }

Result<void> writeStdout(std::string_view text) { return writeAll(1, text); }

Result<void> writeAll(int fd, std::string_view data) {
  // Empty data makes no write call and succeeds. If write takes 4 of 10 bytes, the next round
  // sends the remaining 6.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted before any byte was taken, so data is unchanged and the same bytes go again.
      if (errno == EINTR) continue;
      return Error("write: " + errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void UniqueFd::reset(int fd) {
  // A negative fd_ owns nothing, so a repeated reset() closes nothing twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errnoText(int e) {
  // Copied at once, since a later strerror call may overwrite its buffer.
  std::string s = std::strerror(e);
  // The messages spell system errors in lower case ("no such file or directory").
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error pathError(std::string_view op, std::string_view path, int e) {
  std::string m;
  m.append(op).append(" ").append(bareOrQuoted(path)).append(": ").append(errnoText(e));
  return Error(std::move(m));
}

}  // namespace qvex::base
