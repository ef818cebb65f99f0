// Locks held by other processes: who is refused, who is named, and release when the holder dies.
#include "base/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace qvex::base {
namespace {

using Mode = FileLock::Mode;

// A child process that takes the lock and holds it until killed.
class Holder {
 public:
  // Returns only after the child has reported through the pipe, so the lock is already held when
  // the test goes on. The child never leaves this block: it sleeps in pause and must not run on
  // into the test code.
  Holder(const std::string& path, Mode mode) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      auto lock = FileLock::tryLock(path, mode);
      char ok = lock ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // Blocks until the child has tried the lock; without this wait the test could get to the lock
    // first.
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, '1') << "the holder could not take the lock";
  }
  ~Holder() { kill(); }
  // Waits for the child to be gone, so its lock is released by the time this returns. May be
  // called again, as the destructor does after an explicit kill.
  void kill() {
    // A pid of 0 or -1 would make the system call signal a whole group of processes instead of one
    // child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(FileLock, SharedLocksExcludeOnlyExclusiveOnesAndTheRefusalNamesTheHolders) {
  testing::TempDir dir("qvex-lock");
  const std::string path = dir / "demo.lock";
  {
    Holder writer(path, Mode::Exclusive);
    for (Mode mode : {Mode::Exclusive, Mode::Shared}) {
      auto refused = FileLock::tryLock(path, mode);
      ASSERT_FALSE(refused);
      const LockBusy* busy = errors::as<LockBusy>(refused.error());
      ASSERT_NE(busy, nullptr) << refused.error().message();
      EXPECT_EQ(busy->holders, std::vector<pid_t>{writer.pid()});
    }
  }
  {
    Holder reader1(path, Mode::Shared);
    Holder reader2(path, Mode::Shared);
    // The temporary lock is released at the end of this statement, so the test process is not
    // among the holders named next.
    EXPECT_TRUE(FileLock::tryLock(path, Mode::Shared));
    auto refused = FileLock::tryLock(path, Mode::Exclusive);
    ASSERT_FALSE(refused);
    auto holders = errors::as<LockBusy>(refused.error())->holders;
    // Both lists are sorted because the order in which holders are reported is not part of what is
    // tested.
    std::sort(holders.begin(), holders.end());
    std::vector<pid_t> want = {reader1.pid(), reader2.pid()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(holders, want);
  }
}

TEST(FileLock, AKilledHolderLeavesNoLockBehind) {
  testing::TempDir dir("qvex-lock");
  const std::string path = dir / "demo.lock";
  Holder holder(path, Mode::Exclusive);
  EXPECT_FALSE(FileLock::tryLock(path, Mode::Exclusive));
  holder.kill();
  auto lock = FileLock::tryLock(path, Mode::Exclusive);
  ASSERT_TRUE(lock) << lock.error().message();
  // Held by this process now: a second take fails until the first is dropped.
  EXPECT_FALSE(FileLock::tryLock(path, Mode::Exclusive));
  { FileLock dropped = std::move(*lock); }
  // The lock moved into a local that ended with its block, so the moved-from variable, though
  // still in scope, holds nothing.
  EXPECT_TRUE(FileLock::tryLock(path, Mode::Exclusive));
}

}  // namespace
}  // namespace qvex::base
