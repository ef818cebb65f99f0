// An environment variable changed for one scope.
#include "support/scoped_env.h"

#include <stdlib.h>

#include <utility>

namespace qvex::testing {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = ::getenv(name_.c_str())) previous_ = old;
  put(name_, value);
}

ScopedEnv::~ScopedEnv() { put(name_, previous_); }

}  // namespace qvex::testing
