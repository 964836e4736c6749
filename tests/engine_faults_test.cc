// Agent runs when the engine misbehaves: killed in the middle of its event stream,
// answering HTML or an error status, dropping its stream, accepting connections and
// never answering, never starting at all; and a client that leaves the chat stream.
// Every run must end with a clear last event, keep the project's files and history,
// and leave no thread, descriptor or child process behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/curl.h"
#include "base/files.h"
#include "base/process.h"
#include "engine/lifecycle.h"
#include "making/agent_run.h"
#include "projects/git_snapshot.h"
#include "projects/names.h"
#include "server/control_server.h"
#include "server/responses.h"
#include "support/http_client.h"
#include "support/python_fake.h"
#include "support/recording_app.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PythonFake;
using testing::write_text;

// Short waits, so that a silent engine costs a test seconds, not minutes.
constexpr EngineWaits WAITS{.session = 1s, .events = 2s};

size_t count_entries(const char* dir) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Waits (bounded) until the process is back to at most `threads` threads and `fds`
// descriptors: a prompt thread or a connection thread ends a moment after its run.
bool settles_to(size_t threads, size_t fds) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_entries("/proc/self/task") <= threads && count_entries("/proc/self/fd") <= fds) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Starts and joins one thread, once: a sanitizer's own helper thread starts with the
// process's first thread and must not be counted as one a run left behind.
bool threads_warmed_up() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  return warmed;
}

struct Baseline {
  bool warmed = threads_warmed_up();
  size_t threads = count_entries("/proc/self/task");
  size_t fds = count_entries("/proc/self/fd");
  std::string now() const {
    return "threads " + std::to_string(threads) + " -> " + std::to_string(count_entries("/proc/self/task")) +
           ", fds " + std::to_string(fds) + " -> " + std::to_string(count_entries("/proc/self/fd"));
  }
};

std::optional<Json> take_event(std::string& stream) {
  size_t end = stream.find("\n\n");
  if (end == std::string::npos) return std::nullopt;
  std::string frame = stream.substr(0, end);
  stream.erase(0, end + 2);
  EXPECT_TRUE(frame.starts_with("data: ")) << frame;
  std::optional<Json> event = parse_json(std::string_view(frame).substr(6));
  EXPECT_TRUE(event.has_value()) << frame;
  return event ? event : Json(nullptr);
}

struct RunResult {
  std::vector<std::string> events;  // compact JSON, in order
  bool ended = false;                // the job closed its pipe in time
};

// One chat job on its own thread, its stream read as it comes. `on_event` sees each
// event the moment it arrives; when it returns false the stream is closed there, as a
// client that leaves closes it, and the job is still waited for.
RunResult run_chat(ChatRequest request, const std::string& base, EngineWaits waits = WAITS,
                   const std::function<bool(const Json&)>& on_event = {}) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  std::thread job([request = std::move(request), base, waits, write_end = UniqueFd(ends[1])]() mutable {
    run_agent_chat(request, write_end.get(), base, waits);
    write_end.reset();
  });
  RunResult result;
  std::string stream;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool reading = true;
  while (reading) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{read_end.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n <= 0) {
      result.ended = n == 0;
      break;
    }
    stream.append(buffer, static_cast<size_t>(n));
    while (std::optional<Json> event = take_event(stream)) {
      result.events.push_back(json_compact(*event));
      if (on_event && !on_event(*event)) {
        reading = false;
        break;
      }
    }
  }
  read_end.reset();
  if (reading && !result.ended) {
    // The run hangs: the test fails here rather than waiting for it.
    ADD_FAILURE() << "the run did not end within 30 s";
    job.detach();
  } else {
    job.join();
  }
  return result;
}

std::string data_line(std::string_view type, Json properties) {
  return "data: " + json_compact(Json{{"type", std::string(type)}, {"properties", std::move(properties)}});
}
std::string assistant(std::string_view id) {
  return data_line("message.updated", {{"sessionID", "ses_fake"}, {"info", {{"role", "assistant"}, {"id", id}}}});
}
std::string delta(std::string_view text) {
  return data_line("message.part.delta", {{"sessionID", "ses_fake"}, {"messageID", "msg_a"}, {"partID", "p1"},
                                          {"field", "text"}, {"delta", text}});
}

const std::string SESSION = R"({"id":"ses_fake","type":"session"})";
const std::string NO_SESSION = R"({"message":"could not start a session","type":"error"})";
std::string idle(std::string_view slug) {
  return json_compact({{"type", "idle"}, {"project", slug}, {"preview", "/preview/" + std::string(slug) + "/"}});
}
std::string text_event(std::string_view text) { return json_compact({{"type", "text"}, {"delta", text}}); }

fs::path project_dir(std::string_view slug) { return testing::shared_data_dir() / "projects" / std::string(slug); }

