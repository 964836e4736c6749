// The route "/api/session-token" over the stored session.
#include <gtest/gtest.h>

#include "server/http.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

using testing::call_route;
using testing::header_of;

TEST(SessionTokenRoute, AnswersTheStoredSessionOrNull) {
  const auto& data = testing::shared_data_dir();
  std::filesystem::remove_all(data / "auth");
  struct Case {
    const char* file;  // nullptr: no "session.json"
    const char* body;
  } cases[] = {
      {nullptr, R"({"token":null})"},
      {R"({"token":""})", R"({"token":null})"},
      {R"({"email":"a@b.nl"})", R"({"token":null})"},
      {R"({"token":"h.p.s"})", R"({"token":"h.p.s","email":""})"},
      {R"({"email":"d\"q@b.nl","token":"h.p.s"})", R"({"token":"h.p.s","email":"d\"q@b.nl"})"},
  };
  for (const Case& c : cases) {
    if (c.file) testing::write_text(data / "auth" / "session.json", c.file);
    HttpResponse r = call_route("GET", "/api/session-token");
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
    EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), "") << "answered without CORS";
  }
}

TEST(SessionTokenRoute, RefusesOtherPeers) {
  testing::shared_data_dir();
  testing::write_text(testing::shared_data_dir() / "auth" / "session.json", R"({"token":"h.p.s"})");
  HttpResponse r = call_route("GET", "/api/session-token", "", {}, std::string("192.168.1.9"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body.find("h.p.s"), std::string::npos);
}

}  // namespace
}  // namespace loomwise
