// An environment variable changed for one scope.
#pragma once

#include <optional>
#include <string>

namespace qvex::testing {

// Sets name to value, or unsets it for std::nullopt, and puts back what was there before (the old
// value or its absence) when the object goes: also when an assertion ends the test early, so a
// test never leaks its setting (or a developer's proxy) into the next one. Nested objects for the
// same name restore in reverse order, as scopes end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace qvex::testing
