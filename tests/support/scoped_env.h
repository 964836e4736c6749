// An environment variable set or removed for one scope, its old value (or its absence)
// put back at the end. Header-only, so that the unit tests use it too.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace loomwise::testing {

class ScopedEnv {
 public:
  // Remembers the variable and leaves it as it is until set().
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
  }
  // Remembers the variable and sets it to `value` (removes it when none).
  ScopedEnv(const char* name, const std::optional<std::string>& value) : ScopedEnv(name) {
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value) {
    if (value) ::setenv(name_, value->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace loomwise::testing
