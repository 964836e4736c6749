#include "app/navigation.h"

#include <gtest/gtest.h>

#include <vector>

namespace loomwise {
namespace {

TEST(Navigation, DecisionTableOnCanonicalAddresses) {
  const ShellOrigin origin{"loomwise", "loomwise.localhost"};
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"loomwise://localhost/index.html", true},
      {"data:text/html,hi", true},
      {"blob:http://127.0.0.1:4272/3f2a", true},
      {"about:blank", true},
      {"http://127.0.0.1:4272/", true},
      {"http://127.0.0.1:5173/src/App.tsx?x#y", true},
      {"https://localhost/", true},
      {"http://user:pw@localhost:8799/", true},
      {"http://loomwise.localhost/page", true},
      {"http://[::1]:4272/", false},
      {"https://example.org/", false},
      {"http://localhost.example.org/", false},
      {"http://127.0.0.1.nip.io/", false},
      {"mailto:someone@example.org", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://127.0.0.1/", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> opened;
    bool allowed = allow_navigation(c.url, origin, [&](const std::string& u) { opened.push_back(u); });
    EXPECT_EQ(allowed, c.allowed) << c.url;
    if (c.allowed) EXPECT_TRUE(opened.empty()) << c.url;
    else EXPECT_EQ(opened, std::vector<std::string>{c.url}) << c.url;
  }
}

}  // namespace
}  // namespace loomwise
