/*
 * Tests that parse_json takes exactly one document and rejects a NUL byte anywhere, and that
 * json_number gives the shortest decimal that reads back, never with an exponent.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace loomwise {
namespace {

TEST(ParseJson, TakesExactlyOneDocument) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},          {" [1, 2]\n\n", true},   {"\"x\"", true},
      {"", false},           {"{} {}", false},        {"{", false},
      {"{}\0junk"s, false},  {"{\"a\":1}\0"s, false}, {"\0{}"s, false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_json(text).has_value(), ok) << text;
}

TEST(JsonNumber, NumberForm) {
  // 0.1 + 0.2 needs all 17 digits to read back the same double, while 1e21 and 5e-7 check that
  // large and tiny magnitudes still come out in fixed form.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {1234.0, "1234"},
      {0.0421, "0.0421"},
      {0.75, "0.75"},
      {16, "16"},
      {-3.5, "-3.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {5e-7, "0.0000005"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (auto [value, want] : cases) EXPECT_EQ(json_number(value), want) << value;
  // The smallest subnormal number is written out in full and reads back.
  std::string tiny = json_number(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.find('e'), std::string::npos);
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
}

}  // namespace
}  // namespace loomwise
