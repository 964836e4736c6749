/*
 * Checks the resolved command authority against the program's one grant. The resolution runs once
 * and is shared by all tests. The first test pins the exact table it yields, the second checks
 * single calls by origin and window label, and the third checks the URL opener's scope.
 */
#include "app/permissions.h"

#include <gtest/gtest.h>

namespace loomwise {
namespace {

// A function-local static, so the catalogue is resolved on first use only and every test reads the
// same table.
const CommandAllowList& authority() {
  static const CommandAllowList list = resolve_capability(permission_catalogue(), app_capability());
  return list;
}

TEST(Permissions, GrantResolvesToExactlyTheAdmittedCommands) {
  const auto& list = authority();
  EXPECT_EQ(list.allowed.size(), 95u);
  EXPECT_TRUE(list.denied.empty());
  std::map<std::string, int> per_area;
  for (const auto& [id, grants] : list.allowed) {
    ASSERT_EQ(grants.size(), 1u) << id;
    EXPECT_EQ(grants[0], (CommandGrant{true, {"main", "notebook"}})) << id;
    // Identifiers have the form "plugin:<area>|<command>", whose prefix is 7 characters: for
    // "plugin:dialog|open", find gives 13 and substr(7, 6) yields "dialog".
    std::string area = id.substr(7, id.find('|') - 7);
    ++per_area[area];
  }
  // These counts add up to the 95 entries checked above, so no area holds commands beyond these.
  EXPECT_EQ(per_area, (std::map<std::string, int>{{"app", 8}, {"dialog", 1}, {"event", 4}, {"image", 5},
                                                   {"menu", 22}, {"opener", 2}, {"path", 8}, {"resources", 1},
                                                   {"tray", 12}, {"webview", 4}, {"window", 28}}));
  EXPECT_EQ(list.global_urls.at("opener"),
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(Permissions, CallsAdmittedAndRefused) {
  struct Case {
    const char* id;
    bool app_origin;
    const char* window;
    bool admitted;
  } cases[] = {
      {"plugin:dialog|open", true, "main", true},
      {"plugin:dialog|open", false, "main", false},  // the UI shell page
      {"plugin:window|title", false, "notebook", false},  // the notebook page
      {"plugin:window|title", true, "notebook", true},
      {"plugin:dialog|message", true, "main", false},
      {"plugin:dialog|save", true, "main", false},
      {"plugin:updater|check", true, "main", false},
      {"plugin:updater|install", true, "notebook", false},
      {"plugin:window|set_title", true, "main", false},  // not in the default set
      {"plugin:opener|open_url", true, "main", true},
      {"plugin:opener|reveal_item_in_dir", true, "notebook", true},
      {"plugin:opener|open_path", true, "main", false},
      {"plugin:app|version", true, "other", false},
      {"plugin:menu|popup", true, "Main", false},
  };
  // Window labels are compared exactly, so "Main" is refused, and a command the grant admits is
  // still refused from another origin.
  for (const Case& c : cases)
    EXPECT_EQ(command_admitted(authority(), c.id, c.app_origin, c.window), c.admitted)
        << c.id << " from " << (c.app_origin ? "app origin" : "other origin") << " in " << c.window;
}

TEST(Permissions, OpenerUrlScope) {
  for (const char* url : {"mailto:a@b.c", "tel:+31", "http://example.org/", "https://x"})
    EXPECT_TRUE(opener_url_admitted(authority(), url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://x", "", "https:/x"})
    EXPECT_FALSE(opener_url_admitted(authority(), url)) << url;
}

}  // namespace
}  // namespace loomwise
