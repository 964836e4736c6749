// Every flow that carries a secret, run against the local fakes with recording
// stand-ins for curl, git and the engine first on PATH: the one-page maker with a
// provider key and with the account token, the device-code sign-in, the engine's
// configuration, the GitLab connection and a push to GitLab.
//
// A secret may reach a child through its standard input (git's push takes its header
// from the environment that the program sets for that call), and may be stored in the
// three credential files (the account session, the GitLab connection and the engine's
// credentials), each readable by the user alone. It must appear on no command line, in
// no diagnostic line and in no other file of the home, XDG and data directories, and
// no child inherits the secret variables that the program itself was given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/sign_in.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "engine/lifecycle.h"
#include "fakes/fake_gitlab.h"
#include "making/core_prompt.h"
#include "making/maker.h"
#include "projects/gitlab.h"
#include "projects/repository.h"
#include "server/control_server.h"
#include "support/http_client.h"
#include "support/python_fake.h"
#include "support/recording_app.h"
#include "support/test_env.h"

namespace loomwise::testing {
namespace {

using namespace std::chrono_literals;

// Distinctive values, so that a plain substring search over everything recorded is
// exact.
const std::string API_KEY = "sk-SECRET-7f3a91c2e5";
const std::string DEVICE_CODE = "dc-SECRET-4b8e0d17";
const std::string ACCESS_TOKEN = "at-SECRET-2d9c6a40";
const std::string REFRESH_TOKEN = "rt-SECRET-8e11f0b3";
const std::string OAUTH_CODE = "oc-SECRET-5e1a77c9";
const std::string CLIENT_SECRET = "cs-SECRET-93b2d4e6";
const std::string SECRET_KEY = "sk2-SECRET-a06e5d3f";
const std::string GITLAB_TOKEN = "glpat-SECRET-61f8a2d0";
const std::string GITLAB_REFRESH = "glrt-SECRET-0c4d9e2b";

// One call of a recorded program: its name, arguments and the names of its
// environment variables.
struct Call {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool has_env(std::string_view name) const {
    for (const std::string& e : env)
      if (e == name) return true;
    return false;
  }
  bool has_args(std::vector<std::string> run) const {
    for (size_t i = 0; i + run.size() <= args.size(); ++i)
      if (std::equal(run.begin(), run.end(), args.begin() + static_cast<long>(i))) return true;
    return false;
  }
  std::string text() const {
    std::string out = program;
    for (const std::string& a : args) out += " [" + a + "]";
    return out;
  }
};

// A stand-in that appends one record to `log` per call ("@@ <name>", a line "arg <a>"
// per argument, a line "env <NAME>" per environment variable, written in one piece)
// and then, when `real` is given, runs it with the same arguments, input and
// environment.
void write_stand_in(const fs::path& script, std::string_view name, const fs::path& log,
                    const std::string& real) {
  std::string text =
      "#!/bin/sh\n"
      "record=\"@@ " + std::string(name) + "\n\"\n"
      "for a in \"$@\"; do record=\"${record}arg $a\n\"; done\n"
      "record=\"${record}$(awk 'BEGIN { for (k in ENVIRON) print \"env \" k }')\n\"\n"
      "printf '%s' \"$record\" >> '" + log.string() + "'\n";
  if (!real.empty()) text += "exec '" + real + "' \"$@\"\n";
  write_text(script, text);
  fs::permissions(script, fs::perms::owner_all);
}

std::vector<Call> parse_calls(const std::string& log) {
  std::vector<Call> calls;
  size_t at = 0;
  while (at < log.size()) {
    size_t lf = log.find('\n', at);
    std::string line = log.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
    at = lf == std::string::npos ? log.size() : lf + 1;
    if (line.starts_with("@@ ")) {
      calls.push_back({line.substr(3), {}, {}});
    } else if (calls.empty()) {
      continue;
    } else if (line.starts_with("arg ")) {
      calls.back().args.push_back(line.substr(4));
    } else if (line.starts_with("env ")) {
      calls.back().env.push_back(line.substr(4));
    } else if (!calls.back().args.empty()) {
      calls.back().args.back() += "\n" + line;  // an argument with a line break in it
    }
  }
  return calls;
}

// Standard error (fd 2, so children that inherit it included) goes to a file while the
// value lives.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The value of `key` in a query or form text "a=1&b=2", "" when absent.
std::string form_value(std::string_view text, std::string_view key) {
  std::string needle = std::string(key) + "=";
  for (size_t at = 0; at <= text.size();) {
    size_t amp = text.find('&', at);
    std::string_view piece = text.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    if (piece.starts_with(needle)) return std::string(piece.substr(needle.size()));
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  return "";
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = shared_data_dir();
    for (const char* name : {"LOOMWISE_GATEWAY", "SCALEWAY_SECRET_KEY", "LOOMWISE_GITLAB_CLIENT_SECRET"})
      ::unsetenv(name);
    saved_path_ = std::getenv("PATH");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    override_cloud_api_base(std::nullopt);
  }

  // The chat-completions fake, driven over plain sockets so that the test's own calls
  // are not recorded.
  void chat_control(const std::string& path, const Json& body) {
    auto r = http_request(chat_.port(), "POST", path, json_compact(body));
    ASSERT_TRUE(r && r->status == 200) << path;
  }
  Json chat_requests() {
    auto r = http_request(chat_.port(), "GET", "/_requests");
    return r ? parse_json(r->body).value_or(Json::array()) : Json::array();
  }
  void account_control(const Json& change) {
    auto r = http_request(account_.port(), "POST", "/control", change.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  static Json streamed(const std::string& content) {
    return Json{{"deltas", {content}}, {"lines", {"data: [DONE]"}}};
  }
  static Json whole(const std::string& content) {
    return Json{{"body", json_compact(Json{{"choices", {{{"message", {{"content", content}}}}}}})}};
  }

  // The events of one make request.
  std::vector<Json> make(const Json& body) {
    HttpResponse response = call_route("POST", "/api/make", json_compact(body));
    std::string data = read_stream(response);
    std::vector<Json> events;
    for (size_t at = 0; (at = data.find("data: ", at)) != std::string::npos;) {
      size_t end = data.find("\n\n", at);
      if (auto e = parse_json(data.substr(at + 6, end - at - 6))) events.push_back(*e);
      at = end;
    }
    return events;
  }

  Json auth_state() { return parse_json(call_route("GET", "/api/auth/state").body).value_or(Json()); }

  size_t engine_starts() {
    size_t n = 0;
    for (const Call& c : parse_calls(read_file(log_).value_or("")))
      n += c.program == "engine";
    return n;
  }

  TempDir work_{"lw-secrets"};
  fs::path log_ = work_ / "calls.log";
  fs::path stderr_file_ = work_ / "stderr.log";
  fs::path data_;
  std::string saved_path_;
  PythonFake chat_{"chat_completions.py"};
  PythonFake account_{"account.py"};
};

TEST_F(Secrets, NoSecretOnACommandLineInALogOrInAnOpenFile) {
  FakeGitLab gitlab(work_ / "gitlab", work_ / "cert.pem");
  gitlab.configure({{"token", GITLAB_TOKEN},
                    {"refresh_token", GITLAB_REFRESH},
                    {"code", OAUTH_CODE},
                    {"client_id", "app-id"},
                    {"client_secret", CLIENT_SECRET}});

  // The stand-ins go first on PATH once every fake runs, so that only the program's
  // own calls are recorded.
  const fs::path bin = work_ / "bin";
  for (const char* name : {"curl", "git"}) {
    std::optional<std::string> real = find_program(name);
    ASSERT_TRUE(real) << name;
    write_stand_in(bin / name, name, log_, *real);
  }
  write_stand_in(bin / "engine", "engine", log_, "");
  ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  ::setenv("OPENCODE_BIN", (bin / "engine").c_str(), 1);

  auto app = std::make_shared<RecordingApp>(data_);
  APP_HANDLE.set(app);
  set_poll_clock({.now = [] { return std::chrono::steady_clock::now(); },
                  .sleep = [](std::chrono::seconds) { std::this_thread::sleep_for(5ms); }});
  ::setenv("SCALEWAY_API_KEY", API_KEY.c_str(), 1);
  ::setenv("SCALEWAY_SECRET_KEY", SECRET_KEY.c_str(), 1);
  ::setenv("LOOMWISE_GATEWAY_URL", chat_.base().c_str(), 1);
  ::setenv("LOOMWISE_PROMPT_CORE_URL", (chat_.base() + "/core.txt").c_str(), 1);
  ::setenv("LOOMWISE_ACCOUNT_URL", account_.base().c_str(), 1);
  ::setenv("LOOMWISE_GITLAB_HOST", gitlab.host().c_str(), 1);
  ::setenv("LOOMWISE_GITLAB_CLIENT_ID", "app-id", 1);
  ::setenv("LOOMWISE_GITLAB_CLIENT_SECRET", CLIENT_SECRET.c_str(), 1);
  override_cloud_api_base(chat_.base());
  CORE_PROMPT_CACHE.clear();
  fs::remove_all(data_ / "auth");
  fs::remove(gitlab_config_path());

  const fs::path session_file = data_ / "auth" / "session.json";
  const fs::path gitlab_file = gitlab_config_path();
  const fs::path engine_auth = data_ / "engine-data" / "opencode" / "auth.json";
  std::string verifier;
  {
    StderrToFile capture(stderr_file_);

    // The engine with the provider key.
    restart_engine(app);
    EXPECT_NE(read_file(engine_auth).value_or("").find(API_KEY), std::string::npos);
    EXPECT_EQ(mode_of(engine_auth), 0600u);

    // The maker with the provider key: a streamed build, an edit whose blocks do not
    // apply (so the whole-page call follows), and a refused call, which writes a
    // diagnostic line.
    chat_control("/_reset", Json::object());
    chat_control("/_script",
                 Json::array({streamed("<!doctype html><p>first</p>"),
                              streamed("<<<<<<< SEARCH\n<p>nowhere</p>\n=======\n<p>x</p>\n>>>>>>> REPLACE"),
                              whole("<!doctype html><body><p>second</p></body></html>"),
                              Json{{"status", 401}, {"lines", {R"({"error":{"message":"key refused"}})"}}}}));
    EXPECT_EQ(make({{"text", "secret keyed page"}}).back()["t"], "done");
    EXPECT_EQ(make({{"text", "change it"}, {"project", "secret keyed page"}}).back()["t"], "done");
    EXPECT_EQ(make({{"text", "refused page"}}).back(), (Json{{"t", "error"}, {"v", "key refused"}}));
    Json calls = chat_requests();
    ASSERT_EQ(calls.size(), 4u);
    for (const Json& call : calls) EXPECT_EQ(call["headers"]["authorization"], "Bearer " + API_KEY);

    // The device-code sign-in: the device code goes out with every poll, the tokens
    // come back; the session is stored and the engine restarted with the token.
    account_control({{"device", json_compact(Json{{"device_code", DEVICE_CODE},
                                                  {"user_code", "WXYZ-1234"},
                                                  {"verification_uri", "http://127.0.0.1:9/device"},
                                                  {"interval", 0}})},
                     {"tokens", {R"({"error":"authorization_pending"})",
                                 json_compact(Json{{"access_token", ACCESS_TOKEN},
                                                   {"refresh_token", REFRESH_TOKEN},
                                                   {"token_type", "Bearer"},
                                                   {"email", "d@studio.nl"}})}},
                     {"clear", true}});
    const size_t starts = engine_starts();
    EXPECT_EQ(parse_json(call_route("POST", "/api/auth/signin").body).value_or(Json())["pending"], true);
    ASSERT_TRUE(wait_until([&] { return auth_state()["signedIn"] == true; }));
    ASSERT_TRUE(wait_until([&] { return engine_starts() > starts; }));
    ASSERT_TRUE(wait_until([&] {
      return read_file(engine_auth).value_or("").find(ACCESS_TOKEN) != std::string::npos;
    }));

    // The maker with the account token, through the gateway.
    chat_control("/_reset", Json::object());
    chat_control("/_script", Json::array({streamed("<!doctype html><p>gateway</p>")}));
    EXPECT_EQ(make({{"text", "gateway page"}}).back()["t"], "done");
    calls = chat_requests();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer " + ACCESS_TOKEN);

    // The GitLab connection: the code, the verifier and the client secret go to the
    // token exchange, the token comes back and is stored.
    HttpResponse started = call_route("GET", "/oauth/start");
    const std::string location = header_of(started, "Location");
    const std::string query = location.substr(location.find('?') + 1);
    gitlab.configure({{"token", GITLAB_TOKEN},
                      {"refresh_token", GITLAB_REFRESH},
                      {"code", OAUTH_CODE},
                      {"client_id", "app-id"},
                      {"client_secret", CLIENT_SECRET},
                      {"challenge", form_value(query, "code_challenge")}});
    HttpResponse back =
        call_route("GET", "/oauth/callback?code=" + OAUTH_CODE + "&state=" + form_value(query, "state"));
    EXPECT_NE(back.body.find("Connected to GitLab"), std::string::npos) << back.body;
    for (const Json& r : gitlab.requests())
      if (r["path"] == "/oauth/token") verifier = form_value(r["body"].get<std::string>(), "code_verifier");
    EXPECT_EQ(verifier.size(), 64u);

    // Two saves: the first makes the GitLab project and pushes to it, the second
    // pushes to the remote that the first added.
    const fs::path site = projects_dir() / "secret-site";
    write_text(site / "index.html", "<h1>one</h1>");
    EXPECT_EQ(call_route("POST", "/api/snapshot", json_compact(Json{{"dir", site.string()}})).body,
              R"({"status":"saved"})");
    write_text(site / "about.html", "two");
    EXPECT_EQ(call_route("POST", "/api/snapshot", json_compact(Json{{"dir", site.string()}})).body,
              R"({"status":"saved"})");
  }
  ::setenv("PATH", saved_path_.c_str(), 1);
  Command count{.program = "git",
                .args = {"--git-dir=" + gitlab.repo("designer/secret-site").string(), "rev-list", "--count", "HEAD"}};
  count.out = count.err = Stdio::Pipe;
  Result<Output> pushed = run_command(count);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->out, "2\n") << "both saves reached GitLab";

  const std::string basic = base64_encode("oauth2:" + GITLAB_TOKEN);
  const std::vector<std::string> secrets = {API_KEY,     DEVICE_CODE,  ACCESS_TOKEN, REFRESH_TOKEN,
                                            OAUTH_CODE,  CLIENT_SECRET, GITLAB_TOKEN, GITLAB_REFRESH,
                                            basic,       verifier,      SECRET_KEY};

  // Command lines.
  const std::string log = read_file(log_).value_or("");
  const std::vector<Call> recorded = parse_calls(log);
  for (const std::string& secret : secrets)
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " on a command line";
  // The calls that carry a secret hand it over through the safe channels.
  size_t keyed = 0, pushes = 0;
  for (const Call& c : recorded) {
    // curl, git and the engine (whose commands inherit its environment) alike.
    for (const char* name : {"SCALEWAY_API_KEY", "SCALEWAY_SECRET_KEY", "LOOMWISE_GITLAB_CLIENT_SECRET"})
      EXPECT_FALSE(c.has_env(name)) << name << " inherited by " << c.text();
    const bool secret_call = c.has_args({"-X", "POST", chat_.base() + "/v1/chat/completions"}) ||
                             c.has_args({"https://" + gitlab.host() + "/oauth/token"}) ||
                             c.has_args({"https://" + gitlab.host() + "/api/v4/user"}) ||
                             c.has_args({"https://" + gitlab.host() + "/api/v4/projects"});
    if (secret_call) {
      ++keyed;
      EXPECT_TRUE(c.has_args({"--config", "-"})) << c.text();
    }
    if (c.program == "git" && c.has_args({"push"})) {
      ++pushes;
      EXPECT_TRUE(c.has_env("GIT_CONFIG_COUNT") && c.has_env("GIT_CONFIG_KEY_0") &&
                  c.has_env("GIT_CONFIG_VALUE_0"))
          << c.text();
    }
    if (c.has_args({"-X", "POST", account_.base() + "/device/token"})) {
      EXPECT_TRUE(c.has_args({"-d", "@-"})) << c.text();
    }
  }
  // Five model calls, the exchange, the user lookup and the project creation; two pushes.
  EXPECT_EQ(keyed, 8u) << log;
  EXPECT_EQ(pushes, 2u) << log;
  EXPECT_GE(engine_starts(), 2u);

  // Diagnostic lines: the refused make shows that the capture works.
  const std::string diagnostics = read_file(stderr_file_).value_or("");
  EXPECT_NE(diagnostics.find("[loomwise] make error: key refused\n"), std::string::npos) << diagnostics;
  for (const std::string& secret : secrets)
    EXPECT_EQ(diagnostics.find(secret), std::string::npos) << secret << " in: " << diagnostics;

  // Files: only the three credential files hold a secret, and each is private.
  const std::vector<std::pair<fs::path, std::string>> credentials = {
      {session_file, ACCESS_TOKEN}, {gitlab_file, GITLAB_TOKEN}, {engine_auth, ACCESS_TOKEN}};
  for (const auto& [file, secret] : credentials) {
    EXPECT_NE(read_file(file).value_or("").find(secret), std::string::npos) << file;
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  std::set<fs::path> scanned;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(isolate_environment(), ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    bool credential = false;
    for (const auto& entry : credentials) credential = credential || fs::equivalent(entry.first, it->path(), ec);
    if (credential) continue;
    scanned.insert(it->path());
    const std::string text = read_file(it->path()).value_or("");
    for (const std::string& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << it->path();
  }
  for (const fs::path& kept : {projects_dir() / "secret-site" / ".git" / "config",
                               projects_dir() / "secret-keyed-page" / "index.html",
                               data_ / "engine-config" / "opencode" / "opencode.json",
                               data_ / "sandbox" / "gitconfig"})
    EXPECT_EQ(scanned.count(kept), 1u) << kept << " was not scanned";
}

}  // namespace
}  // namespace loomwise::testing
