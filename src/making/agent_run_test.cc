/*
 * Checks how chat_request_from_body reads a chat body. "text" is kept only when it is a string,
 * and "sessionId" and "project" are kept only when each is a non-empty string; anything else
 * leaves them out, whatever its type.
 */
#include "making/agent_run.h"

#include <gtest/gtest.h>

namespace loomwise {
namespace {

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
    // An unparsable body, such as the empty string, is handed over as a JSON null, which must
    // still give the empty text and no session or project.
    ChatRequest request = chat_request_from_body(body ? *body : Json(nullptr));
    EXPECT_EQ(request.text, c.text) << c.body;
    EXPECT_EQ(request.session_id, c.session) << c.body;
    EXPECT_EQ(request.project, c.project) << c.body;
  }
}

}  // namespace
}  // namespace loomwise
