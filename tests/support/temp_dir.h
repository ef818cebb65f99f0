// A scratch directory for one test.
#pragma once

#include <string>
#include <string_view>

namespace qvex::testing {

// A fresh directory under the system's temporary directory ($TMPDIR or /tmp), removed with
// everything in it when the object goes, even where a test took its own permissions away.
class TempDir {
 public:
  // prefix starts the directory's name, so that a leftover says which test made it.
  explicit TempDir(std::string_view prefix = "qvex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the directory (nothing is created).
  std::string operator/(std::string_view name) const;

  // Writes content to rel inside the directory, creating missing parent directories, and returns
  // the full path. A failure fails the test.
  std::string write(std::string_view rel, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace qvex::testing
