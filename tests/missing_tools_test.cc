// curl or git missing from the search path: every flow that runs one of them gives the
// answer its failure rules promise, says which program is missing where it fails for
// want of it, ends, and leaves every earlier file as it was. An engine that runs is
// found running without curl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "engine/lifecycle.h"
#include "engine/startup.h"
#include "making/agent_run.h"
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

// Every regular file under `dir` with its bytes, repositories' own files left out (a
// commit changes those by design).
std::map<fs::path, std::string> files_under(const fs::path& dir) {
  std::map<fs::path, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) files[it->path()] = read_file(it->path()).value_or("");
  }
  return files;
}

std::string answer(const HttpResponse& r) { return std::to_string(r.status) + " " + r.body; }

// The events of an event stream as one compact JSON array.
std::string events_of(const std::string& data) {
  Json all = Json::array();
  for (size_t at = 0; (at = data.find("data: ", at)) != std::string::npos;) {
    size_t end = data.find("\n\n", at);
    all.push_back(parse_json(data.substr(at + 6, end - at - 6)).value_or(Json("unreadable")));
    at = end;
  }
  return json_compact(all);
}

std::string events(HttpResponse response) { return events_of(read_stream(response)); }

// The events of one chat with the engine at `base`, as the chat route runs it.
std::string chat_events(const std::string& base, const ChatRequest& request) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
  UniqueFd read_end(ends[0]);
  std::thread job([&, write_end = UniqueFd(ends[1])]() mutable {
    run_agent_chat(request, write_end.get(), base, EngineWaits{.session = 5s, .limit = 5s});
  });
  const std::string data = read_all(read_end.get());
  job.join();
  return events_of(data);
}

struct Case {
  std::string name;
  bool curl;  // which of the two is on PATH (the other one is missing)
  std::function<std::string()> run;
  std::string want;
  // Run afterwards with the full PATH, to look at what the flow left; "" when unused.
  std::function<std::string()> then = [] { return std::string(); };
  std::string want_then = "";
};

