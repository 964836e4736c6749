/*
 * Checks load_session against a fresh temporary data directory: first with no file at all, then by
 * rewriting auth/session.json for each case and comparing the token and e-mail read back, or their
 * absence.
 */
#include "base/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>


namespace loomwise {
namespace {

// A fresh directory under the system's temporary directory, removed at the end.
struct ScratchDir {
  ScratchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "lw-session-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is kept in a mutable
    // string and handed over through data().
    path = ::mkdtemp(t.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void write_session(const std::filesystem::path& data, std::string_view text) {
  std::filesystem::create_directories(data / "auth");
  std::ofstream(data / "auth" / "session.json", std::ios::binary) << text;
}

TEST(LoadSession, Cases) {
  ScratchDir data;
  EXPECT_FALSE(load_session(data.path).has_value()) << "no file";
  struct Case {
    const char* text;
    // Absent where no session is expected; otherwise the expected token and e-mail, with an empty
    // e-mail where the file has none or a non-string one.
    std::optional<std::pair<const char*, const char*>> session;
  } cases[] = {
      {R"({"email":"a@b.nl","token":"x.y.z"})", {{"x.y.z", "a@b.nl"}}},
      {R"({"token":"x.y.z"})", {{"x.y.z", ""}}},
      {R"({"token":"x.y.z","email":7,"other":1})", {{"x.y.z", ""}}},
      {R"({"token":""})", std::nullopt},
      {R"({"email":"a@b.nl"})", std::nullopt},
      {R"({"token":5})", std::nullopt},
      {R"(["token"])", std::nullopt},
      {"", std::nullopt},
      {R"({"token":"x.y.z"} trailing)", std::nullopt},
      {"{\"token\":\"x\xff\"}", std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    write_session(data.path, c.text);
    std::optional<Session> got = load_session(data.path);
    ASSERT_EQ(got.has_value(), c.session.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->token, c.session->first) << c.text;
      EXPECT_EQ(got->email, c.session->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace loomwise
