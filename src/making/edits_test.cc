#include "making/edits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace loomwise {
namespace {

struct EditCase {
  const char* name;
  const char* page;
  const char* reply;
  std::optional<std::string> expected;
};

TEST(ApplyEditBlocks, Cases) {
  const EditCase cases[] = {
      {"one block", "<p>a</p>\n<p>b</p>",
       "Sure.\n<<<<<<< SEARCH\n<p>a</p>\n=======\n<p>A</p>\n>>>>>>> REPLACE\n",
       "<p>A</p>\n<p>b</p>"},
      {"search not in page", "<p>a</p>",
       "<<<<<<< SEARCH\n<p>z</p>\n=======\n<p>A</p>\n>>>>>>> REPLACE", std::nullopt},
      {"empty search skipped, later block applies", "x y",
       "<<<<<<< SEARCH\n=======\nQ\n>>>>>>> REPLACE\n"
       "<<<<<<< SEARCH\ny\n=======\nY\n>>>>>>> REPLACE",
       "x Y"},
      {"block without REPLACE skipped, later block applies", "x y",
       "<<<<<<< SEARCH\nx\n=======\nX\n<<<<<<< SEARCH\ny\n=======\nY\n>>>>>>> REPLACE", "x Y"},
      {"REPLACE before divider skipped", "x",
       "<<<<<<< SEARCH\nx\n>>>>>>> REPLACE\n=======\nX\n", std::nullopt},
      {"only the first occurrence changes", "ab ab",
       "<<<<<<< SEARCH\nab\n=======\ncd\n>>>>>>> REPLACE", "cd ab"},
      {"surrounding blank lines dropped, leading spaces kept", "<ul>\n  <li>1</li>\n</ul>",
       "<<<<<<< SEARCH\r\n\r\n  <li>1</li>\n\n=======\n  <li>one</li>\n>>>>>>> REPLACE",
       "<ul>\n  <li>one</li>\n</ul>"},
      {"leading spaces must match exactly", "<li>1</li>",
       "<<<<<<< SEARCH\n  <li>1</li>\n=======\nX\n>>>>>>> REPLACE", std::nullopt},
      {"second block finds what the first inserted", "a",
       "<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE\n"
       "<<<<<<< SEARCH\nb\n=======\nc\n>>>>>>> REPLACE",
       "c"},
      {"divider inside the lines to find", "k\n=======\nv",
       "<<<<<<< SEARCH\nk\n=======\nv\n=======\nw\n>>>>>>> REPLACE",
       "v\n=======\nw\n=======\nv"},
      {"markers recognised inside a line, text after REPLACE ignored", "x old y",
       "ok <<<<<<< SEARCH old ======= new >>>>>>> REPLACE trailing", "x new y"},
      {"no markers at all", "page", "<!doctype html><html></html>", std::nullopt},
      {"replacement may be empty", "a<b>x</b>c",
       "<<<<<<< SEARCH\n<b>x</b>\n=======\n>>>>>>> REPLACE", "ac"},
  };
  for (const EditCase& c : cases) {
    std::optional<std::string> got = apply_edit_blocks(c.page, c.reply);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(TrimLineBreaks, KeepsSpacesAndTabs) {
  EXPECT_EQ(trim_line_breaks("\r\n\n \tx\t \r\n"), " \tx\t ");
  EXPECT_EQ(trim_line_breaks("\r\n\r\n"), "");
  EXPECT_EQ(trim_line_breaks("a\nb"), "a\nb");
}

TEST(ExtractHtml, Cases) {
  const struct {
    const char* name;
    const char* text;
    const char* expected;
  } cases[] = {
      {"sentence then document", "Here it is.\n<!doctype html><html></html>\n",
       "<!doctype html><html></html>"},
      {"fenced document", "```html\n<!doctype html>\n<p>x</p>\n```\n", "<!doctype html>\n<p>x</p>"},
      {"single line fence without closing", "```html <!doctype html>", ""},
      {"capital doctype", "Hi <!DOCTYPE HTML><html>", "<!DOCTYPE HTML><html>"},
      {"html without doctype", "Hello <html lang=en></html>", "<html lang=en></html>"},
      {"doctype preferred over earlier html", "<html> <!doctype html>", "<!doctype html>"},
      {"non-ASCII sentence does not move the cut", "Voilà İstanbul ẞ: <!doctype html>x",
       "<!doctype html>x"},
      {"no document comes back whole, trimmed", "  just a sentence. \n", "just a sentence."},
      {"fence after a sentence is kept", "Here:\n```html\n<!doctype html>\n```",
       "<!doctype html>\n```"},
      {"unicode white space trimmed", "\u00a0<!doctype html>\u3000", "<!doctype html>"},
      {"empty", "  \n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_html(c.text), c.expected) << c.name;
}

TEST(ContainsIgnoreAsciiCase, Cases) {
  EXPECT_TRUE(contains_ignore_ascii_case("<body><MAIN class=x>", "<main"));
  EXPECT_FALSE(contains_ignore_ascii_case("<mai", "<main"));
  EXPECT_FALSE(contains_ignore_ascii_case("<MAI n", "<main"));
  EXPECT_TRUE(contains_ignore_ascii_case("</Html>", "</html"));
  // Only A-Z are folded: the Kelvin sign is not a "k".
  EXPECT_FALSE(contains_ignore_ascii_case("\u212a", "k"));
  EXPECT_EQ(find_ignore_ascii_case("ab<HTML", "<html"), 2u);
}

}  // namespace
}  // namespace loomwise
