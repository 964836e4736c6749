#include "projects/names.h"

#include <gtest/gtest.h>

namespace loomwise {
namespace {

TEST(ProjectNameFromText, TakesTheFirstFourWordsJoinedBySingleSpaces) {
  struct Case {
    std::string text, name, slug;
  } cases[] = {
      {"  make   a \t landing\npage for my bakery", "make a landing page", "make-a-landing-page"},
      {"Bakery\u00a0site\u2003with menu", "Bakery site with menu", "bakery-site-with-menu"},
      {"one two", "one two", "one-two"},
      {"Caf\xC3\xA9 Zo\xC3\xAB!", "Caf\xC3\xA9 Zo\xC3\xAB!", "caf-zo"},
      {"", "", "site"},
      {" \t\n\u3000 ", "", "site"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(project_name_from_text(c.text), c.name) << c.text;
    EXPECT_EQ(project_slug(project_name_from_text(c.text)), c.slug) << c.text;
  }
}

TEST(ProjectName, ValidityRule) {
  const std::string longest(200, 'a');
  for (std::string name : {std::string("site"), std::string("My_Site-2"), longest})
    EXPECT_TRUE(is_valid_project_name(name)) << name;
  for (std::string name : {std::string(""), std::string("../x"), std::string("a b"),
                           std::string("a/b"), std::string("a.b"), std::string("caf\xc3\xa9"),
                           longest + "a", std::string("a\0b", 3)})
    EXPECT_FALSE(is_valid_project_name(name)) << name;
}

TEST(ProjectSlug, Cases) {
  const std::string a199(199, 'a'), a200(200, 'a');
  struct Case {
    std::string name;
    std::string slug;
  } cases[] = {
      {"", "site"},
      {"!!!", "site"},
      {"Καλημέρα", "site"},                // Greek letters only (final sigma rule applies)
      {"你好世界", "site"},                // Chinese only
      {"Hello World", "hello-world"},
      {"  Café Page!  ", "caf-page"},
      {"a__b", "a-b"},
      {"a - b", "a-b"},
      {"ABC123", "abc123"},
      {"--lead and trail--", "lead-and-trail"},
      {"Straße", "stra-e"},
      {"\u212A2", "k2"},                   // Kelvin sign lower-cases to the letter k
      {"\u0130x", "i-x"},                  // capital I with dot above: "i" + combining dot
      {"ΟΔΟΣ x", "x"},                     // final sigma: all non-ASCII either way
      {"my-site", "my-site"},
      {"\xff\xfe bad utf8", "bad-utf8"},
      // Cut to 200 characters, the longest project name the routes accept.
      {a200, a200},
      {a200 + "b", a200},
      {std::string(300, 'A') + " words after", a200},
      {a199 + " b", a199},                  // the cut ends on a "-", which goes too
      {"  " + a199 + "\u00e9\u00e9x", a199},  // counted after the leading "-" went
  };
  for (const Case& c : cases) {
    std::string slug = project_slug(c.name);
    EXPECT_EQ(slug, c.slug) << c.name;
    EXPECT_EQ(project_slug(slug), slug) << "slug of the slug of " << c.name;
  }
}

TEST(LiesInsideProjects, Cases) {
  const std::filesystem::path projects = "/data/projects";
  struct Case {
    const char* dir;
    bool inside;
  } cases[] = {
      {"/data/projects/site", true},
      {"/data/projects/site/", true},
      {"/data/projects/a/b", true},
      {"/data/projects//site", true},
      {"/data/projects", false},
      {"/data/projects/", false},
      {"/data/projectsx/site", false},
      {"/data/projects/../secret", false},
      {"/data/projects/./site", false},
      {"/data/projects/site/..", false},
      {"data/projects/site", false},  // relative
      {"/other/projects/site", false},
      {"/data/Projects/site", false},  // the platform compares names exactly
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(lies_inside_projects(c.dir, projects), c.inside) << c.dir;
}

}  // namespace
}  // namespace loomwise
