// File helpers for the module file tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/source_dir.h"

namespace qvex::render::testutil {

// Binary mode keeps line endings as they are, which the byte comparisons rely on. A file that
// cannot be opened gives an empty string.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The name is relative to the fixtures folder below the source root.
inline std::string fixture(const std::string& name) {
  return slurp(::qvex::testing::SourceDir() + "/tests/render/fixtures/" + name);
}

}  // namespace qvex::render::testutil
