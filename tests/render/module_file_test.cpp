#include "render/module_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "module_test_util.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace qvex::render {
namespace {

namespace fs = std::filesystem;
using ::qvex::testing::TempDir;
using testutil::slurp;
using testutil::spit;

constexpr Module kAllModules[] = {Module::QVEX, Module::IAM, Module::InfraEKS, Module::QKarpenter};

// Counts how often the writer asks for the check and the content.
struct Probe {
  int checks = 0;
  int renders = 0;
  base::Result<void> checkResult{};
  std::string content = "module \"m\" {\n}\n";

  ModuleFileRequest request(std::string path, bool overrideExisting) {
    return {
        .path = std::move(path),
        .overrideExisting = overrideExisting,
        .check = [this]() -> base::Result<void> {
          ++checks;
          return checkResult;
        },
        .render =
            [this] {
              ++renders;
              return content;
            },
    };
  }
};

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ModuleFile, MissingFileIsWrittenWithItsModeLessTheUmask) {
  for (mode_t mask : {022, 027, 077}) {
    ScopedUmask scoped(mask);
    TempDir dir;
    std::string path = dir / "main.tf";
    Probe probe;
    auto written = WriteModuleFile(Module::IAM, probe.request(path, false));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_TRUE(*written);
    EXPECT_EQ(slurp(path), probe.content);
    EXPECT_EQ(permissions(path), 0640 & ~mask) << "umask " << std::oct << mask;
    EXPECT_EQ(probe.checks, 1);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"main.tf"}) << "temporary file left";
  }
}

TEST(ModuleFile, ExistingFileIsKeptUnlessOverridden) {
  for (Module module : kAllModules) {
    TempDir dir;
    std::string path = dir / "main.tf";
    const std::string handEdited = "module \"qvex\" {\n  key_name = \"edited by hand\"\n}\n";
    spit(path, handEdited);
    ::chmod(path.c_str(), 0600);

    Probe kept;
    auto r = WriteModuleFile(module, kept.request(path, false));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
    EXPECT_EQ(slurp(path), handEdited);
    // The checks belong to writing: an existing file needs none of the current options.
    EXPECT_EQ(kept.checks, 0);
    EXPECT_EQ(kept.renders, 0);

    Probe rewritten;
    r = WriteModuleFile(module, rewritten.request(path, true));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_EQ(slurp(path), rewritten.content);
    EXPECT_EQ(permissions(path), 0640 & ~base::currentUmask());
    EXPECT_EQ(rewritten.checks, 1);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"main.tf"});
  }
}

TEST(ModuleFile, FailedCheckTouchesNothingAndIsReturnedUnchanged) {
  const base::Error invalid("failed to validate precheck args: ssh key missing");
  TempDir dir;
  std::string existing = dir / "main.tf";
  spit(existing, "old\n");
  Probe probe;
  probe.checkResult = invalid;
  auto r = WriteModuleFile(Module::QVEX, probe.request(existing, true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sameAs(invalid));
  EXPECT_EQ(slurp(existing), "old\n");
  EXPECT_EQ(probe.renders, 0);

  TempDir empty;
  r = WriteModuleFile(Module::InfraEKS, probe.request(empty / "main.tf", false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sameAs(invalid));
  EXPECT_TRUE(entries(empty.path()).empty()) << "a missing file must stay missing";
}

TEST(ModuleFile, DirectoryInThePlaceOfTheFile) {
  TempDir dir;
  std::string path = dir / "main.tf";
  fs::create_directories(path + "/nested/deeper");
  spit(path + "/nested/deeper/x.tf", "x");

  // An existing directory counts as existing: without override nothing changes.
  Probe kept;
  auto r = WriteModuleFile(Module::QVEX, kept.request(path, false));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::is_directory(path));

  Probe replaced;
  r = WriteModuleFile(Module::QVEX, replaced.request(path, true));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(slurp(path), replaced.content);
}

// A link that points at itself cannot be examined (ELOOP), which is not the same as missing.
TEST(ModuleFile, ExaminationFailureCountsAsMissingOnlyForTheProductFile) {
  for (Module module : kAllModules) {
    TempDir dir;
    std::string path = dir / "main.tf";
    ASSERT_EQ(::symlink("main.tf", path.c_str()), 0);
    Probe probe;
    auto r = WriteModuleFile(module, probe.request(path, false));
    if (module == Module::QVEX) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(*r);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
      EXPECT_EQ(slurp(path), probe.content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "failed to examine file " + base::quote(path) + ": stat " +
                                         path + ": too many levels of symbolic links");
      EXPECT_EQ(probe.checks, 0);
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
    }
  }
}

TEST(ModuleFile, FileThatCannotBeCreatedGivesEachModulesMessage) {
  TempDir dir;
  std::string path = dir / "missing.state/main.tf";
  std::string q = base::quote(path);
  std::string inner = "open " + path + ": no such file or directory";
  struct Case {
    Module module;
    std::string want;
  } cases[] = {
      {Module::QVEX, "failed to open file " + q + ": " + inner},
      {Module::IAM, "failed to open file " + q + ": " + inner},
      {Module::InfraEKS, "failed to open " + q + " file: " + inner},
      {Module::QKarpenter, "failed to open file " + q + ": " + inner},
  };
  for (const Case& c : cases) {
    Probe probe;
    auto r = WriteModuleFile(c.module, probe.request(path, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(probe.checks, 1);
  }
}

// A file size limit makes the write itself fail half way, even for root.
TEST(ModuleFile, FailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  std::string path = dir / "main.tf";
  spit(path, "old content\n");
  Probe probe;
  probe.content = std::string(64 * 1024, '#');

  auto r = [&] {
    ::qvex::testing::ScopedFileSizeLimit limit(1024);
    return WriteModuleFile(Module::IAM, probe.request(path, true));
  }();

  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  std::string prefix = "failed to apply template to " + base::quote(path) + " file: ";
  EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
  EXPECT_TRUE(msg.ends_with(": file too large")) << msg;
  EXPECT_EQ(slurp(path), "old content\n");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"main.tf"}) << "temporary file left";
}

// Permissions do not stop root, so these run only as an ordinary user.
TEST(ModuleFile, UnwritableDirectoryKeepsWhatIsThere) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
  TempDir dir;
  std::string path = dir / "main.tf";
  spit(path, "old\n");
  ::chmod(dir.path().c_str(), 0500);
  Probe probe;
  auto r = WriteModuleFile(Module::QVEX, probe.request(path, true));
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to open file " + base::quote(path) + ": open " + path + ": permission denied");
  EXPECT_EQ(slurp(path), "old\n");

  // A directory tree that cannot be emptied stops the writer before anything is created.
  std::string blocked = dir / "blocked.tf";
  fs::create_directories(blocked + "/sub");
  spit(blocked + "/sub/f", "x");
  ::chmod((blocked + "/sub").c_str(), 0500);
  r = WriteModuleFile(Module::QKarpenter, probe.request(blocked, true));
  ::chmod((blocked + "/sub").c_str(), 0700);
  ASSERT_FALSE(r);
  std::string prefix = "failed to remove file " + base::quote(blocked) + ": ";
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
  EXPECT_TRUE(fs::is_directory(blocked));
}

}  // namespace
}  // namespace qvex::render
