// File-system helpers.
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/io.h"
#include "base/strings.h"

namespace qvex::base {

// Creates, reads, replaces and removes files and directories. An AtomicFile goes through create,
// write and commit in that order, and deletes its temporary file if dropped before commit
// succeeds; writeFileAtomic runs the whole sequence. PrivateDir pairs a directory with a flock on
// it: Create first sweeps the parent with RemoveAbandoned, and both rely on lockDirectory, so a
// directory whose lock is free counts as abandoned.
const Error ErrNotRegularFile("not a regular file");
const Error ErrFileTooLarge("file too large");

Result<void> makeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, ENOTDIR);
  }
  // Create the parents first, then this one; a racing creator is not an error.
  std::string parent = std::filesystem::path(dir).parent_path().string();
  // The recursion ends at an existing directory, at "/" or at a relative path's first element,
  // whose parent is empty. For "a/b/" the parent is "a/b", so the recursion makes the directory
  // itself and the mkdir below meets EEXIST, which is accepted.
  if (!parent.empty() && parent != dir && parent != "/") {
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first, because the stat on the next line may overwrite errno.
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, e);
  }
  return {};
}

Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error("unlinkat " + bareOrQuoted(path) + ": " + errnoText(ec.value()));
  return {};
}

Result<bool> pathExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symlink counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return pathError("lstat", path, errno);
}

mode_t currentUmask() {
  // /proc/self/status has the mask on Linux; umask() itself cannot be read without writing it.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The rest of the line is a tab and an octal number, such as "0022"; stoul skips the tab and
    // base 8 gives 18, which is 022.
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

Result<AtomicFile> AtomicFile::create(const std::string& path, AtomicWriteOptions options) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems. For "conf/app.yaml" the template is "conf/.app.yaml.tmp-XXXXXX", whose X's mkstemp
  // replaces in place.
  std::string tmp = dir + "/." + p.filename().string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return pathError("open", path, errno);
  AtomicFile f(path, tmp, fd);
  // fchmod ignores the file-creation mask, so it is applied by hand: 0666 under mask 022 becomes
  // 0644. An existing file's mode is taken below without masking it again.
  mode_t mode = options.mode & ~currentUmask();
  if (options.keepExistingMode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  if (::fchmod(fd, mode) != 0) return pathError("chmod", tmp, errno);
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(std::exchange(o.fd_, -1)) {
  // With fd_ at -1 and tmp_ empty, the moved-from object's destructor neither closes nor unlinks
  // anything.
  o.tmp_.clear();
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Result<void> AtomicFile::write(std::string_view data) {
  if (fd_ < 0) return Error("write " + bareOrQuoted(tmp_) + ": file already closed");
  if (auto r = writeAll(fd_, data); !r) return wrap("write " + bareOrQuoted(tmp_), r.error());
  return {};
}

Result<void> AtomicFile::commit() {
  if (fd_ < 0) return Error("commit " + bareOrQuoted(path_) + ": file already closed");
  int fd = std::exchange(fd_, -1);
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return pathError("sync", tmp_, e);
  }
  if (::close(fd) != 0) return pathError("close", tmp_, errno);
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return pathError("rename", tmp_, errno);
  tmp_.clear();
  return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view content,
                             AtomicWriteOptions options) {
  auto f = AtomicFile::create(path, options);
  if (!f) return f.error();
  if (auto r = f->write(content); !r) return r;
  return f->commit();
}

Result<void> writeFileOrInto(const Context& ctx, const std::string& path, std::string_view content,
                             AtomicWriteOptions options) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
    return writeFileAtomic(path, content, options);
  }
  // Opened without blocking: a FIFO nobody reads yet refuses (ENXIO) instead of hanging where no
  // interrupt reaches, and is asked again until a reader comes or ctx ends.
  int fd = -1;
  for (;;) {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != ENXIO) return pathError("open", path, errno);
    if (auto r = ctx.sleep(std::chrono::milliseconds(50)); !r) return r;
  }
  UniqueFd file(fd);
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return pathError("fcntl", path, errno);
  }
  if (auto r = writeAll(file.get(), content); !r)
    return wrap("write " + bareOrQuoted(path), r.error());
  return {};
}

Result<void> writeNewFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", path, errno);
  UniqueFd file(fd);
  auto written = writeAll(file.get(), content);
  if (written && ::close(file.release()) != 0) written = pathError("close", path, errno);
  if (!written) {
    ::unlink(path.c_str());
    return wrap("write " + bareOrQuoted(path), written.error());
  }
  return {};
}

