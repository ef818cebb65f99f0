// Advisory locks on a file (flock), held for as long as their owner lives: the kernel releases
// them when the process ends, however it ends, so no lock is ever left behind. The lock file is
// removed by the last holder that releases it normally; one left by a killed holder is taken
// again by the next run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace qvex::base {

// The detail of the error for a lock that another process holds.
struct LockBusy {
  std::vector<pid_t> holders;  // the processes holding it, where the system tells; may be empty
};

class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  // Takes the lock on path (created 0600 if missing) without waiting. Shared locks exclude only
  // exclusive ones. A lock that others hold gives an error with LockBusy as its detail.
  static Result<FileLock> tryLock(const std::string& path, Mode mode);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock; the last holder removes the lock file.
  ~FileLock();

 private:
  FileLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void release();
  std::string path_;
  UniqueFd fd_;
};

// The processes that hold a lock of any kind on the file open as fd, from /proc/locks; none when
// that cannot be read.
std::vector<pid_t> lockHolders(int fd);

}  // namespace qvex::base