TEST(MissingTools, EveryFlowAnswersClearlyAndLosesNothing) {
  const fs::path data = shared_data_dir();
  const std::string full_path = std::getenv("PATH");
  PythonFake chat("chat_completions.py");
  auto app = std::make_shared<RecordingApp>(data);
  app->add_window("main");
  APP_HANDLE.set(app);
  ::setenv("LOOMWISE_GATEWAY_URL", chat.base().c_str(), 1);
  ::setenv("LOOMWISE_PROMPT_CORE_URL", (chat.base() + "/core.txt").c_str(), 1);
  ::setenv("LOOMWISE_ACCOUNT_URL", "http://127.0.0.1:9", 1);
  ::setenv("LOOMWISE_GITLAB_HOST", "127.0.0.1:9", 1);
  ::setenv("LOOMWISE_GITLAB_CLIENT_ID", "app-id", 1);

  // Two search paths, each with one of the two programs and not the other.
  TempDir bins("lw-missing-tools");
  for (const char* name : {"curl", "git"}) {
    std::optional<std::string> real = find_program(name);
    ASSERT_TRUE(real) << name;
    fs::create_directories(bins / name);
    fs::create_symlink(*real, bins / name / name);
  }
  // The engine: a stand-in that serves the engine's interface on a port of its own,
  // started by absolute paths since the search path has no python.
  const int engine_port = free_port();
  const std::string engine_base = "http://127.0.0.1:" + std::to_string(engine_port);
  const std::optional<std::string> python = find_program("python3");
  ASSERT_TRUE(python);
  write_text(bins / "engine", "#!/bin/sh\nexec '" + *python + "' '" + LOOMWISE_SOURCE_DIR +
                                  "/tests/fakes/scripted_engine.py' --port " + std::to_string(engine_port) +
                                  " >/dev/null\n");
  fs::permissions(bins / "engine", fs::perms::owner_all);
  ::setenv("OPENCODE_BIN", (bins / "engine").c_str(), 1);

  // What a designer has before: a session, a GitLab connection, a saved page.
  write_text(data / "auth" / "session.json", R"({"email":"d@x.test","token":"tok-kept"})");
  ASSERT_TRUE(store_gitlab_connection({"127.0.0.1:9", "gl-kept", "designer"}));
  const fs::path kept = projects_dir() / "kept";
  write_text(kept / "index.html", "<h1>kept</h1>");
  git_snapshot(kept, "the kept page");
  Result<Output> head = run_git(kept, {"rev-parse", "HEAD"});
  ASSERT_TRUE(head && head->out.size() == 41) << "the fixture's commit";
  const std::string hash = head->out.substr(0, 40);
  auto git_text = [](const fs::path& dir, std::vector<std::string> args) {
    Result<Output> r = run_git(dir, args);
    return r ? r->out : std::string("git failed");
  };
  auto save = [](const fs::path& dir) {
    return answer(call_route("POST", "/api/snapshot", json_compact(Json{{"dir", dir.string()}})));
  };

  const std::string no_curl = "curl could not be run (No such file or directory)";
  const std::string no_git = "git could not be run (No such file or directory)";
  const Case cases[] = {
      // Without curl.
      {"make a new page", false,
       [] { return events(call_route("POST", "/api/make", R"({"text":"fresh page"})")); },
       json_compact(Json::array({Json{{"t", "error"}, {"v", no_curl}}})),
       [] { return std::to_string(fs::exists(projects_dir() / "fresh-page" / "index.html")); }, "0"},
      {"edit a page", false,
       [] { return events(call_route("POST", "/api/make", R"({"text":"retitle","project":"kept"})")); },
       json_compact(Json::array({Json{{"t", "error"}, {"v", no_curl}}})),
       [&] { return git_text(kept, {"rev-list", "--count", "HEAD"}); }, "1\n"},
      {"sign in", false, [] { return answer(call_route("POST", "/api/auth/signin")); },
       "200 {\"email\":\"d@x.test\",\"error\":\"" + no_curl + "\",\"expired\":false,\"mode\":\"session\",\"pending\":false,\"signedIn\":true,"
       "\"userCode\":null,\"verificationUri\":null}"},
      {"connect GitLab", false,
       [] {
         std::string location = header_of(call_route("GET", "/oauth/start"), "Location");
         std::string state = location.substr(location.rfind("state=") + 6);
         HttpResponse r = call_route("GET", "/oauth/callback?code=c&state=" + state);
         return std::to_string(r.status) +
                (r.body.find("GitLab connection failed.") != std::string::npos ? " failure page" : r.body);
       },
       "200 failure page"},
      {"the core prompt", false,
       [] {
         CORE_PROMPT_CACHE.clear();
         return core_prompt().body == parse_core_prompt(FALLBACK_CORE_PROMPT).body ? "built-in" : "fetched";
       },
       "built-in"},
      {"session statistics", false, [] { return answer(call_route("GET", "/api/session-stats")); },
       R"(200 {"costEur":0,"tokens":0})"},
      {"chat without a session", false,
       [] { return events(call_route("POST", "/api/chat", R"({"text":"hello","project":"kept"})")); },
       R"([{"message":"could not start a session: )" + no_curl + R"(","type":"error"}])"},
      {"chat in a session", false,
       [] {
         return events(call_route("POST", "/api/chat", R"({"text":"hello","project":"kept","sessionId":"ses_1"})"));
       },
       R"([{"message":"could not continue the session: )" + no_curl + R"(","type":"error"}])"},
      // The loader moves on to the UI once the engine answers, and nothing says that it
      // did not start; a chat then reaches it and says what is missing.
      {"start-up with the engine", false,
       [&] {
         ::testing::internal::CaptureStderr();
         engine_startup_waiting(app, data, data / "engine-config", data / "engine-data",
                                StartupWaits{engine_port, 20, test_server_port(), 5, nullptr});
         return app->window_url("main") + " " + ::testing::internal::GetCapturedStderr();
       },
       "http://127.0.0.1:" + std::to_string(test_server_port()) + "/ "},
      {"chat with the engine running", false, [&] { return chat_events(engine_base, {"hello", {}, "kept"}); },
       R"([{"message":"could not start a session: )" + no_curl + R"(","type":"error"}])"},
      {"save a version while GitLab is connected", false,
       [&] {
         write_text(kept / "news.html", "news");
         return save(kept);
       },
       // Committed here, and not "saved": the version never reached GitLab.
       R"(400 {"error":"GitLab gave no answer to the project's creation: )" + no_curl +
           R"(. The versions stay on this computer."})",
       [&] { return git_text(kept, {"rev-list", "--count", "HEAD"}) + git_text(kept, {"remote"}); },
       "2\n"},

      // Without git.
      {"save a version", true,
       [&] {
         write_text(kept / "more.html", "more");
         return save(kept);
       },
       "400 {\"error\":\"" + no_git + "\"}",
       [&] { return git_text(kept, {"rev-list", "--count", "HEAD"}); }, "2\n"},
      {"save the first version", true,
       [] {
         write_text(projects_dir() / "unsaved" / "index.html", "<p>unsaved</p>");
         return answer(call_route("POST", "/api/snapshot",
                                  json_compact(Json{{"dir", (projects_dir() / "unsaved").string()}})));
       },
       "400 {\"error\":\"" + no_git + "\"}",
       [] { return std::to_string(fs::exists(projects_dir() / "unsaved" / ".git")); }, "0"},
      {"history", true, [] { return answer(call_route("GET", "/api/history?project=kept")); },
       R"(200 {"history":[]})"},
      {"restore", true,
       [&] {
         return answer(call_route("POST", "/api/restore", json_compact(Json{{"project", "kept"}, {"hash", hash}})));
       },
       R"(400 {"error":"could not restore that version"})"},
      {"make a page", true,
       [&] {
         auto r = http_request(chat.port(), "POST", "/_script",
                               R"([{"deltas":["<!doctype html><p>made</p>"],"lines":["data: [DONE]"]}])");
         if (!r || r->status != 200) return std::string("fake not scripted");
         Json all = parse_json(events(call_route("POST", "/api/make", R"({"text":"uncommitted page"})")))
                        .value_or(Json::array());
         return all.empty() ? std::string("no events") : all.back()["t"].get<std::string>();
       },
       "done",
       [] {
         const fs::path dir = projects_dir() / "uncommitted-page";
         return read_file(dir / "index.html").value_or("none") + " " + std::to_string(fs::exists(dir / ".git"));
       },
       "<!doctype html><p>made</p> 0"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<fs::path, std::string> before = files_under(data);
    ::setenv("PATH", (bins / (c.curl ? "curl" : "git")).c_str(), 1);
    const std::string got = bounded(c.name, c.run);
    ::setenv("PATH", full_path.c_str(), 1);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(c.then(), c.want_then);
    const std::map<fs::path, std::string> after = files_under(data);
    for (const auto& [file, bytes] : before) {
      auto now = after.find(file);
      ASSERT_NE(now, after.end()) << file << " was removed";
      EXPECT_EQ(now->second, bytes) << file << " changed";
    }
  }
  stop_engine(engine_of(*app));
  ::unsetenv("OPENCODE_BIN");
  EXPECT_EQ(load_gitlab_connection().value_or(GitLabConnection{}).token, "gl-kept");
  EXPECT_EQ(read_file(kept / "index.html"), "<h1>kept</h1>");
}

}  // namespace
}  // namespace loomwise::testing
