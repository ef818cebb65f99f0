// Test helpers of the AWS package: a scratch directory and an environment free of AWS settings.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "aws/shared_config.h"
#include "base/files.h"

extern char** environ;

namespace qvex::aws {

// Readable failure output for property comparisons.
inline void PrintTo(const Property& p, std::ostream* os) {
  *os << '"' << p.Value << '"';
  for (const auto& [k, v] : p.SubProperties) *os << " {" << k << " = \"" << v << "\"}";
}

}  // namespace qvex::aws

namespace qvex::aws::testing {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "qvex-aws-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() { (void)base::removeAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes content to path()/rel (parent directories created) and returns the full path.
  std::string write(const std::string& rel, std::string_view content) const {
    std::string full = path_ + "/" + rel;
    std::string dir = full.substr(0, full.rfind('/'));
    if (auto r = base::makeDirs(dir, 0755); !r) ADD_FAILURE() << r.error().message();
    if (auto r = base::writeFileAtomic(full, content); !r) ADD_FAILURE() << r.error().message();
    return full;
  }

 private:
  std::string path_;
};

// Clears every AWS_* variable and HOME for the test's lifetime, then restores the environment the
// test found, whatever it set meanwhile.
class CleanAWSEnv {
 public:
  CleanAWSEnv() {
    for (const std::string& name : relevantNames()) {
      saved_[name] = std::getenv(name.c_str());
      ::unsetenv(name.c_str());
    }
  }
  ~CleanAWSEnv() {
    for (const std::string& name : relevantNames()) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  CleanAWSEnv(const CleanAWSEnv&) = delete;
  CleanAWSEnv& operator=(const CleanAWSEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }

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
  std::map<std::string, std::string> saved_;
};

}  // namespace qvex::aws::testing
