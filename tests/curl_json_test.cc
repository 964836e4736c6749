// curl_json against a local server of fixed answers, a recording stand-in for curl
// and a search path without curl.
#include "base/curl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/files.h"
#include "support/python_fake.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

using testing::PythonFake;
using testing::TempDir;

class CurlJson : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::isolate_environment();
    server_ = new PythonFake("json_answers.py");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string url(const std::string& path) { return server_->base() + path; }
  static PythonFake* server_;
};
PythonFake* CurlJson::server_ = nullptr;

// Sets PATH for one test and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

// Puts an executable shell script named curl into `bin`.
void write_stand_in_curl(const TempDir& bin, const std::string& script) {
  testing::write_text(bin / "curl", "#!/bin/sh\n" + script);
  ::chmod((bin / "curl").c_str(), 0755);
}

TEST_F(CurlJson, ParsesExactlyOneDocumentWhateverTheStatus) {
  struct Case {
    const char* path;
    std::optional<Json> expected;
  } cases[] = {
      {"/object", Json::parse(R"({"id":"ses_1","n":[1,2]})")},
      {"/empty", std::nullopt},
      {"/two", std::nullopt},
      {"/error", Json::parse(R"({"error":"bad request"})")},  // 500: the body all the same
      {"/missing", std::nullopt},                             // 404 "not json"
  };
  for (const Case& c : cases) {
    std::optional<Json> got = curl_json({url(c.path)});
    EXPECT_EQ(got, c.expected) << c.path;
  }
}

TEST_F(CurlJson, RefusedConnectionGivesNoValue) {
  // Port 1 on the loopback address: nothing listens, curl prints nothing.
  EXPECT_EQ(curl_json({"--max-time", "5", "http://127.0.0.1:1/"}), std::nullopt);
}

TEST_F(CurlJson, SecretOptionsReachTheServerThroughStandardInput) {
  std::string secret = R"(Bearer tok"en\with quote)";
  std::optional<Json> got =
      curl_json({"-X", "POST", "-H", "content-type: application/json", "-d", "{}", url("/headers")},
                curl_config_line("header", "Authorization: " + secret) +
                    curl_config_line("--header", "X-Second: two"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["method"], "POST");
  EXPECT_EQ((*got)["headers"]["authorization"], secret);
  EXPECT_EQ((*got)["headers"]["x-second"], "two");
  EXPECT_EQ((*got)["headers"]["content-type"], "application/json");
  EXPECT_EQ((*got)["body"], "{}");
}

TEST(CurlJsonCommand, SecretsNeverOnTheCommandLine) {
  testing::isolate_environment();
  TempDir bin("lw-curl-bin");
  // A stand-in for curl that writes down its arguments (one per line) and its input.
  write_stand_in_curl(bin,
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
                      "cat > \"$(dirname \"$0\")/stdin\"\n"
                      "printf '{\"ok\": true}\\n'\n");
  ScopedPath path(bin.path().string() + ":/usr/bin:/bin");

  std::string secrets = curl_config_line("header", "PRIVATE-TOKEN: glpat-secret");
  std::optional<Json> got = curl_json({"https://gitlab.example/api/v4/user"}, secrets);
  EXPECT_EQ(got, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(read_file(bin / "args").value_or(""),
            "-s\nhttps://gitlab.example/api/v4/user\n--config\n-\n");
  EXPECT_EQ(read_file(bin / "stdin").value_or(""), "header = \"PRIVATE-TOKEN: glpat-secret\"\n");

  // Without secret options: no --config, and standard input is empty.
  got = curl_json({"-X", "GET", "x"});
  EXPECT_EQ(got, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(read_file(bin / "args").value_or(""), "-s\n-X\nGET\nx\n");
  EXPECT_EQ(read_file(bin / "stdin").value_or("unread"), "");
}

TEST(CurlJsonCommand, JsonErrorBodyWithAFailingExitStatusGivesThatBody) {
  testing::isolate_environment();
  TempDir bin("lw-curl-bin");
  // As curl --fail-with-body does on an HTTP error: the body, then exit status 22.
  write_stand_in_curl(bin, "printf '{\"error\":\"bad request\"}'\nexit 22\n");
  ScopedPath path(bin.path().string());
  EXPECT_EQ(curl_json({"x"}), Json::parse(R"({"error":"bad request"})"));
}

TEST(CurlJsonCommand, StandInThatIgnoresItsInputGivesNoValue) {
  testing::isolate_environment();
  TempDir bin("lw-curl-bin");
  // Ends at once without reading: writing a large secret-options text fails.
  write_stand_in_curl(bin, "exec 0<&-\nprintf '{}'\n");
  ScopedPath path(bin.path().string());
  EXPECT_EQ(curl_json({"x"}, std::string(1 << 20, 'a')), std::nullopt);
}

TEST(CurlJsonCommand, MissingCurlGivesNoValue) {
  testing::isolate_environment();
  TempDir empty("lw-no-curl");
  ScopedPath path(empty.path().string());
  EXPECT_EQ(curl_json({"http://127.0.0.1:1/"}), std::nullopt);
  EXPECT_EQ(curl_json({"http://127.0.0.1:1/"}, curl_config_line("header", "a: b")), std::nullopt);
}

TEST(CurlConfig, QuotesBackslashesQuotesAndLineBreaks) {
  struct Case {
    const char* value;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain value", R"("plain value")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {"é", "\"é\""},
  };
  for (const Case& c : cases) EXPECT_EQ(curl_config_quote(c.value), c.quoted) << c.value;
  EXPECT_EQ(curl_config_line("--data-urlencode", "code=x\"y"), "data-urlencode = \"code=x\\\"y\"\n");
}

}  // namespace
}  // namespace loomwise
