#include "app/navigation.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "base/json.h"

namespace loomwise {
namespace {

// The desktop shell's origin: its scheme, and no http host of its own.
const ShellOrigin SHELL{"loomwise", std::nullopt};

struct Case {
  const char* url;
  bool allowed;
};

const Case CANONICAL[] = {
    {"loomwise://localhost/index.html", true},
    {"data:text/html,hi", true},
    {"blob:http://127.0.0.1:4272/3f2a", true},
    {"about:blank", true},
    {"http://127.0.0.1:4272/", true},
    {"http://127.0.0.1:5173/src/App.tsx?x#y", true},
    {"https://localhost/", true},
    {"http://user:pw@localhost:8799/", true},
    {"http://a%40b@127.0.0.1/", true},
    {"http://loomwise.localhost/page", false},
    {"http://maps.localhost:4272/embed", false},
    {"http://[::1]:4272/", false},
    {"https://example.org/", false},
    {"https://example.org/?next=http://127.0.0.1/", false},
    {"http://localhost.example.org/", false},
    {"http://127.0.0.1.nip.io/", false},
    {"http://127.0.0.1@example.org/", false},
    {"http://localhost@example.org:80/", false},
    {"http://example.org/@localhost/", false},
    // A kept name in the user information is no kept host.
    {"http://user@127.0.0.1/", true},
    {"http://127.0.0.1:1@10.9.9.9:8080/x", false},
    {"http://localhost:x@example.org/", false},
    {"http://localhost@example.org/", false},
    {"http://127.0.0.1:4272@localhost.example.org/", false},
    {"mailto:someone@example.org", false},
    {"file:///etc/passwd", false},
    {"javascript:alert(1)", false},
    {"ftp://127.0.0.1/", false},
};

TEST(Navigation, DecisionTableOnCanonicalAddresses) {
  for (const Case& c : CANONICAL) {
    std::vector<std::string> opened;
    bool allowed = allow_navigation(c.url, SHELL, [&](const std::string& u) { opened.push_back(u); });
    EXPECT_EQ(allowed, c.allowed) << c.url;
    if (c.allowed) EXPECT_TRUE(opened.empty()) << c.url;
    else EXPECT_EQ(opened, std::vector<std::string>{c.url}) << c.url;
  }
  // A shell that does serve pages over http keeps that host too.
  const ShellOrigin with_host{"loomwise", "loomwise.localhost"};
  EXPECT_TRUE(navigation_allowed("http://loomwise.localhost/page", with_host));
  EXPECT_FALSE(navigation_allowed("http://maps.localhost/page", with_host));
}

// Whether the top-frame rules block a document load of `url` in the top frame, read
// the way the web view reads them: in order, an exception undoing the blocks before it,
// URL filters matched without regard to case.
bool top_frame_blocked(const Json& rules, const std::string& url) {
  bool blocked = false;
  for (const Json& rule : rules) {
    std::regex filter(rule["trigger"]["url-filter"].get<std::string>(), std::regex::ECMAScript | std::regex::icase);
    if (!std::regex_search(url, filter)) continue;
    std::string action = rule["action"]["type"];
    if (action == "block") blocked = true;
    if (action == "ignore-previous-rules") blocked = false;
  }
  return blocked;
}

TEST(Navigation, TopFrameRulesBlockExactlyTheRefusedWebAddresses) {
  for (const ShellOrigin& origin : {SHELL, ShellOrigin{"loomwise", "loomwise.localhost"}}) {
    std::optional<Json> rules = parse_json(top_frame_guard_rules(origin));
    ASSERT_TRUE(rules && rules->is_array());
    // Only the top frame is stopped: a sub-frame's document loads in place.
    EXPECT_EQ((*rules)[0]["trigger"]["load-context"], Json::array({"top-frame"}));
    for (const Case& c : CANONICAL) {
      std::string url = c.url;
      bool web = url.starts_with("http://") || url.starts_with("https://");
      // Other schemes never reach the rules: the policy decision refuses them.
      EXPECT_EQ(top_frame_blocked(*rules, url), web && !navigation_allowed(url, origin)) << url;
    }
  }
}

}  // namespace
}  // namespace loomwise
