/*
 * Tests the edit functions against tables of inputs and expected outputs: applying edit blocks,
 * replaying the blocks that applied on a changed page, finding the one whole document in a reply,
 * trimming line breaks, extracting HTML, and ASCII case-blind search. Each table is walked with
 * EXPECT, so one failing row does not hide the others, and each row's name or input is streamed
 * into the failure message.
 */
#include "making/edits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace loomwise {
namespace {

// One row of the apply_edit_blocks table: the name only labels failures, and an empty expected
// means the reply must apply no block at all.
struct EditCase {
  const char* name;
  const char* page;
  const char* reply;
  std::optional<std::string> expected;
};

// A reply is cut into pieces at each SEARCH marker. That is why a block that lacks its REPLACE
// marker is dropped while the block after it still applies.
TEST(ApplyEditBlocks, Cases) {
  // With a divider inside the lines to find, only the first divider counts: the search is "k" and
  // the replacement "v\n=======\nw", so "k\n=======\nv" becomes "v\n=======\nw\n=======\nv". With
  // markers inside one line, the search is " old " with its spaces, which matches inside "x old y"
  // and gives "x new y".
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

// The blocks that applied can be made again to a page that changed since: all of them
// or none, each on the page as the blocks before it left it.
TEST(ReapplyEdits, EveryBlockOrNone) {
  const std::string reply = "<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE\n"
                            "<<<<<<< SEARCH\nmissing\n=======\nz\n>>>>>>> REPLACE\n"
                            "<<<<<<< SEARCH\nb c\n=======\nB C\n>>>>>>> REPLACE\n";
  // On "a c", the first block gives "b c", the second finds nothing and is left out, and the third
  // turns "b c" into "B C". The two blocks kept are what reapply_edits replays below.
  std::optional<AppliedEdits> applied = apply_edits("a c", reply);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->page, "B C");
  ASSERT_EQ(applied->blocks.size(), 2u) << "the block that found nothing is no part of the change";
  // On "x a c y", the replay gives "x b c y" and then "x B C y". On "a  c" (two spaces) and on "c
  // a", the first block applies but "b c" is then missing, so the result is none rather than a
  // half-changed page.
  const struct {
    const char* page;
    std::optional<std::string> expected;
  } cases[] = {
      {"x a c y", "x B C y"},
      {"a  c", std::nullopt},  // the first block applies, the second no longer finds its text
      {"c a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reapply_edits(c.page, applied->blocks), c.expected) << c.page;
}

// A reply holds a page only as a document in form: a start, a head or a body right
// after it, and an end that closes the markup and its line. Prose that names, quotes or
// shows tags, however close to a page it comes, holds none.
TEST(WholeDocument, ProseHoldsNone) {
  // A fenced "<html>" followed directly by "</html>" has no head or body. "Done.<!doctype ..."
  // does not open its line, "<htmlish>" is no html tag, and an end preceded by words rather than
  // ">" is no end. When a second start beyond the first start's opening also reaches an end, the
  // reply holds two documents and gives none.
  const char* const prose[] = {
      "Added lang to <html> and fixed the closing </html>",
      "```html\n<html lang=\"en\">\n</html>\n```",
      "I set the lang attribute on <html> to en, and kept the rest as it was.",
      "I set lang on <html> and a class on <body>, nothing else.",
      "Kept the <!doctype html> line and the <head> as they were.",
      "Put the `<html>`, `<head>` and `</html>` tags back in order.",
      "I wrapped it all in <html><body> ... </body></html> as you asked.",
      "Changed <html lang=en> to <html lang=fr>; the <body> and the closing </html> stay.",
      "Your <html> tag was missing its closing </html>",
      "The new body:\n```html\n<body class=\"dark\">\n  <main>x</main>\n</body>\n```",
      "The new head:\n```html\n<!doctype html>\n<head><title>T</title></head>\n```",
      "Here:\n  <html lang=\"en\">\n<body>x",
      "Here:\n<html>\n<p>no head or body</p>\n</html>",
      "Here:\n<!doctype html><p>no html, head or body tags</p></html>",
      "Here:\n<htmlish><body></body></html>",
      "Here:\n<html><header>a header, no head</header></html>",
      "<!doctype html> stays as it was, and so does the rest.",
      "no tag at all",
      // A document inside a sentence, on the sentence's line.
      "Sure! Wrap it like <html><body> ... </body>\n</html>",
      "Done.<!doctype html><html><body><p>x</p></body></html>\n",
      "Before: ```<!doctype html><html><body>a</body></html>``` After: ```<!doctype html><html><body>b</body></html>```",
      // Two documents, or a snippet's start and then a document: which is the page is
      // not for the reply's reader to guess.
      "Before:\n```html\n<!doctype html><html><body>old</body></html>\n```\nAfter:\n```html\n"
      "<!doctype html><html><body>new</body></html>\n```",
      "<!doctype html>\n<html><body>a</body></html>\n<html>\n<body>b</body>\n</html>\n",
      "The old head:\n<!doctype html>\n<head><title>T</title></head>\nThe page:\n<!doctype html>\n"
      "<html><body>x</body></html>",
  };
  // Both entry points are checked, so holds_whole_document stays in step with whole_document.
  for (const char* reply : prose) {
    EXPECT_EQ(whole_document(reply), std::nullopt) << reply;
    EXPECT_FALSE(holds_whole_document(reply)) << reply;
  }
}

// The page is the document alone, wherever it stands: words and fences around it, and
// tags that the words name, stay out.
TEST(WholeDocument, CutsTheDocumentOutOfTheReply) {
  // The cut begins at the start's "<", so the leading spaces of that line stay out while later
  // indentation stays in. It ends behind the first valid "</html>": in the script row, the
  // "</html>" after "a" follows no markup and the one in the closing sentence follows a word, so
  // neither ends the document.
  const struct {
    const char* reply;
    const char* document;
  } cases[] = {
      {"Sure:\n<!DOCTYPE html>\n<html lang=en><head><title>t</title></head><body></body></html>",
       "<!DOCTYPE html>\n<html lang=en><head><title>t</title></head><body></body></html>"},
      {"```html\n<!doctype html>\n<html><body>x</body></html>\n```",
       "<!doctype html>\n<html><body>x</body></html>"},
      {"I kept <html lang> as it was. The page:\n```html\n<html lang=\"en\">\n<!-- made here -->\n"
       "<head></head><body>x</body>\n</html>\n```\nSay if you want more.",
       "<html lang=\"en\">\n<!-- made here -->\n<head></head><body>x</body>\n</html>"},
      {"<!doctype html>\n<!-- a comment -->\n<html>\n<body>x</body>\n</HTML>  ",
       "<!doctype html>\n<!-- a comment -->\n<html>\n<body>x</body>\n</HTML>"},
      {"<!doctype html><body><p>no html tag</p></body></html>",
       "<!doctype html><body><p>no html tag</p></body></html>"},
      {"<html><body><script>let s = 'a</html>b';</script></body></html>\nI closed the </html> too.",
       "<html><body><script>let s = 'a</html>b';</script></body></html>"},
      {"Here:\n  <!doctype html>\n  <html><body>x</body></html>\n",
       "<!doctype html>\n  <html><body>x</body></html>"},
      {"```html <!doctype html>\n<html><body>x</body></html>\n```",
       "<!doctype html>\n<html><body>x</body></html>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_document(c.reply), std::optional<std::string_view>(c.document)) << c.reply;
    EXPECT_TRUE(holds_whole_document(c.reply)) << c.reply;
  }
}

// Only carriage returns and line feeds are removed, and only at the ends. The inner break of
// "a\nb" stays, and text made only of line breaks becomes empty.
TEST(TrimLineBreaks, KeepsSpacesAndTabs) {
  EXPECT_EQ(trim_line_breaks("\r\n\n \tx\t \r\n"), " \tx\t ");
  EXPECT_EQ(trim_line_breaks("\r\n\r\n"), "");
  EXPECT_EQ(trim_line_breaks("a\nb"), "a\nb");
}

// "```html <!doctype html>" opens with a fence but has no line feed, so nothing is dropped before
// it; the search for a closing fence then finds the opening one at 0, leaving nothing, hence "". A
// fence after a sentence is not a leading fence, so its closing "```" stays.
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
      {"no document is no page", "  just a sentence. \n", ""},
      {"fence after a sentence is kept", "Here:\n```html\n<!doctype html>\n```",
       "<!doctype html>\n```"},
      {"unicode white space trimmed", "\u00a0<!doctype html>\u3000", "<!doctype html>"},
      {"empty", "  \n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_html(c.text), c.expected) << c.name;
}

// Folding is byte-wise and over A-Z only. The Kelvin sign is several UTF-8 bytes, none of them
// equal to "k", and the position found in "ab<HTML" is byte offset 2.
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
