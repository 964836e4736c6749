/*
 * Checks url_encode against a table of input and expected output: empty input, the unreserved set
 * kept as is, reserved ASCII escaped, and multi-byte characters escaped one byte at a time.
 */
#include "base/url_encode.h"

#include <gtest/gtest.h>

namespace loomwise {
namespace {

TEST(UrlEncode, Cases) {
  struct Case {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"/home/u/x y", "%2Fhome%2Fu%2Fx%20y"},
      {"é", "%C3%A9"},
      {"€", "%E2%82%AC"},  // three UTF-8 bytes, three escapes
      {"\xff", "%FF"},     // upper-case hex digits
      {"?&=+#", "%3F%26%3D%2B%23"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_encode(c.text), c.encoded) << c.text;
}

}  // namespace
}  // namespace loomwise
