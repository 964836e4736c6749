#include "base/json.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace loomwise
