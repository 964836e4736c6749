/*
 * Case tables for the two parsers behind the utility routes: which raw targets yield a page to
 * open, and which request bodies yield an error line.
 */
#include "server/utility_routes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace loomwise {
namespace {

TEST(UtilityRoutes, SitePage) {
  // Each rejected target holds one character outside the page alphabet, or no page at all.
  // "apage=b" fails on its "=", because the page runs to the end of the target.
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
  // Fields that are missing or not strings read as empty, and a JSON array gives the bare frame.
  // Text that is not one whole JSON document gives no line.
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
