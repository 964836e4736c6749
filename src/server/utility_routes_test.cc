#include "server/utility_routes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace loomwise {
namespace {

TEST(UtilityRoutes, NumberForm) {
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

TEST(UtilityRoutes, SitePage) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/api/open?page=pricing", "pricing"},
      {"/api/open?page=docs/intro.html", "docs/intro.html"},
      {"/api/open?x=1&page=a_b-c", "a_b-c"},
      {"/api/open?page=a&b=c", std::nullopt},
      {"/api/open?page=apage=b", std::nullopt},
      {"/api/open?page=", std::nullopt},
      {"/api/open", std::nullopt},
      {"/api/open?page=a%20b", std::nullopt},
      {"/api/open?page=@evil.example", std::nullopt},
      {"/api/open?page=x#y", std::nullopt},
      {"/api/open?page=x?y", std::nullopt},
      {"/api/open?page=caf\xc3\xa9", std::nullopt},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(site_page_of(target), want) << target;
}

TEST(UtilityRoutes, ClientErrorLine) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"where":"app","message":"boom","page":"/","detail":""})",
       "[loomwise] client error [app]: boom (/)\n"},
      {R"({"where":"app","message":"boom","page":"/","detail":"x"})",
       "[loomwise] client error [app]: boom (/) x\n"},
      {R"({"message":"two\nlines","where":7,"detail":null})",
       "[loomwise] client error []: two\nlines ()\n"},
      {"[1,2]", "[loomwise] client error []:  ()\n"},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"where":"app"} trailing)", std::nullopt},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(client_error_line(body), want) << body;
}

}  // namespace
}  // namespace loomwise
