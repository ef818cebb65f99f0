// Lexical path cleaning, a case for each rule; exclusive files; private run directories.
#include "base/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "support/temp_dir.h"

namespace qvex::base {
namespace {

TEST(CleanPath, GoCases) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"/abc", "/abc"},
      // trailing and doubled slashes
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//abc//", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      // "." elements
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements: removed with their parent, kept in front of a relative path, dropped at the
      // root
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << '"' << c.in << '"';
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ReadFile, ReadsRegularFilesWithinABoundAndNeverWaitsOnAnythingElse) {
  testing::TempDir dir("qvex-files");
  std::string file = dir.write("key", "secret");
  std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(*readFile(file), "secret");
  EXPECT_EQ(*readFile("/dev/null"), "");  // the usual "no file"
  // A FIFO without a writer would block its open, /dev/zero never ends, a terminal waits for
  // typing: all refused at once.
  for (const std::string& odd : {fifo, std::string("/dev/zero")}) {
    auto r = readFile(odd);
    ASSERT_FALSE(r) << odd;
    EXPECT_EQ(r.error().message(), "read " + odd + ": not a regular file");
    EXPECT_TRUE(errors::is(r.error(), ErrNotRegularFile));
  }
  auto big = readFile(file, 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "read " + file + ": larger than 4 bytes");
  EXPECT_TRUE(errors::is(big.error(), ErrFileTooLarge));
  EXPECT_EQ(*readFile(file, 6), "secret");
  auto missing = readFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir / "missing" + ": no such file or directory");
  auto folder = readFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(WriteNewFile, CreatesOnlyWhatIsNotThere) {
  testing::TempDir dir("qvex-files");
  std::string path = dir / "secret";
  ASSERT_TRUE(writeNewFile(path, "key = value\n", 0600));
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(*readFile(path), "key = value\n");

  // Neither an existing file nor a symlink (to a file that does not exist yet) is written through.
  auto again = writeNewFile(path, "other", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "open " + path + ": file exists");
  EXPECT_EQ(*readFile(path), "key = value\n");
  std::string link = dir / "link";
  std::filesystem::create_symlink(dir / "elsewhere", link);
  EXPECT_FALSE(writeNewFile(link, "other", 0600));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(WriteFileOrInto, AFIFOWithoutReaderIsWaitedForUntilTheContextEnds) {
  testing::TempDir dir("qvex-files");
  std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto ctx = Context::background().withTimeout(std::chrono::milliseconds(200));
  auto r = writeFileOrInto(ctx, fifo, "{}\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // still the FIFO, not replaced by a file

  // A regular file and a new path are replaced atomically, as before.
  std::string file = dir / "report.json";
  ASSERT_TRUE(writeFileOrInto(Context::background(), file, "one"));
  ASSERT_TRUE(writeFileOrInto(Context::background(), file, "two"));
  EXPECT_EQ(*readFile(file), "two");
}

TEST(PrivateDir, IsPrivateAndGoesWithItsOwner) {
  testing::TempDir root("qvex-files");
  std::string parent = root / "runs";
  std::string path;
  {
    auto dir = PrivateDir::Create(parent);
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->path();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), parent);
    EXPECT_EQ(modeOf(parent), 0700);
    EXPECT_EQ(modeOf(path), 0700);
    ASSERT_TRUE(writeNewFile(path + "/config", "x", 0600));
    PrivateDir moved(std::move(*dir));  // the moved-from one removes nothing
    EXPECT_TRUE(std::filesystem::exists(path + "/config"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(parent));
}

TEST(PrivateDir, WhatKilledRunsLeftIsRemovedAndLiveRunsKeepTheirs) {
  testing::TempDir root("qvex-files");
  std::string parent = root / "runs";
  auto live = PrivateDir::Create(parent);
  ASSERT_TRUE(live);
  ASSERT_TRUE(writeNewFile(live->path() + "/credentials", "x", 0600));

  // A run killed with its directory: a child process that makes one and dies of SIGKILL.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto dir = PrivateDir::Create(parent);
    if (dir && writeNewFile(dir->path() + "/credentials", "x", 0600)) {
      (void)!::write(report[1], dir->path().data(), dir->path().size());
    }
    ::kill(::getpid(), SIGKILL);
  }
  ::close(report[1]);
  char buf[4096];
  ssize_t n = ::read(report[0], buf, sizeof buf);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_GT(n, 0);
  std::string killed(buf, static_cast<std::size_t>(n));
  ASSERT_TRUE(std::filesystem::exists(killed + "/credentials"));
  // A stray empty one too, as a run killed between making and locking its directory leaves it.
  std::filesystem::create_directory(parent + "/run-stray");

  auto next = PrivateDir::Create(parent);
  ASSERT_TRUE(next);
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_FALSE(std::filesystem::exists(parent + "/run-stray"));
  EXPECT_TRUE(std::filesystem::exists(live->path() + "/credentials"));
  EXPECT_TRUE(std::filesystem::exists(next->path()));
  PrivateDir::RemoveAbandoned(parent);  // holds for a bare sweep as well
  EXPECT_TRUE(std::filesystem::exists(live->path() + "/credentials"));
  EXPECT_TRUE(std::filesystem::exists(next->path()));
}

TEST(PrivateDir, TheSweepNeverFollowsALink) {
  testing::TempDir root("qvex-files");
  // Somebody else's directories, reached through a link as the folder of runs, and through a link
  // inside it.
  std::filesystem::create_directories(root / "theirs/project/src");
  std::filesystem::create_directories(root / "runs");
  std::filesystem::create_directory_symlink(root / "theirs", root / "link-runs");
  std::filesystem::create_directory_symlink(root / "theirs", root / "runs/run-link");
  // An abandoned run whose tree holds a link out of it.
  std::filesystem::create_directories(root / "runs/run-old/sub");
  std::filesystem::create_directory_symlink(root / "theirs", root / "runs/run-old/sub/out");

  PrivateDir::RemoveAbandoned(root / "link-runs");
  PrivateDir::RemoveAbandoned(root / "runs");
  EXPECT_TRUE(std::filesystem::exists(root / "theirs/project/src"));
  EXPECT_FALSE(std::filesystem::exists(root / "runs/run-old"));
  EXPECT_TRUE(std::filesystem::is_symlink(root / "runs/run-link"));
}

TEST(CheckOwnDirectory, OnlyARealDirectoryOfOursThatNobodyElseWrites) {
  testing::TempDir root("qvex-files");
  const std::string dir = root / "qvex";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0750);
  EXPECT_TRUE(checkOwnDirectory(dir));

  const std::string tail =
      "; the program keeps the installations' state and each run's private files there, so it "
      "must be a directory of yours that nobody else can write: ";
  ::chmod(dir.c_str(), 0777);
  auto open = checkOwnDirectory(dir);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), quote(dir) +
                                        " can be written by its group or by others "
                                        "(mode 0777)" +
                                        tail + "chmod go-w " + dir);
  ::chmod(dir.c_str(), 0750);

  std::filesystem::create_directory_symlink(dir, root / "link");
  auto link = checkOwnDirectory(root / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), quote(root / "link") + " is a symbolic link, not a directory" +
                                        tail +
                                        "move it away and run again: the program makes it "
                                        "anew");
  const std::string file = root.write("file", "x");
  auto notDir = checkOwnDirectory(file);
  ASSERT_FALSE(notDir);
  EXPECT_THAT(notDir.error().message(), ::testing::HasSubstr(" is not a directory;"));

  if (::geteuid() == 0) {  // only root can give a directory away
    ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
    auto theirs = checkOwnDirectory(dir);
    ASSERT_FALSE(theirs);
    EXPECT_THAT(theirs.error().message(),
                ::testing::HasSubstr(" belongs to user 4242, not to you (0);"));
  }
}

}  // namespace
}  // namespace qvex::base
