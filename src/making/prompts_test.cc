/*
 * Pins the prompt texts so that wording changes are deliberate. The tests check the head's exact
 * length and key phrases, and that the asset block lists every library file under "{LIBS}" with
 * its section headings in order. They also check placeholder replacement in system_prompt,
 * including inside the built-in core prompt, how asset_base reads the environment, and the exact
 * user messages.
 */
#include "making/prompts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "making/core_prompt.h"
#include "making/edits.h"

namespace loomwise {
namespace {

// Counts matches without overlap, resuming after each one: "aaaa" searched for "aa" counts 2, not
// 3.
size_t count_of(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

TEST(Prompts, SystemPromptHeadIsTheOutputContract) {
  // An exact length, so any edit to the head's wording, even of one character, fails here until
  // this number is updated.
  EXPECT_EQ(SYSTEM_PROMPT_HEAD.size(), 560u);
  EXPECT_TRUE(SYSTEM_PROMPT_HEAD.starts_with("You are Loomwise - a calm"));
  EXPECT_NE(SYSTEM_PROMPT_HEAD.find("\n\nOUTPUT CONTRACT\nFirst write ONE short"), std::string::npos);
  EXPECT_NE(SYSTEM_PROMPT_HEAD.find("starting EXACTLY with <!doctype html>."), std::string::npos);
  EXPECT_TRUE(SYSTEM_PROMPT_HEAD.ends_with("allowed assets listed below."));
}

TEST(Prompts, AllowedAssetsNameEveryLibraryUnderLibs) {
  for (const char* file : {"{LIBS}/inter.woff2", "{LIBS}/fraunces.woff2", "{LIBS}/chart.umd.min.js",
                           "{LIBS}/lucide.min.js", "{LIBS}/three.min.js", "{LIBS}/lw-preact.js"})
    EXPECT_NE(ALLOWED_ASSETS_BLOCK.find(file), std::string::npos) << file;
  EXPECT_TRUE(ALLOWED_ASSETS_BLOCK.starts_with(
      "ALLOWED EXTERNAL ASSETS - the ONLY external resources you may load."));
  // The line feeds around it require the sentence to stand alone on its line with a blank line
  // after it.
  EXPECT_NE(ALLOWED_ASSETS_BLOCK.find("\nOnly include a library if the page actually uses it.\n\n"),
            std::string::npos);
  // The section headings stand on lines of their own, in this order.
  size_t previous = 0;
  for (std::string section : {"CAPABILITIES", "THREE HARD RULES from the preview sandbox",
                              "CANVAS SIZING", "SENSORS"}) {
    // Wrapping the heading in line feeds matches it only as a whole line, and the greater-than
    // check below enforces the order of the sections.
    size_t at = ALLOWED_ASSETS_BLOCK.find("\n" + section + "\n");
    ASSERT_NE(at, std::string::npos) << section;
    EXPECT_GT(at, previous) << section;
    previous = at;
  }
  // Four arrows, matching the claim in the comment above the block's definition.
  EXPECT_EQ(count_of(ALLOWED_ASSETS_BLOCK, "\u2192"), 4u);
  EXPECT_EQ(ALLOWED_ASSETS_BLOCK.find('\r'), std::string::npos);
  // A 200-byte tolerance lets small wording changes pass but catches a dropped or duplicated
  // section.
  EXPECT_NEAR(static_cast<double>(ALLOWED_ASSETS_BLOCK.size()), 3501, 200);
}

TEST(Prompts, SystemPromptReplacesEveryLibsPlaceholder) {
  // The core body holds two placeholders: one followed by "/x.css" and one at its very end.
  std::string prompt = system_prompt("https://a.test/_lib", "core {LIBS}/x.css and {LIBS}");
  EXPECT_TRUE(prompt.starts_with(std::string(SYSTEM_PROMPT_HEAD) + "\n\ncore https://a.test/_lib/x.css"
                                 " and https://a.test/_lib\n\nALLOWED EXTERNAL ASSETS"));
  EXPECT_EQ(prompt.find("{LIBS}"), std::string::npos);
  // Only the core body's first placeholder is followed by a slash; its last one is followed by
  // "\n\n". So exactly one more slash-ended address than in the block is expected.
  EXPECT_EQ(count_of(prompt, "https://a.test/_lib/"),
            count_of(ALLOWED_ASSETS_BLOCK, "{LIBS}/") + 1);
  // The built-in core prompt's font rule is reached too.
  std::string with_fallback =
      system_prompt("https://a.test/_lib", parse_core_prompt(FALLBACK_CORE_PROMPT).body);
  // Confirms that a real core body, not just the test string, gets its font address rewritten.
  EXPECT_NE(with_fallback.find("src:url('https://a.test/_lib/inter.woff2') format('woff2')"),
            std::string::npos);
}

TEST(Prompts, AssetBaseFromTheEnvironment) {
  // The optional tells an unset variable from one set to the empty string.
  const struct {
    std::optional<const char*> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::string(ASSETS_DEFAULT_BASE) + "/_lib"},
      {"", std::string(ASSETS_DEFAULT_BASE) + "/_lib"},
      {"https://pub.test", "https://pub.test/_lib"},
      {"https://pub.test///", "https://pub.test/_lib"},
      {"http://127.0.0.1:9/base/", "http://127.0.0.1:9/base/_lib"},
  };
  for (const auto& c : cases) {
    // The environment is process-wide; the variable is unset again after the loop so later tests
    // see no leftover value.
    if (c.value) ::setenv("LOOMWISE_PUBLISH_BASE_URL", *c.value, 1);
    else ::unsetenv("LOOMWISE_PUBLISH_BASE_URL");
    EXPECT_EQ(asset_base(), c.expected) << c.value.value_or("(unset)");
  }
  ::unsetenv("LOOMWISE_PUBLISH_BASE_URL");
}

TEST(Prompts, UserMessages) {
  // Exact equality: any change to the build message's wording or line feeds fails here.
  EXPECT_EQ(BUILD_PROMPT("a bakery"), "Build this as a single self-contained web page:\na bakery");
  EXPECT_EQ(WHOLE_PAGE_EDIT_PROMPT("<p>x</p>", "make it blue"),
            "Here is the current index.html:\n\n<p>x</p>\n\nApply this change and output the FULL "
            "updated index.html:\nmake it blue");
  // The edit message is long, so it is checked at its start, at the block format in its middle and
  // at its end.
  std::string edit = EDIT_PROMPT("<p>x</p>", "make it blue");
  EXPECT_TRUE(edit.starts_with("Here is the current index.html:\n\n<p>x</p>\n\nThe designer wants "
                               "this change:\nmake it blue\n\nReply with ONE short, warm sentence, "
                               "then ONE OR MORE edit blocks in EXACTLY this format and nothing "
                               "else:\n<<<<<<< SEARCH\n"));
  EXPECT_NE(edit.find("\n=======\n(the replacement lines)\n>>>>>>> REPLACE\nThe SEARCH text must be "
                      "an exact, unique substring of the current file \u2014 copy it"),
            std::string::npos);
  EXPECT_TRUE(edit.ends_with("Keep each block small and targeted. Do NOT output the whole file."));
}

}  // namespace
}  // namespace loomwise
