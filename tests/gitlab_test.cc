// The GitLab connection against the fake GitLab: the OAuth routes, the code exchange,
// the stored connection and the status route.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "fakes/fake_gitlab.h"
#include "projects/gitlab.h"
#include "server/control_server.h"
#include "support/scoped_env.h"
#include "support/test_env.h"

namespace loomwise::testing {
namespace {

// Callback answers are checked for containing these headings, not for equality, so the rest of
// each page may change freely.
constexpr std::string_view FAILURE_TEXT = "<h3>GitLab connection failed.</h3>";
constexpr std::string_view SUCCESS_TEXT = "<h3>\u2713 Connected to GitLab.</h3>";
// The state and the code verifier are checked as runs of exactly 64 characters of HEX, and the
// challenge as exactly 43 of BASE64URL, the unpadded base64url length of a 32-byte SHA-256 digest.
constexpr std::string_view HEX = "0123456789abcdef";
constexpr std::string_view BASE64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reads `text` from the front of `rest`; false when it is not there.
bool eat(std::string_view& rest, std::string_view text) {
  // Moves `rest` forward only on a match, so a failed check leaves it as it was; callers chain
  // these with && so the first mismatch stops the whole parse.
  if (!rest.starts_with(text)) return false;
  rest.remove_prefix(text.size());
  return true;
}

// Reads exactly `n` characters of `alphabet` from the front of `rest`; "" when not there.
std::string eat_run(std::string_view& rest, size_t n, std::string_view alphabet) {
  // Fails when fewer than `n` characters remain or any of the first `n` falls outside `alphabet`,
  // leaving `rest` unchanged; callers test the result with empty(), so `n` must be above zero.
  if (rest.size() < n || rest.substr(0, n).find_first_not_of(alphabet) != std::string_view::npos) return "";
  std::string run(rest.substr(0, n));
  rest.remove_prefix(n);
  return run;
}

class GitLabOAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path& data = shared_data_dir();
    // Drops any stored connection left in the shared data directory, so that every test starts out
    // not connected.
    fs::remove(data / "gitlab.json");
    // The certificate path lies in this test's own directory, so this instance is the one that
    // creates the certificate.
    fake_.emplace(work_ / "fake", work_ / "cert.pem");
    saved_path_ = std::getenv("PATH");
    // From here on every curl and git command run by the code under test is logged to
    // commands.log, which the tests search for secrets.
    install_recording_stand_ins(work_ / "bin", work_ / "commands.log");
    ::setenv("LOOMWISE_GITLAB_HOST", fake_->host().c_str(), 1);
    ::setenv("LOOMWISE_GITLAB_CLIENT_ID", "app-id", 1);
    ::unsetenv("LOOMWISE_GITLAB_CLIENT_SECRET");
    // Only the client id is set; the fake's other behaviour stays at its defaults until a test
    // configures more.
    fake_->configure({{"client_id", "app-id"}});
  }
  void TearDown() override {
    for (const char* name : {"LOOMWISE_GITLAB_HOST", "LOOMWISE_GITLAB_CLIENT_ID",
                             "LOOMWISE_GITLAB_CLIENT_SECRET"})
      ::unsetenv(name);
    ::setenv("PATH", saved_path_.c_str(), 1);
    // Removed again after the test, so a connection stored here cannot reach the next test,
    // including the file tests at the end.
    fs::remove(shared_data_dir() / "gitlab.json");
  }

  // The full Location of the redirect, and the challenge and state read out of it; both stay ""
  // when the redirect does not have the expected form.
  struct Started {
    std::string location, challenge, state;
  };