std::string commit_subjects(const fs::path& dir) {
  Result<Output> log = run_git(dir, {"log", "--format=%s"});
  return log.ok() ? log.value().out : "";
}

void script(const PythonFake& engine, const Json& script) {
  ASSERT_TRUE(curl_json({"-X", "POST", engine.base() + "/_script", "-d", json_compact(script)}).has_value());
}
std::vector<std::string> request_paths(const PythonFake& engine) {
  std::vector<std::string> paths;
  for (const Json& r : curl_json({engine.base() + "/_requests"}).value_or(Json::array()))
    paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>().substr(0, r["path"].get<std::string>().find('?')));
  std::sort(paths.begin(), paths.end());
  return paths;
}

class EngineFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::shared_data_dir();
    ::setenv("LOOMWISE_GIT_EMAIL", "maker@loomwise.test", 1);
  }
};

TEST_F(EngineFaults, AnEngineKilledMidStreamEndsTheRunWithItsEndStepsAndTheNextRunIsToldSo) {
  auto engine = std::make_unique<PythonFake>("scripted_engine.py");
  const fs::path dir = project_dir("killed-mid-run");
  write_text(dir / "index.html", "<h1>before</h1>");
  git_snapshot(dir, "earlier version");
  script(*engine, {{"hold", true}, {"lines", {assistant("msg_a"), delta("Half a page")}}});
  const Baseline before;

  RunResult run = run_chat({"finish the page", std::nullopt, "killed mid run"}, engine->base(), WAITS,
                           [&](const Json& event) {
                             if (event["type"] == "text") {
                               write_text(dir / "index.html", "<h1>half done</h1>");  // the engine's work so far
                               engine->kill();
                             }
                             return true;
                           });
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.events, (std::vector<std::string>{SESSION, text_event("Half a page"), idle("killed-mid-run")}));
  EXPECT_EQ(read_file(dir / "index.html"), "<h1>half done</h1>");
  EXPECT_EQ(commit_subjects(dir), "finish the page\nearlier version\n");
  Result<Output> status = run_git(dir, {"status", "--porcelain"});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().out, "");
  EXPECT_TRUE(settles_to(before.threads, before.fds)) << before.now();

  // The engine is gone: the next run says so at once and touches nothing.
  RunResult next = run_chat({"and again", std::nullopt, "killed mid run"}, engine->base());
  ASSERT_TRUE(next.ended);
  EXPECT_EQ(next.events, std::vector<std::string>{NO_SESSION});
  EXPECT_EQ(commit_subjects(dir), "finish the page\nearlier version\n");

  // An engine that is back serves the run after that.
  engine = std::make_unique<PythonFake>("scripted_engine.py");
  script(*engine, {{"lines", {assistant("msg_a"), delta("Done.")}}});
  RunResult back = run_chat({"finish it", std::nullopt, "killed mid run"}, engine->base());
  ASSERT_TRUE(back.ended);
  EXPECT_EQ(back.events, (std::vector<std::string>{SESSION, text_event("Done."), idle("killed-mid-run")}));
  engine.reset();
  EXPECT_TRUE(settles_to(before.threads, before.fds)) << before.now();
}

TEST_F(EngineFaults, MisbehavingAnswersEndTheRunClearly) {
  struct Case {
    const char* what;
    Json script;
    std::vector<std::string> middle;  // events between "session" and "idle"; unused without a session
    bool session = true;
  };
  const std::string cut_line =
      R"(data: {"type":"message.part.delta","properties":{"sessionID":"ses_fake","messageID":"msg_a","partID":"p1","field":"text","delta":"lo wor)";
  const std::vector<Case> cases = {
      {"session answered with an HTML page", {{"session", "<!doctype html><h1>Bad gateway</h1>"}, {"session_type", "text/html"}}, {}, false},
      {"session answered 500 with an error object",
       {{"session", R"({"name":"UnknownError","data":{"message":"boom"}})"}, {"session_status", 500}}, {}, false},
      {"session answered 404", {{"session", "Not Found"}, {"session_status", 404}, {"session_type", "text/plain"}}, {}, false},
      {"session answered with nothing", {{"session", ""}}, {}, false},
      {"events answered with an HTML page",
       {{"events_status", 200}, {"events_body", "<html>\n<body>\ndata: <b>not an event</b>\n</body></html>\n"}}, {}},
      {"events answered 502", {{"events_status", 502}, {"events_body", "Bad Gateway"}, {"events_type", "text/plain"}}, {}},
      {"events dropped in the middle of a line", {{"lines", {assistant("msg_a"), delta("Hel")}}, {"tail", cut_line}},
       {text_event("Hel")}},
  };
  PythonFake engine("scripted_engine.py");
  const Baseline before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string slug = project_slug(c.what);
    write_text(project_dir(slug) / "index.html", "<p>kept</p>");
    script(engine, c.script);
    RunResult run = run_chat({"change it", std::nullopt, c.what}, engine.base());
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(read_file(project_dir(slug) / "index.html"), "<p>kept</p>");
    if (!c.session) {
      EXPECT_EQ(run.events, std::vector<std::string>{NO_SESSION});
      EXPECT_EQ(request_paths(engine), std::vector<std::string>{"POST /session"});  // no reader, no prompt
      EXPECT_FALSE(fs::exists(project_dir(slug) / ".git"));
      continue;
    }
    std::vector<std::string> expected{SESSION};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.push_back(idle(slug));
    EXPECT_EQ(run.events, expected);
    EXPECT_EQ(commit_subjects(project_dir(slug)), "change it\n");
  }
  EXPECT_TRUE(settles_to(before.threads, before.fds)) << before.now();
}

