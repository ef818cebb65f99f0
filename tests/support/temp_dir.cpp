// A scratch directory for one test.
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/files.h"

namespace qvex::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / prefix).string() + "-XXXXXX";
  // Nothing useful can run without the directory: the exception fails the test that wanted it.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Some tests make the directory unwritable to provoke failures; removal needs it back.
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string TempDir::write(std::string_view rel, std::string_view content) const {
  std::string full = *this / rel;
  std::string dir = full.substr(0, full.rfind('/'));
  if (auto r = base::makeDirs(dir, 0755); !r) ADD_FAILURE() << r.error().message();
  if (auto r = base::writeFileAtomic(full, content); !r) ADD_FAILURE() << r.error().message();
  return full;
}

}  // namespace qvex::testing
