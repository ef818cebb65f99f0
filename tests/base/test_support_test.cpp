// The shared test helpers: they must put back what they changed, or tests leak into each other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qvex {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnv, RestoresTheValueOrItsAbsenceInReverseOrder) {
  const char* kName = "QVEX_SCOPED_ENV_TEST";
  ::unsetenv(kName);
  {
    testing::ScopedEnv set(kName, "outer");
    EXPECT_EQ(env(kName), "outer");
    {
      testing::ScopedEnv unset(kName, std::nullopt);
      EXPECT_EQ(env(kName), std::nullopt);
      testing::ScopedEnv empty(kName, "");
      EXPECT_EQ(env(kName), "");
    }
    EXPECT_EQ(env(kName), "outer");
  }
  EXPECT_EQ(env(kName), std::nullopt);
}

TEST(TempDir, WritesBelowItselfAndGoesEvenWhenLockedUp) {
  std::string path;
  {
    testing::TempDir dir("qvex-support");
    path = dir.path();
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("qvex-support-", 0), 0u);
    std::string file = dir.write("a/b/c.txt", "content");
    EXPECT_EQ(file, dir / "a/b/c.txt");
    EXPECT_EQ(base::readFile(file).value_or(""), "content");
    ASSERT_EQ(::chmod(path.c_str(), 0500), 0);  // what a test of write failures does
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace qvex
