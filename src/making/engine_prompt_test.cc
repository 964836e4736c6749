/*
 * Checks the engine prompt helpers with fixed expectations and case tables: the scaffold
 * instruction's length and key phrases, the exact post body, the phrase of each tool step, the
 * test for parts of the current reply, and the unsent end of a re-sent text. Each table test runs
 * one loop of EXPECT_EQ over its rows and prints the row's inputs on failure, so a failing case
 * can be told apart. The tests share no state and need no order.
 */
#include "making/engine_prompt.h"

#include <gtest/gtest.h>

namespace loomwise {
namespace {

TEST(ScaffoldPrompt, IsTheFixedInstructionEndingInTwoLineFeeds) {
  // The byte count pins the whole instruction, so any change to its wording or spacing fails here;
  // the long dash alone takes three bytes of it.
  EXPECT_EQ(SCAFFOLD_PROMPT.size(), 418u);
  EXPECT_TRUE(SCAFFOLD_PROMPT.starts_with("You are working in an empty project directory. "));
  EXPECT_NE(SCAFFOLD_PROMPT.find("**Vite + React** (e.g. `npm create vite@latest . -- --template react`)"),
            std::string_view::npos);
  EXPECT_NE(SCAFFOLD_PROMPT.find("`npm run dev` \xE2\x80\x94 Loomwise runs"), std::string_view::npos);
  EXPECT_TRUE(SCAFFOLD_PROMPT.ends_with("build what the user asked for:\n\n"));
}

TEST(EnginePrompt, NamesTheProviderAndModelAndCarriesOneTextPart) {
  // Keys come out sorted, so "model" precedes "parts" and "modelID" precedes "providerID"; the
  // quote and line feed in the prompt must appear escaped.
  EXPECT_EQ(EnginePrompt{"make a \"page\"\n"}.body(),
            R"({"model":{"modelID":"glm-5.2","providerID":"loomwise"},)"
            R"("parts":[{"text":"make a \"page\"\n","type":"text"}]})");
}

TEST(DescribeToolStep, GivesThePhraseOfEachTool) {
  const Json path = {{"filePath", "src/app/Hero.jsx"}};
  const Json backslashes = {{"filePath", "C:\\site\\src\\index.css"}};
  // A path ending in a separator leaves an empty name, so the phrase is "Reading " with nothing
  // after it.
  const Json trailing = {{"filePath", "src/components/"}};
  const Json bare = {{"filePath", "index.html"}};
  // A filePath that is no string, like null input or an array input, gives the generic "a file"
  // phrase instead.
  const Json not_text = {{"filePath", 7}};
  const Json none = nullptr;
  const std::optional<std::string> no_title;
  struct Case {
    std::string tool;
    Json input;
    std::optional<std::string> title;
    std::string phrase;
  } cases[] = {
      {"read", path, no_title, "Reading Hero.jsx"},
      {"read", backslashes, no_title, "Reading index.css"},
      {"read", trailing, no_title, "Reading "},
      {"read", bare, no_title, "Reading index.html"},
      {"read", none, no_title, "Reading a file"},
      {"read", not_text, no_title, "Reading a file"},
      {"edit", path, no_title, "Editing Hero.jsx"},
      {"patch", none, no_title, "Editing the page"},
      {"write", path, no_title, "Creating Hero.jsx"},
      {"write", Json::array({"filePath"}), no_title, "Creating a file"},
      {"bash", path, "npm install", "Running a command"},
      {"glob", none, no_title, "Looking through the project"},
      {"grep", none, no_title, "Looking through the project"},
      {"list", none, no_title, "Looking through the project"},
      {"task", none, no_title, "Working on a subtask"},
      {"webfetch", none, no_title, "Fetching from the web"},
      {"todoread", none, no_title, "Planning the work"},
      {"todowrite", none, no_title, "Planning the work"},
      // Names compare exactly: another letter case is an unknown tool.
      {"Read", path, no_title, "Working"},
      {"Read", path, "Looking at the hero", "Looking at the hero"},
      {"websearch", none, "", "Working"},
      {"", none, no_title, "Working"},
  };
  // The title counts only for unknown tools: bash ignores "npm install", while an empty or absent
  // title gives "Working".
  for (const Case& c : cases)
    EXPECT_EQ(describe_tool_step(c.tool, c.input, c.title), c.phrase)
        << c.tool << " " << c.input.dump() << " " << c.title.value_or("(no title)");
}

TEST(IsCurrentReplyPart, ComparesIdsWhenBothAreKnownElseTheTexts) {
  const std::string request = "make a page";
  const std::string posted = std::string(SCAFFOLD_PROMPT) + request;
  const std::optional<std::string> none;
  struct Case {
    std::optional<std::string> current, message;
    std::string text;
    bool expected;
  } cases[] = {
      {none, none, request, false},
      {none, none, posted, false},  // the user's own prompt as the engine echoes it
      {none, none, "Here is your page.", true},
      {none, "msg_user", request, false},
      {none, "msg_user", posted, false},
      {none, "msg_user", "Here is your page.", true},
      {"msg_a", none, request, false},
      {"msg_a", none, "Here is your page.", true},
      {"msg_a", "msg_a", request, true},
      {"msg_a", "msg_a", posted, true},
      {"msg_a", "msg_b", "Here is your page.", false},
  };
  // While either id is missing only the text decides, so a known part id alone changes nothing;
  // once both ids match, even the request or posted text counts as reply.
  for (const Case& c : cases)
    EXPECT_EQ(is_current_reply_part(c.current, c.message, request, posted, c.text), c.expected)
        << c.current.value_or("-") << " " << c.message.value_or("-") << " " << c.text.substr(0, 20);
}

TEST(TextSince, GivesOnlyWhatTheUiHasNotSeen) {
  // A shorter or diverging new text is sent whole, as in "abc" to "ab"; the comparison is by
  // bytes, so the multi-byte case yields the bytes after the old text.
  struct Case {
    std::string old_text, new_text;
    std::optional<std::string> piece;
  } cases[] = {
      {"abc", "abc", std::nullopt},
      {"", "", std::nullopt},
      {"ab", "abc", "c"},
      {"abc", "ab", "ab"},
      {"abx", "abcd", "abcd"},
      {"abc", "abd", "abd"},
      {"", "abc", "abc"},
      {"h\xC3\xA9", "h\xC3\xA9llo", "llo"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_since(c.old_text, c.new_text), c.piece) << c.old_text << " -> " << c.new_text;
}

}  // namespace
}  // namespace loomwise