  // GET /oauth/start: checks the redirect's form and takes its challenge and state.
  Started start() {
    // The redirect must be exactly the fake's authorize URL with the fixed client id, the encoded
    // callback address, scope "api", a 43-character S256 challenge and a 64-digit hex state, with
    // nothing after the state.
    HttpResponse r = call_route("GET", "/oauth/start");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.body, "");
    // The start route sends no CORS header.
    EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), "");
    Started s{header_of(r, "Location"), "", ""};
    std::string_view rest = s.location;
    bool ok = eat(rest, "https://" + fake_->host() +
                            "/oauth/authorize?client_id=app-id"
                            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4272%2Foauth%2Fcallback"
                            "&response_type=code&scope=api&code_challenge=") &&
              !(s.challenge = eat_run(rest, 43, BASE64URL)).empty() &&
              eat(rest, "&code_challenge_method=S256&state=") &&
              !(s.state = eat_run(rest, 64, HEX)).empty() && rest.empty();
    // Reported with EXPECT rather than ASSERT, so on a malformed redirect the test goes on with
    // empty challenge and state.
    EXPECT_TRUE(ok) << s.location;
    return s;
  }

  // `query` carries its own leading "?", or is "" for a callback with no query at all.
  HttpResponse callback(const std::string& query) { return call_route("GET", "/oauth/callback" + query); }

  // Only token exchanges, from the fake's log; comparing their number shows whether a callback
  // asked GitLab at all.
  std::vector<Json> token_requests() const {
    std::vector<Json> found;
    for (const Json& r : fake_->requests())
      if (r["path"] == "/oauth/token") found.push_back(r);
    return found;
  }

  // Declared before `fake_`, so it is destroyed after the fake.
  TempDir work_{"lw-gitlab"};
  std::optional<FakeGitLab> fake_;
  std::string saved_path_;
};

// First in this file, so that it also holds when every test runs in one process.
TEST_F(GitLabOAuthTest, CallbackBeforeAnyStartFails) {
  // No start has run yet in this process, so even a well-formed 64-digit state has no flow to
  // match.
  HttpResponse r = callback("?code=good-code&state=" + std::string(64, 'a'));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(FAILURE_TEXT), std::string::npos);
  // The refusal happens before any token exchange reaches the fake.
  EXPECT_TRUE(token_requests().empty());
}

