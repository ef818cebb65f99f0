#include "support/source_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qvex::testing {

namespace {

std::string find() {
  if (const char* env = std::getenv("QVEX_SOURCE_DIR"); env && *env) return env;
  std::error_code ec;
  auto file =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "qvex-test-source-dir";
  std::ifstream in(file);
  std::string dir;
  std::getline(in, dir);
  // Said on standard error and not as a test failure: fixtures ask for it during static
  // initialisation, before GoogleTest runs. The tests that need a file then fail on its absence.
  if (dir.empty()) {
    std::fprintf(stderr, "the source tree is unknown: set QVEX_SOURCE_DIR, or keep %s\n",
                 file.c_str());
  }
  return dir;
}

}  // namespace

const std::string& SourceDir() {
  static const std::string dir = find();
  return dir;
}

}  // namespace qvex::testing