TEST_F(EngineFaults, AnEngineThatAcceptsButNeverAnswersHoldsNothingPastTheWaits) {
  testing::SilentListener silent;
  write_text(project_dir("silent-engine") / "index.html", "<p>kept</p>");
  const Baseline before;
  RunResult none = run_chat({"silent engine", std::nullopt, std::nullopt}, silent.base());
  ASSERT_TRUE(none.ended);
  EXPECT_EQ(none.events, std::vector<std::string>{NO_SESSION});

  // With a given session the reader gives up at its limit, and so does the prompt post:
  // the engine never took the request, and the run says so.
  RunResult given = run_chat({"silent engine", "ses_old", std::nullopt}, silent.base());
  ASSERT_TRUE(given.ended);
  ASSERT_EQ(given.events.size(), 2u);
  EXPECT_EQ(given.events[0], R"({"id":"ses_old","type":"session"})");
  EXPECT_TRUE(given.events[1].starts_with(R"({"message":"could not send the request to the engine: curl: (28) )"))
      << given.events[1];
  EXPECT_EQ(commit_subjects(project_dir("silent-engine")), "");
  // The prompt post's thread and curl are gone while the engine is still silent.
  EXPECT_TRUE(settles_to(before.threads, before.fds)) << before.now();
}

// The engine takes connections a moment before it serves them, and drops what it is
// sent then (at start-up and after every restart): a session request without an
// answer is sent again, until the session bound.
TEST_F(EngineFaults, ASessionRequestWithoutAnAnswerIsSentAgain) {
  PythonFake engine("scripted_engine.py");
  const EngineWaits waits{.session = 20s, .events = 5s, .session_attempt = 1s};
  script(engine, {{"silent_sessions", 2}, {"lines", {assistant("msg_a"), delta("Served.")}}});
  auto start = std::chrono::steady_clock::now();
  RunResult run = run_chat({"asked again", std::nullopt, std::nullopt}, engine.base(), waits);
  ASSERT_TRUE(run.ended);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(run.events, (std::vector<std::string>{SESSION, text_event("Served."), idle("asked-again")}));
  std::vector<std::string> asked = request_paths(engine);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "POST /session"), 3);

  // An engine that stays deaf: no session once the bound has passed.
  script(engine, {{"silent_sessions", 1000}});
  start = std::chrono::steady_clock::now();
  RunResult deaf = run_chat({"asked again", std::nullopt, std::nullopt}, engine.base(),
                            {.session = 3s, .events = 5s, .session_attempt = 1s});
  ASSERT_TRUE(deaf.ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(deaf.events, std::vector<std::string>{NO_SESSION});
  asked = request_paths(engine);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "POST /session"), 3);
}

