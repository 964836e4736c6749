/*
 * Tests which components count as the parent directory and which relative paths the containment
 * rule lets through for a given root.
 */
#include "server/containment.h"

#include <gtest/gtest.h>

namespace loomwise {
namespace {

TEST(Containment, ParentComponentsUnderWindowsNameRewriting) {
  // Two dots followed by any mix of dots and spaces count; a leading space, a tab or any other
  // character does not.
  for (const char* yes : {"..", "...", "....", "..  ", ".. .", "... "})
    EXPECT_TRUE(is_parent_component(yes)) << '"' << yes << '"';
  for (const char* no : {"", ".", ". ", " ..", "..a", "a..", ".. a", "%2e%2e", "..\t"})
    EXPECT_FALSE(is_parent_component(no)) << '"' << no << '"';
}

TEST(Containment, JoinMustStayUnderTheRoot) {
  struct Case {
    const char* root;
    const char* relative;
    bool contained;
  } cases[] = {
      {"/srv/root", "", true},
      {"/srv/root", "a/b.html", true},
      {"/srv/root", "a//b/", true},
      {"/srv/root/", "a", true},  // a root with a trailing separator
      {"/srv/root", "./a", true},
      {"/srv/root", "a/./../b", false},
      {"/srv/root", "/srv/root/a", false},  // absolute: replaces the root when joined
      {"/srv/root", "//a", false},
      {"/srv/root", "\\a", false},
      {"/srv/root", "Z:a", false},
      {"/srv/root", "a/Z:b", true},  // a drive only counts at the start
      {"/srv/root", "1:a", true},
      {"relative/root", "a", true},
      {"relative/root", "../root/a", false},
  };
  // "1:a" passes because only an ASCII letter before the colon names a drive, and "../root/a" is
  // refused for its parent component even though its join would land back under the root.
  for (const Case& c : cases)
    EXPECT_EQ(is_contained(c.root, c.relative), c.contained) << c.root << " + " << c.relative;
}

}  // namespace
}  // namespace loomwise