namespace {

// The directory at path, opened without following a symlink and locked exclusively without
// waiting; none when it is locked already or is no directory.
UniqueFd lockDirectory(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return {};
  while (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return {};
  }
  return dir;
}

}  // namespace

namespace {

// The names in the directory open at dirFd, "." and ".." left out.
std::vector<std::string> entriesOf(int dirFd) {
  std::vector<std::string> names;
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes name, a directory open at dirFd, from the directory open at parentFd, with everything
// in it: every step by descriptor, never through a link, so that nothing swapped in meanwhile
// leads it out of the tree. Best effort.
void removeTreeAt(int parentFd, const std::string& name, int dirFd) {
  for (const std::string& entry : entriesOf(dirFd)) {
    struct stat st {};
    if (::fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dirFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) removeTreeAt(dirFd, entry, sub.get());
    } else {
      ::unlinkat(dirFd, entry.c_str(), 0);
    }
  }
  ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void PrivateDir::RemoveAbandoned(const std::string& parent) {
  // The parent itself is not followed either: a link there would lead the sweep elsewhere.
  UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parentFd) return;
  for (const std::string& name : entriesOf(parentFd.get())) {
    UniqueFd dir(
        ::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;  // a file (a cluster's lock), a link, or gone
    int locked;
    while ((locked = ::flock(dir.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked == 0) removeTreeAt(parentFd.get(), name, dir.get());
  }
}

Result<void> checkOwnDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
  std::string problem;
  std::string remedy = "move it away and run again: the program makes it anew";
  if (S_ISLNK(st.st_mode)) {
    problem = "is a symbolic link, not a directory";
  } else if (!S_ISDIR(st.st_mode)) {
    problem = "is not a directory";
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    problem = fmt::format("belongs to user {}, not to you ({})", st.st_uid, ::geteuid());
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem =
        fmt::format("can be written by its group or by others (mode {:04o})", st.st_mode & 07777);
    remedy = "chmod go-w " + ShellQuote(path);
  } else {
    return {};
  }
  return Error(fmt::format(
      "{} {}; the program keeps the installations' state and each run's private files there, so "
      "it must be a directory of yours that nobody else can write: {}",
      quote(path), problem, remedy));
}

Result<PrivateDir> PrivateDir::Create(const std::string& parent) {
  if (auto r = makeDirs(parent, 0700); !r) return r.error();
  RemoveAbandoned(parent);
  // Another run's sweep may take a directory between its creation and its lock: it is then
  // locked by that run or already gone, and a new one is made.
  for (int attempt = 0;; ++attempt) {
    std::string path = parent + "/run-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) return pathError("mkdir", parent + "/run-*", errno);
    UniqueFd lock = lockDirectory(path);
    struct stat st {};
    if (lock && ::fstat(lock.get(), &st) == 0 && st.st_nlink > 0) {
      return PrivateDir(std::move(path), std::move(lock));
    }
    if (attempt == 3)
      return Error("mkdir " + bareOrQuoted(path) + ": removed by another run as it was made");
  }
}

PrivateDir::PrivateDir(PrivateDir&& o) noexcept
    : path_(std::exchange(o.path_, {})), lock_(std::move(o.lock_)) {}

PrivateDir::~PrivateDir() {
  // This runs before lock_ is destroyed, so no other run can lock the directory while it is being
  // emptied. A moved-from object has an empty path and removes nothing.
  if (!path_.empty()) (void)removeAll(path_);
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
  // Opened without blocking: a FIFO's open would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return pathError("stat", path, errno);
  // /dev/null stands for "no file" in many a setting (AWS_CONFIG_FILE=/dev/null); any other
  // device, a FIFO or a socket could block or never end.
  const bool devNull = S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
  // A directory fails its read below ("is a directory"), as it always has.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !devNull) {
    return wrap("read " + bareOrQuoted(path), ErrNotRegularFile);
  }
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(std::min<std::size_t>(st.st_size, limit));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return wrapAs(fmt::format("read {}: larger than {}", bareOrQuoted(path), SizeText(limit)),
                    ErrFileTooLarge);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // With <=, the piece after a trailing slash is visited too; it is empty and skipped, and start
  // then passes the end.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "/a/./b/../c" gathers a and b, drops b at "..", then adds c, giving "/a/c". In a relative
      // path, a ".." with nothing to remove is kept, so "../../x" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace qvex::base