// Engines that never serve: an executable that is missing, and one that exits at once.
// Runs then find no session or no events; an engine that has ended is noticed (one
// line on standard error) and reaped, so it is no zombie, while it stays stored until
// the next stop, as only a sign-in or sign-out starts the engine again.
TEST_F(EngineFaults, AnEngineThatNeverStartsGivesEachRunAClearError) {
  const fs::path data = testing::shared_data_dir();
  auto app = std::make_shared<testing::RecordingApp>(data);
  ASSERT_TRUE(APP_HANDLE.set(app));
  const fs::path quits = data / "bin" / "quits-at-once";
  write_text(quits, "#!/bin/sh\nexit 3\n");
  fs::permissions(quits, fs::perms::owner_all);
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::free_port());

  for (bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing executable" : "exits at once");
    ::setenv("OPENCODE_BIN", missing ? (data / "bin" / "no-such-engine").c_str() : quits.c_str(), 1);
    ::testing::internal::CaptureStderr();
    start_engine(*app, data / "engine-config", data / "engine-data", data);
    std::string start_errors = ::testing::internal::GetCapturedStderr();
    pid_t pid = -1;
    {
      std::lock_guard lock(app->engine().mutex);
      EXPECT_EQ(app->engine().child.has_value(), !missing);
      if (app->engine().child) pid = app->engine().child->pid();
    }
    EXPECT_EQ(start_errors.find("[loomwise] failed to start engine (") == 0, missing) << start_errors;
    if (!missing) {
      // Until it is noticed, the ended engine is a zombie.
      for (int i = 0; i < 500 && read_file("/proc/" + std::to_string(pid) + "/stat").value_or("").find(") Z ") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    }

    // A run with a given session, whose stream ends and whose prompt post fails at once,
    // and one without a session: each notices an engine that has ended.
    for (const std::optional<std::string>& session : {std::optional<std::string>("ses_old"), std::optional<std::string>()}) {
      ::testing::internal::CaptureStderr();
      RunResult run = run_chat({"no engine", session, std::nullopt}, nowhere);
      std::string run_errors = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(run.ended);
      if (session) {
        ASSERT_EQ(run.events.size(), 2u);
        EXPECT_EQ(run.events[0], R"({"id":"ses_old","type":"session"})");
        EXPECT_TRUE(run.events[1].starts_with(R"({"message":"could not send the request to the engine: curl: (7) )"))
            << run.events[1];
      } else {
        EXPECT_EQ(run.events, std::vector<std::string>{NO_SESSION});
      }
      EXPECT_EQ(run_errors, missing ? "" : "[loomwise] the engine is not running (it ended with status 3)\n");
    }
    if (!missing) {
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the ended engine is still a zombie";
      std::lock_guard lock(app->engine().mutex);
      EXPECT_TRUE(app->engine().child.has_value());
    }
    stop_engine(app->engine());
    std::lock_guard lock(app->engine().mutex);
    EXPECT_FALSE(app->engine().child.has_value());
  }
}

// The chat stream served by a control server of this test, with the run pointed at
// the fake engine.
std::string CHAT_ENGINE;

void chat_route(const HttpRequest& request, HttpResponse& response, const fs::path& published) {
  if (request.target != "/api/chat") return route_request(request, response, published);
  ChatRequest chat = chat_request_from_body(read_json_body(request));
  event_stream_response(response, false, [chat = std::move(chat)](UniqueFd write_end) {
    run_agent_chat(chat, write_end.get(), CHAT_ENGINE, WAITS);
  });
}

std::string chat_post(std::string_view project) {
  const std::string body = json_compact({{"text", "walk away"}, {"project", project}});
  return "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A client that leaves the chat stream, before its first event or during the run, stops
// nothing: the engine's session is left to finish (no abort is asked), the run makes
// its snapshot, and the next run through the same server works.
TEST_F(EngineFaults, AClientThatLeavesTheChatStreamStopsNothing) {
  PythonFake engine("scripted_engine.py");
  CHAT_ENGINE = engine.base();
  Result<int> port = start_listening(testing::shared_data_dir() / "published", 0, chat_route);
  ASSERT_TRUE(port.ok()) << port.error();
  const Baseline before;

  for (bool before_first_event : {true, false}) {
    SCOPED_TRACE(before_first_event ? "before the first event" : "during the run");
    const std::string project = before_first_event ? "left early" : "left midway";
    const fs::path dir = project_dir(project_slug(project));
    write_text(dir / "index.html", "<p>draft</p>");
    // The stream stays open until the reader's limit: the client leaves while it lasts.
    script(engine, {{"hold", true}, {"lines", {assistant("msg_a"), delta("still working")}}});
    {
      testing::WireClient client(*port);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send(chat_post(project)));
      if (!before_first_event) {
        std::optional<testing::WireResponse> head = client.read_head();
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->status, 200);
        std::optional<std::string> first = client.read_chunk();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(*first, "data: " + SESSION + "\n\n");
      }
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (commit_subjects(dir).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(commit_subjects(dir), "walk away\n");
    EXPECT_EQ(request_paths(engine),
              (std::vector<std::string>{"GET /event", "POST /session", "POST /session/ses_fake/message"}));
  }

  // The next run, read to its end.
  script(engine, {{"lines", {assistant("msg_a"), delta("Back again."),
                             data_line("session.idle", {{"sessionID", "ses_fake"}})}}});
  testing::WireClient client(*port, 20s);
  ASSERT_TRUE(client.send(chat_post("stayed")));
  std::optional<testing::WireResponse> head = client.read_head();
  ASSERT_TRUE(head.has_value());
  std::string stream;
  while (std::optional<std::string> chunk = client.read_chunk()) stream += *chunk;
  std::vector<std::string> events;
  while (std::optional<Json> event = take_event(stream)) events.push_back(json_compact(*event));
  EXPECT_EQ(events, (std::vector<std::string>{SESSION, text_event("Back again."), idle("stayed")}));
  client.close();
  EXPECT_TRUE(settles_to(before.threads, before.fds)) << before.now();
}

}  // namespace
}  // namespace loomwise
