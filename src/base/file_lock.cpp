// Advisory locks on a file, released by the kernel with their owner.
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace qvex::base {

Result<FileLock> FileLock::tryLock(const std::string& path, Mode mode) {
  const int op = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  // A lock file that its remover unlinked while we waited for it would be a lock on nothing: the
  // next run would create the path again and lock that. Lock, then check that the path is still
  // the file locked.
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return pathError("open", path, errno);
    while (::flock(fd.get(), op) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return pathError("flock", path, errno);
      return Error("flock " + path + ": held by another process", LockBusy{lockHolders(fd.get())});
    }
    struct stat locked {
    }, named{};
    if (::fstat(fd.get(), &locked) != 0) return pathError("stat", path, errno);
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == locked.st_dev &&
        named.st_ino == locked.st_ino) {
      return FileLock(path, std::move(fd));
    }
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (!fd_) return;
  // Only a sole holder may remove the file: it turns its lock exclusive without waiting, which
  // fails while anyone else holds one. A run that opened the file and waits to lock it sees the
  // path gone after its lock and starts over (tryLock).
  struct stat locked {
  }, named{};
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd_.get(), &locked) == 0 &&
      ::stat(path_.c_str(), &named) == 0 && named.st_dev == locked.st_dev &&
      named.st_ino == locked.st_ino) {
    ::unlink(path_.c_str());
  }
  fd_.reset();
}

std::vector<pid_t> lockHolders(int fd) {
  std::vector<pid_t> holders;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return holders;
  // Lines read "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; blocked waiters ("1: -> FLOCK")
  // hold nothing and are left out.
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string ordinal, kind, advisory, access, file;
    long pid = 0;
    if (!(words >> ordinal >> kind >> advisory >> access >> pid >> file)) continue;
    if (kind == "->") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (makedev(major, minor) != st.st_dev || inode != st.st_ino) continue;
    if (pid > 0 && std::find(holders.begin(), holders.end(), pid) == holders.end()) {
      holders.push_back(static_cast<pid_t>(pid));
    }
  }
  return holders;
}

}  // namespace qvex::base
