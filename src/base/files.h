// File-system helpers with explicit modes and atomic replacement.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace qvex::base {

// Creates dir and any missing parents with mode (the file-creation mask applies). An existing
// directory is fine. Errors read "mkdir <path>: <reason>".
Result<void> makeDirs(const std::string& dir, mode_t mode);

// Removes path and, for a directory, everything below it. Nothing there is fine.
Result<void> removeAll(const std::string& path);

// True when path exists (without following a final symlink); an error when that cannot be told.
Result<bool> pathExists(const std::string& path);

struct AtomicWriteOptions {
  mode_t mode = 0640;             // permission bits of a new file (the file-creation mask applies)
  bool keepExistingMode = false;  // an existing file keeps its permission bits
};

// A replacement for path, written beside it and put in its place by commit(): readers see the old
// file or the new one, never a part of one. Dropped without commit(), it leaves path untouched.
class AtomicFile {
 public:
  // Creates the temporary file (mode as in options).
  static Result<AtomicFile> create(const std::string& path, AtomicWriteOptions options = {});
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  Result<void> write(std::string_view data);
  // Flushes the data to disk and renames the temporary file over path.
  Result<void> commit();

 private:
  AtomicFile(std::string path, std::string tmp, int fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  std::string path_;
  std::string tmp_;
  int fd_ = -1;
};

// Replaces path with content atomically: a temporary file beside it is written, flushed and
// renamed over path, so readers see the old or the new file, never a part of one. A failure
// leaves path as it was.
Result<void> writeFileAtomic(const std::string& path, std::string_view content,
                             AtomicWriteOptions options = {});

// Writes content to path as writeFileAtomic does, unless path names an existing file that is not
// a regular one (a FIFO, a terminal, /dev/stdout or a symlink to one): that is written into, never
// replaced, so that whoever reads at its other end gets the content. A FIFO without a reader yet is
// waited for until ctx ends.
Result<void> writeFileOrInto(const Context& ctx, const std::string& path, std::string_view content,
                             AtomicWriteOptions options = {});

// Creates path, which must not exist yet (nor be a symlink), with content and the permission bits
// mode (the file-creation mask applies). Nothing is left behind when writing fails.
Result<void> writeNewFile(const std::string& path, std::string_view content, mode_t mode);

// Refuses a directory the program keeps private things in (the configuration root, its folder of
// runs) unless it is a real directory, not a link, owned by the effective user (or root) and
// writable by neither its group nor others: whoever else could write it could swap a run's
// private files or point the program's removals elsewhere. The error names the path, what is
// wrong and the way on.
Result<void> checkOwnDirectory(const std::string& path);

// A directory of this run's own, created 0700 under parent, removed with everything in it when
// dropped. The run holds a lock on it, which the kernel releases when the process ends, however it
// ends: a directory under parent whose lock nobody holds was left by a run that was killed before
// it could remove it, and Create removes such directories first.
class PrivateDir {
 public:
  static Result<PrivateDir> Create(const std::string& parent);
  // Removes what killed runs left under parent. Best effort: what cannot be removed stays.
  static void RemoveAbandoned(const std::string& parent);

  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&&) = delete;
  PrivateDir(const PrivateDir&) = delete;
  ~PrivateDir();

  const std::string& path() const { return path_; }

 private:
  PrivateDir(std::string path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  UniqueFd lock_;  // the directory itself, opened and locked
};

// The most of a file that readFile keeps: far above any key, kubeconfig or AWS file, and the bound
// on memory when an operator names /dev/zero.
inline constexpr std::size_t kMaxFileSize = 64 * 1024 * 1024;

// "not a regular file": what readFile says of a FIFO, a socket or a device.
extern const Error ErrNotRegularFile;
// Wrapped by readFile's error for a file beyond its limit.
extern const Error ErrFileTooLarge;

// The whole content of a regular file (or /dev/null), read up to limit bytes ("read PATH: larger
// than 64 MiB" beyond). Anything else is refused with ErrNotRegularFile ("read PATH: not a
// regular file") and never waited on: a FIFO without a writer, a terminal or /dev/zero would
// block where no interrupt reaches or never end.
Result<std::string> readFile(const std::string& path, std::size_t limit = kMaxFileSize);

// The process's file-creation mask, read without changing it.
mode_t currentUmask();

// The shortest equivalent of a slash-separated path: repeated slashes collapse, "." elements go,
// ".." removes the element before it (and is dropped at the root), and an empty result is ".".
// Purely lexical: the file system is not consulted.
std::string CleanPath(std::string_view path);

}  // namespace qvex::base