TEST_F(GitLabOAuthTest, WholeFlowConnectsAndStatusReportsIt) {
  // Configured because the client id is set; not connected because SetUp removed the stored file.
  EXPECT_EQ(call_route("GET", "/api/gitlab").body, R"({"configured":true,"connected":false,"user":""})");
  Started s = start();
  // The fake refuses a verifier that does not hash to the challenge the browser saw.
  fake_->configure({{"client_id", "app-id"}, {"challenge", s.challenge}});

  // A well-formed state that differs from the flow's fails and writes no connection.
  HttpResponse wrong = callback("?code=good-code&state=" + std::string(64, '0'));
  EXPECT_NE(wrong.body.find(FAILURE_TEXT), std::string::npos);
  EXPECT_FALSE(fs::exists(gitlab_config_path()));

  HttpResponse ok = callback("?code=good-code&state=" + s.state);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(header_of(ok, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(ok.body.find(SUCCESS_TEXT), std::string::npos) << ok.body;
  // The success page holds a script that sends the browser back to the app's root after a delay.
  EXPECT_NE(ok.body.find("location.href='http://127.0.0.1:4272/'},1200)"), std::string::npos);

  // The stored file is indented by two spaces, members in the order host, token, user, with no
  // final newline; the token and user are the ones the fake answered.
  EXPECT_EQ(file_text(gitlab_config_path()), "{\n  \"host\": \"" + fake_->host() +
                                                 "\",\n  \"token\": \"fake-token\",\n  \"user\": \"designer\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(gitlab_config_path().c_str(), &st), 0);
  // Only the owner may read or write the stored token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(call_route("GET", "/api/gitlab").body, R"({"configured":true,"connected":true,"user":"designer"})");

  // The exchange sent the verifier itself, as a form in the fixed order, and no secret.
  std::vector<Json> tokens = token_requests();
  ASSERT_EQ(tokens.size(), 1u);
  // The token request body must be exactly the fixed form members in this order, ending with a
  // 64-digit hex verifier.
  std::string body = tokens[0]["body"];
  std::string_view rest = body;
  std::string verifier;
  ASSERT_TRUE(eat(rest, "client_id=app-id&grant_type=authorization_code&code=good-code"
                        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4272%2Foauth%2Fcallback&code_verifier=") &&
              !(verifier = eat_run(rest, 64, HEX)).empty() && rest.empty())
      << body;
  // Only the challenge went to the browser; the verifier itself must not appear in the redirect.
  EXPECT_EQ(s.location.find(verifier), std::string::npos) << "the verifier leaked into the browser address";

  // The user lookup carried the new token.
  bool looked_up = false;
  // Each user lookup overwrites `looked_up`, so the last one decides.
  for (const Json& r : fake_->requests())
    if (r["path"] == "/api/v4/user") looked_up = request_header(r, "Authorization") == "Bearer fake-token";
  EXPECT_TRUE(looked_up);

  // No secret ever reached a command line.
  std::string commands = file_text(work_ / "commands.log");
  // The exchange ran curl with its options read from standard input ("--config -"), which is how
  // the code and token stay off the logged command line.
  EXPECT_NE(commands.find("curl -s --max-time 60.000 -S -X POST https://" + fake_->host() + "/oauth/token --config -"),
            std::string::npos)
      << commands;
  // Neither the code, the verifier nor the token appears in any logged command.
  for (std::string secret : {std::string("good-code"), verifier, std::string("fake-token")})
    EXPECT_EQ(commands.find(secret), std::string::npos) << secret << " in " << commands;
}

TEST_F(GitLabOAuthTest, CallbacksThatFail) {
  // The second start replaces the first flow, so the first state no longer matches anything.
  Started first = start();
  Started second = start();
  fake_->configure({{"client_id", "app-id"}, {"challenge", second.challenge}});
  // Each query is either malformed or carries a state other than the current flow's.
  const std::string cases[] = {
      "",                                            // no query at all
      "?state=" + second.state,                      // no code
      "?code=good-code",                             // no state
      "?code&state=" + second.state,                 // a code without "="
      "?code=good-code&state=" + first.state,        // the replaced flow's state
      "?code=good-code&state=" + second.state.substr(1) + "0",  // one digit off
  };
  // Every case answers 200 with the failure page and stores nothing.
  for (const std::string& query : cases) {
    HttpResponse r = callback(query);
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_NE(r.body.find(FAILURE_TEXT), std::string::npos) << query;
    EXPECT_FALSE(fs::exists(gitlab_config_path())) << query;
  }
  // A callback without the flow's state leaves the flow; the second start's callback
  // still succeeds.
  EXPECT_NE(callback("?state=" + second.state + "&code=good-code").body.find(SUCCESS_TEXT), std::string::npos);
}

// A state is good for one callback (RFC 6749 10.12): once it has been used, by a
// successful exchange or a refused one, a callback with it fails without asking GitLab,
// and the stored connection stays the first account's.
TEST_F(GitLabOAuthTest, StateIsUsedUpByItsCallback) {
  // The fake refuses "bad-code"; the second callback with the same state fails too, because the
  // state was already used by the refused exchange.
  Started refused = start();
  EXPECT_NE(callback("?code=bad-code&state=" + refused.state).body.find(FAILURE_TEXT), std::string::npos);
  EXPECT_NE(callback("?code=good-code&state=" + refused.state).body.find(FAILURE_TEXT), std::string::npos);
  EXPECT_FALSE(fs::exists(gitlab_config_path()));

  Started s = start();
  ASSERT_NE(callback("?code=good-code&state=" + s.state).body.find(SUCCESS_TEXT), std::string::npos);
  const std::string stored = file_text(gitlab_config_path());
  // Baseline number of exchanges, to show later reuse of the state never reaches /oauth/token.
  const size_t exchanges = token_requests().size();
  // GitLab would now take another account's code.
  fake_->configure({{"client_id", "app-id"}, {"code", "other-code"}, {"token", "other-token"},
                    {"username", "intruder"}});
  // Reusing a state that succeeded fails with either code, whether GitLab would accept it or not.
  for (std::string code : {"other-code", "good-code"}) {
    HttpResponse again = callback("?code=" + code + "&state=" + s.state);
    EXPECT_NE(again.body.find(FAILURE_TEXT), std::string::npos) << code;
  }
  EXPECT_EQ(file_text(gitlab_config_path()), stored);
  EXPECT_EQ(token_requests().size(), exchanges);

  // Two callbacks with one state at the same moment: one of them connects.
  Started raced = start();
  // Both threads call back with one state; `connected` counts the successes, and exactly one is
  // allowed.
  std::atomic<int> connected{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&] {
      if (callback("?code=other-code&state=" + raced.state).body.find(SUCCESS_TEXT) != std::string::npos)
        ++connected;
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(connected.load(), 1);
}

TEST_F(GitLabOAuthTest, RefusedExchangeLeavesTheStoredConnection) {
  // An earlier connection to another host is in place before the flow starts.
  ASSERT_TRUE(store_gitlab_connection({"old.example.org", "old-token", "old-user"}));
  Started s = start();
  // The refused code must not replace or remove it.
  EXPECT_NE(callback("?code=bad-code&state=" + s.state).body.find(FAILURE_TEXT), std::string::npos);
  std::optional<GitLabConnection> kept = load_gitlab_connection();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token, "old-token");
}

TEST_F(GitLabOAuthTest, FailedUserLookupStoresAnEmptyUser) {
  Started s = start();
  // The token exchange succeeds but the user lookup fails; the connection is still stored, with
  // the fake's host and an empty user.
  fake_->configure({{"client_id", "app-id"}, {"user_fails", true}});
  EXPECT_NE(callback("?code=good-code&state=" + s.state).body.find(SUCCESS_TEXT), std::string::npos);
  std::optional<GitLabConnection> c = load_gitlab_connection();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->token, "fake-token");
  EXPECT_EQ(c->user, "");
  EXPECT_EQ(c->host, fake_->host());
}

// A GitLab that takes the connection and never answers holds no step for good: each
// call ends at LOOMWISE_GITLAB_LIMIT_SECONDS with an error that names it (the user
// look-up, whose answer is only a name, is passed over).
TEST_F(GitLabOAuthTest, CallsThatGetNoAnswerEndAtTheLimitNamingTheStep) {
  // A one-second limit, so a stalled call ends quickly.
  ScopedEnv limit("LOOMWISE_GITLAB_LIMIT_SECONDS", "1");
  const fs::path project = shared_data_dir() / "projects" / "never-answered";
  // For each case: the path the fake stalls on, the call that reaches it, and the text the answer
  // must contain.
  const struct {
    const char* stalled;
    std::function<std::string()> run;  // the answer's body
    // Expected text in the answer's body.
    std::string said;
  } cases[] = {
      {"/oauth/token", [&] { return callback("?code=good-code&state=" + start().state).body; },
       "GitLab did not answer the token exchange within 1 seconds."},
      {"/api/v4/user", [&] { return callback("?code=good-code&state=" + start().state).body; },
       std::string(SUCCESS_TEXT)},
      {"/api/v4/projects",
       [&] {
         // The project is made afresh with one page for each run.
         fs::remove_all(project);
         write_text(project / "index.html", "<h1>cafe</h1>");
         // A connection is stored here because the loop removes the stored file before each case.
         EXPECT_TRUE(store_gitlab_connection({fake_->host(), "fake-token", "designer"}));
         return call_route("POST", "/api/snapshot", "{\"dir\":" + json_quote(project.string()) + "}").body;
       },
       R"({"error":"GitLab did not answer the project's creation within 1 seconds. The versions stay on this computer."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stalled);
    fs::remove(gitlab_config_path());
    // The fake accepts the connection on the listed path and never answers it.
    fake_->configure({{"client_id", "app-id"}, {"stall", {c.stalled}}});
    const auto began = std::chrono::steady_clock::now();
    const std::string body = c.run();
    // A loose bound against the one-second limit: it shows the call ended rather than hung.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    // For the user lookup the answer is the success page, as the stalled lookup is passed over.
    EXPECT_NE(body.find(c.said), std::string::npos) << body;
  }
  fs::remove_all(project);
}

// Calls the code exchange directly, past the routes and their state check, with "v" as the
// verifier.
TEST_F(GitLabOAuthTest, ClientSecretSentOnlyWhenSet) {
  ::setenv("LOOMWISE_GITLAB_CLIENT_SECRET", "", 1);
  // An empty secret counts as unset: this exchange carries no client_secret member.
  EXPECT_TRUE(finish_gitlab_oauth("good-code", "v"));
  ::setenv("LOOMWISE_GITLAB_CLIENT_SECRET", "app \"secret\"", 1);
  // The fake must now see this exact secret, which holds a space and quotes.
  fake_->configure({{"client_id", "app-id"}, {"client_secret", "app \"secret\""}});
  EXPECT_TRUE(finish_gitlab_oauth("good-code", "v"));
  std::vector<Json> tokens = token_requests();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0]["body"].get<std::string>().find("client_secret"), std::string::npos);
  // The space may be form-encoded as "+" or as "%20"; the quotes must be "%22".
  EXPECT_TRUE(tokens[1]["body"].get<std::string>().ends_with("&client_secret=app+%22secret%22") ||
              tokens[1]["body"].get<std::string>().ends_with("&client_secret=app%20%22secret%22"))
      << tokens[1]["body"];
  // The secret appears nowhere in the logged commands.
  EXPECT_EQ(file_text(work_ / "commands.log").find("secret"), std::string::npos);
}

TEST_F(GitLabOAuthTest, NotConfiguredWithoutClientId) {
  ::unsetenv("LOOMWISE_GITLAB_CLIENT_ID");
  // Without a client id the status route reports not configured.
  EXPECT_EQ(call_route("GET", "/api/gitlab").body, R"({"configured":false,"connected":false,"user":""})");
  HttpResponse r = call_route("GET", "/oauth/start");
  // Start answers with an explanatory page instead of a redirect.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header_of(r, "Location"), "");
  EXPECT_NE(r.body.find("<h3>GitLab isn't configured yet.</h3><p>Set LOOMWISE_GITLAB_CLIENT_ID (and "
                        "LOOMWISE_GITLAB_HOST) and restart Loomwise.</p>"),
            std::string::npos);
  // The exchange fails too, and the fake receives no request at all.
  EXPECT_FALSE(finish_gitlab_oauth("good-code", "v"));
  EXPECT_TRUE(fake_->requests().empty());
}

// No fake needed below: the stored file alone.
TEST(GitLabConnectionFileTest, ReadsWithTheMemberDefaults) {
  // The file the loader reads, written directly with each case's text.
  const fs::path file = shared_data_dir() / "gitlab.json";
  // `want` empty means loading must fail.
  struct Case {
    std::string text;
    std::optional<GitLabConnection> want;
  } cases[] = {
      {R"({"host":"h.example","token":"t","user":"u","extra":1})", GitLabConnection{"h.example", "t", "u"}},
      {R"({"token":"t"})", GitLabConnection{"gitlab.com", "t", ""}},
      {R"({"host":"","token":"","user":7})", GitLabConnection{"", "", ""}},
      {R"({"host":5,"token":"t","user":null})", GitLabConnection{"gitlab.com", "t", ""}},
      {R"({"token":42})", std::nullopt},
      {R"({"host":"h"})", std::nullopt},
      {R"(["token","t"])", std::nullopt},
      {"{\"token\":\"t\xff\"}", std::nullopt},
      {R"({"token":"t"} {})", std::nullopt},
      {"", std::nullopt},
  };
  // A missing or non-string host becomes "gitlab.com", a non-string user becomes "", extra members
  // are ignored and empty strings kept; a token that is missing or not a string, a non-object,
  // invalid UTF-8, text after the object or an empty file all fail.
  for (const Case& c : cases) {
    write_text(file, c.text);
    std::optional<GitLabConnection> got = load_gitlab_connection();
    // Stops at the first case whose success or failure is wrong, before dereferencing `want`.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->host, c.want->host) << c.text;
      EXPECT_EQ(got->token, c.want->token) << c.text;
      EXPECT_EQ(got->user, c.want->user) << c.text;
    }
  }
  fs::remove(file);
  // A missing file also loads as nothing.
  EXPECT_FALSE(load_gitlab_connection());
}

TEST(GitLabConnectionFileTest, WriteReplacesAnOpenFileWithAPrivateOne) {
  const fs::path file = shared_data_dir() / "gitlab.json";
  write_text(file, "{}");
  // An existing file readable by everyone, which the store must leave readable by the owner alone.
  fs::permissions(file, fs::perms(0644));
  // Quotes, a backslash and a non-ASCII user must come back unchanged.
  GitLabConnection c{"git.example.org", "tok \"with\" quotes\\", "d\u00e9signer"};
  ASSERT_TRUE(store_gitlab_connection(c));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::optional<GitLabConnection> back = load_gitlab_connection();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, c.host);
  EXPECT_EQ(back->token, c.token);
  EXPECT_EQ(back->user, c.user);
  fs::remove(file);
}

}  // namespace
}  // namespace loomwise::testing
