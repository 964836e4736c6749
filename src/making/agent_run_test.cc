#include "making/agent_run.h"

#include <gtest/gtest.h>

#include "projects/names.h"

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

TEST(ChatRequestFromBody, EmptyTextsNameNoSessionAndNoProject) {
  struct Case {
    std::string body;
    std::string text;
    std::optional<std::string> session, project;
  } cases[] = {
      {R"({"text":"hi","sessionId":"ses_1","project":"Shop"})", "hi", "ses_1", "Shop"},
      {R"({"text":"hi","sessionId":"","project":""})", "hi", std::nullopt, std::nullopt},
      {R"({"text":5,"sessionId":7,"project":null})", "", std::nullopt, std::nullopt},
      {R"([1,2])", "", std::nullopt, std::nullopt},
      {"", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Json> body = parse_json(c.body);
    ChatRequest request = chat_request_from_body(body ? *body : Json(nullptr));
    EXPECT_EQ(request.text, c.text) << c.body;
    EXPECT_EQ(request.session_id, c.session) << c.body;
    EXPECT_EQ(request.project, c.project) << c.body;
  }
}

}  // namespace
}  // namespace loomwise
