// Test helpers of the AWS package: a scratch directory and an environment free of AWS settings.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "aws/shared_config.h"
#include "base/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qvex::aws {

// Readable failure output for property comparisons.
inline void PrintTo(const Property& p, std::ostream* os) {
  *os << '"' << p.Value << '"';
  for (const auto& [k, v] : p.SubProperties) *os << " {" << k << " = \"" << v << "\"}";
}

}  // namespace qvex::aws

namespace qvex::aws::testing {

using ::qvex::testing::TempDir;

// Clears every AWS_* variable and HOME for the test's lifetime, then restores the environment the
// test found, whatever it set meanwhile.
class CleanAWSEnv {
 public:
  CleanAWSEnv() {
    for (const std::string& name : relevantNames()) scoped_.emplace_back(name, std::nullopt);
  }
  ~CleanAWSEnv() {
    // AWS settings that the code under test made itself go too.
    for (const std::string& name : relevantNames()) ::unsetenv(name.c_str());
    // Latest first, so that a name set twice ends with what was there before the first.
    while (!scoped_.empty()) scoped_.pop_back();
  }
  CleanAWSEnv(const CleanAWSEnv&) = delete;
  CleanAWSEnv& operator=(const CleanAWSEnv&) = delete;

  // Sets any variable, AWS or not, until the end of the test.
  void set(const std::string& name, const std::string& value) { scoped_.emplace_back(name, value); }

 private:
  static std::vector<std::string> relevantNames() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      if (name.starts_with("AWS_") || name == "HOME") names.emplace_back(name);
    }
    return names;
  }
  std::deque<::qvex::testing::ScopedEnv> scoped_;
};

}  // namespace qvex::aws::testing
