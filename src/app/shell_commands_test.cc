/*
 * Checks each windowless command against known answers under a fixed configuration, including
 * arguments of the wrong type. Also checks that names outside the table, even near misses, find no
 * handler.
 */
#include "app/shell_commands.h"

#include <gtest/gtest.h>

namespace loomwise {
namespace {

struct Case {
  const char* cmd;
  Json args;
  Json expected;
};

TEST(WindowlessCommands, AnswerFromTheDescriptionAndTheArguments) {
  EmbeddedConfig config;
  config.product_name = "Maker";
  config.version = "2.3.4";
  config.identifier = "org.example.maker";
  // The path answers follow std::filesystem: a trailing slash leaves an empty filename, a bare
  // name has an empty parent, and "/a/./b/../c" normalises to "/a/c".
  const Case cases[] = {
      {"plugin:app|name", Json::object(), "Maker"},
      {"plugin:app|version", Json::object(), "2.3.4"},
      {"plugin:app|identifier", Json::object(), "org.example.maker"},
      {"plugin:app|shell_version", Json::object(), "1.0.0"},
      {"plugin:app|bundle_type", Json::object(), nullptr},
      {"plugin:app|supports_multiple_windows", Json::object(), true},
      {"plugin:path|basename", {{"path", "/a/b/page.html"}}, "page.html"},
      {"plugin:path|basename", {{"path", "/a/b/"}}, ""},
      {"plugin:path|dirname", {{"path", "/a/b/page.html"}}, "/a/b"},
      {"plugin:path|dirname", {{"path", "page.html"}}, ""},
      {"plugin:path|extname", {{"path", "/a/page.tar.gz"}}, "gz"},
      {"plugin:path|extname", {{"path", "/a/README"}}, ""},
      {"plugin:path|extname", {{"path", "/a/.profile"}}, ""},
      {"plugin:path|is_absolute", {{"path", "/a"}}, true},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, false},
      {"plugin:path|normalize", {{"path", "/a/./b/../c"}}, "/a/c"},
      {"plugin:path|join", {{"paths", {"/a", "b", "c.html"}}}, "/a/b/c.html"},
      {"plugin:path|join", {{"paths", {"/a", "/b"}}}, "/b"},
      // Arguments of the wrong type read as empty.
      {"plugin:path|basename", {{"path", 7}}, ""},
      {"plugin:path|is_absolute", Json::array(), false},
      {"plugin:path|join", {{"paths", {"a", 3, "b"}}}, "a/b"},
      {"plugin:path|join", {{"paths", "a"}}, ""},
  };
  for (const Case& c : cases) {
    WindowlessCommand handler = find_windowless_command(c.cmd);
    // ASSERT ends the test here, so a missing handler is reported instead of being called through
    // a null pointer.
    ASSERT_NE(handler, nullptr) << c.cmd;
    EXPECT_EQ(handler(c.args, config), c.expected) << c.cmd << " " << c.args.dump();
  }
}

TEST(WindowlessCommands, OthersAreNotAmongThem) {
  // Lookup is exact: an empty command, a trailing space, an area with no command and an unknown
  // path command all yield nullptr.
  for (const char* cmd : {"plugin:window|title", "plugin:opener|open_url", "plugin:app|", "",
                          "plugin:app|name ", "plugin:path|resolve"})
    EXPECT_EQ(find_windowless_command(cmd), nullptr) << cmd;
}

}  // namespace
}  // namespace loomwise
