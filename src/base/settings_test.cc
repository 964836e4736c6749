/*
 * Checks env_or_default on an unset variable, then sets one test variable to each case in turn
 * (overwriting) and unsets it at the end; empty and ill-formed values give the fallback.
 */
#include "base/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace loomwise {
namespace {

TEST(EnvOrDefault, Cases) {
  const char* name = "LOOMWISE_TEST_ENV_OR_DEFAULT";
  ::unsetenv(name);
  EXPECT_EQ(env_or_default(name, "fallback"), "fallback");
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"", "fallback"},
      {"https://gw.test/", "https://gw.test/"},
      {"  spaced  ", "  spaced  "},  // no trimming
      {"\xff\xfe", "fallback"},      // not valid text
  };
  for (const Case& c : cases) {
    ::setenv(name, c.value, 1);
    EXPECT_EQ(env_or_default(name, "fallback"), c.expected) << c.value;
  }
  ::unsetenv(name);
}

}  // namespace
}  // namespace loomwise
