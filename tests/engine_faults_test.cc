// Agent runs when the engine misbehaves: killed in the middle of its event stream,
// answering HTML or an error status, dropping its stream, working past the run's time
// limit, accepting connections and never answering, ending or never starting at all;
// and a client that leaves the chat stream. Every run must end with a clear last
// event, keep the project's files and history, stop what it started on the engine,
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
#include <mutex>
#include <thread>

#include "base/curl.h"
#include "base/files.h"
#include "base/process.h"
#include "engine/lifecycle.h"
#include "making/agent_run.h"
#include "projects/names.h"
#include "projects/repository.h"
#include "server/control_server.h"
#include "server/responses.h"
#include "support/chat_stream.h"
#include "support/http_client.h"
#include "support/python_fake.h"
#include "support/recording_app.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::count_entries;
using testing::PythonFake;
using testing::write_text;

// Short waits, so that a silent engine costs a test seconds, not minutes.
constexpr EngineWaits WAITS{.session = 1s, .limit = 2s};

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
  result.ended = testing::read_pipe(read_end.get(), deadline, [&](std::string_view piece) {
    stream.append(piece);
    while (std::optional<Json> event = take_event(stream)) {
      result.events.push_back(json_compact(*event));
      if (on_event && !on_event(*event)) return reading = false;
    }
    return true;
  });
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
const std::string STOPPED = R"({"message":"the engine stopped before it finished","type":"error"})";
const std::string NO_SESSION = R"({"message":"could not start a session","type":"error"})";
const std::string NO_ANSWER = R"({"message":"could not start a session: the engine did not answer","type":"error"})";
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
  EXPECT_EQ(run.events, (std::vector<std::string>{SESSION, text_event("Half a page"), STOPPED}));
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
  script(*engine, {{"lines", {assistant("msg_a"), delta("Done."), data_line("session.idle", {{"sessionID", "ses_fake"}})}}});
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
    std::vector<std::string> middle;  // events between "session" and the error; unused without a session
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
    // The stream ended before the session went idle: the session is stopped on the
    // engine and what it wrote is kept.
    std::vector<std::string> expected{SESSION};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.push_back(STOPPED);
    EXPECT_EQ(run.events, expected);
    EXPECT_EQ(commit_subjects(project_dir(slug)), "change it\n");
    EXPECT_EQ(request_paths(engine), (std::vector<std::string>{"GET /event", "POST /session",
                                                               "POST /session/ses_fake/abort",
                                                               "POST /session/ses_fake/message"}));
  }
  EXPECT_TRUE(settles_to(before.threads, before.fds)) << before.now();
}

TEST_F(EngineFaults, AnEngineThatAcceptsButNeverAnswersHoldsNothingPastTheWaits) {
  testing::SilentListener silent;
  write_text(project_dir("silent-engine") / "index.html", "<p>kept</p>");
  const Baseline before;
  RunResult none = run_chat({"silent engine", std::nullopt, std::nullopt}, silent.base());
  ASSERT_TRUE(none.ended);
  EXPECT_EQ(none.events, std::vector<std::string>{NO_ANSWER});

  // A given session is looked up within the same bound.
  RunResult given = run_chat({"silent engine", "ses_old", std::nullopt}, silent.base());
  ASSERT_TRUE(given.ended);
  EXPECT_EQ(given.events,
            std::vector<std::string>{R"({"message":"could not continue the session: the engine did not answer","type":"error"})"});
  EXPECT_EQ(commit_subjects(project_dir("silent-engine")), "");
  // Every curl the runs started is gone while the engine is still silent.
  EXPECT_TRUE(settles_to(before.threads, before.fds)) << before.now();
}

// The engine takes connections a moment before it serves them, and drops what it is
// sent then (at start-up and after every restart): a session request without an
// answer is sent again, until the session bound.
TEST_F(EngineFaults, ASessionRequestWithoutAnAnswerIsSentAgain) {
  PythonFake engine("scripted_engine.py");
  const EngineWaits waits{.session = 20s, .limit = 5s, .session_attempt = 1s};
  script(engine, {{"silent_sessions", 2},
                  {"lines", {assistant("msg_a"), delta("Served."), data_line("session.idle", {{"sessionID", "ses_fake"}})}}});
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
                            {.session = 3s, .limit = 5s, .session_attempt = 1s});
  ASSERT_TRUE(deaf.ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(deaf.events, std::vector<std::string>{NO_ANSWER});
  asked = request_paths(engine);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "POST /session"), 3);
}

// A run that reaches its time limit before the session went idle stops the session on
// the engine, keeps what the engine wrote and says that the engine did not finish in
// time; it waits a moment for the engine to let go of the session, and no longer.
TEST_F(EngineFaults, TheTimeLimitStopsTheSessionAndEndsInAnError) {
  struct Case {
    const char* what;
    std::chrono::milliseconds limit;
    std::optional<Json> aborted_lines;  // none: the engine's idle events
    std::string message;
    bool says_how_long;  // the grace made the chat a second or more longer than its limit
  };
  const std::vector<Case> cases = {
      {"the engine lets go when asked", 2s, std::nullopt, "the engine did not finish within 2 seconds", false},
      {"the engine never reports it idle", 1500ms, Json::array(), "the engine did not finish within 1.5 seconds",
       true},
  };
  PythonFake engine("scripted_engine.py");
  const Baseline before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string slug = project_slug(c.what);
    write_text(project_dir(slug) / "index.html", "<p>half written</p>");
    Json fake = {{"hold", true}, {"lines", {assistant("msg_a"), delta("Working on it")}}};
    if (c.aborted_lines) fake["aborted_lines"] = *c.aborted_lines;
    script(engine, fake);
    const EngineWaits waits{.session = 1s, .limit = c.limit, .abort_grace = 2s};
    auto start = std::chrono::steady_clock::now();
    RunResult run = run_chat({"keep going", std::nullopt, c.what}, engine.base(), waits);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run.ended);
    ASSERT_EQ(run.events.size(), 3u);
    EXPECT_EQ(std::vector(run.events.begin(), run.events.begin() + 2),
              (std::vector<std::string>{SESSION, text_event("Working on it")}));
    // The run's own count of whole seconds is this one's, or one less.
    const std::string told = parse_json(run.events[2]).value_or(Json()).value("message", "");
    const long seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    auto how_long = [&](long n) {
      return c.message + (c.says_how_long ? " (the chat ended after " + std::to_string(n) + " seconds)" : "");
    };
    EXPECT_TRUE(told == how_long(seconds) || told == how_long(seconds - 1)) << told;
    EXPECT_EQ(request_paths(engine), (std::vector<std::string>{"GET /event", "POST /session",
                                                               "POST /session/ses_fake/abort",
                                                               "POST /session/ses_fake/message"}));
    EXPECT_EQ(commit_subjects(project_dir(slug)), "keep going\n");
    EXPECT_GE(took, c.limit);
    EXPECT_LT(took, c.limit + (c.aborted_lines ? 4s : 2s)) << "the grace is waited for only without the idle";
  }
  EXPECT_TRUE(settles_to(before.threads, before.fds)) << before.now();
}

// A chat that finds the program's engine ended starts it again, as a restart does,
// waits for it and goes on; when that start fails, the chat's error says so and why.
// An engine that is stopped is not started by a chat.
TEST_F(EngineFaults, AChatStartsAnEngineThatEndedAgain) {
  const fs::path data = testing::shared_data_dir();
  auto app = std::make_shared<testing::RecordingApp>(data);
  ASSERT_TRUE(APP_HANDLE.set(app));
  const fs::path quits = data / "bin" / "quits-at-once";
  write_text(quits, "#!/bin/sh\nexit 3\n");
  fs::permissions(quits, fs::perms::owner_all);
  const int port = testing::free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // An engine that serves, with the stream of a finished turn.
  const Json turn = {{"lines", {assistant("msg_a"), delta("Back."), data_line("session.idle", {{"sessionID", "ses_fake"}})}}};
  const fs::path serves = data / "bin" / "serves";
  write_text(serves, "#!/bin/sh\nexec python3 '" + std::string(LOOMWISE_SOURCE_DIR) + "/tests/fakes/scripted_engine.py' --port " +
                         std::to_string(port) + " --script '" + json_compact(turn) + "' >/dev/null\n");
  fs::permissions(serves, fs::perms::owner_all);
  auto use_engine = [](const fs::path& program) { ::setenv("OPENCODE_BIN", program.c_str(), 1); };
  auto stored_pid = [&] {
    MutexLock lock(engine_of(*app).mutex);
    return engine_of(*app).child ? engine_of(*app).child->pid() : -1;
  };

  struct Case {
    const char* what;
    fs::path first, again;  // the engine at start-up, and the one a chat starts
    std::vector<std::string> events;
    std::string errors;  // the start of what the run writes on standard error
  };
  const std::vector<Case> cases = {
      {"the start-up could not start it", data / "bin" / "missing", data / "bin" / "missing",
       {R"({"message":"the engine could not be started: No such file or directory","type":"error"})"},
       "[loomwise] failed to start engine ("},
      {"it ends again at once", quits, quits,
       {R"({"message":"the engine could not be started: it ended with status 3","type":"error"})"},
       "[loomwise] the engine is not running (it ended with status 3)\n"},
      {"it serves again", quits, serves, {SESSION, text_event("Back."), idle("serves-again")},
       "[loomwise] the engine is not running (it ended with status 3)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_engine(c.first);
    ::testing::internal::CaptureStderr();
    start_engine(*app, data / "engine-config", data / "engine-data", data);
    (void)::testing::internal::GetCapturedStderr();
    const pid_t first = stored_pid();
    if (first > 0) {  // until it is noticed, the ended engine is a zombie
      for (int i = 0; i < 500 && read_file("/proc/" + std::to_string(first) + "/stat").value_or("").find(") Z ") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    }

    use_engine(c.again);
    ::testing::internal::CaptureStderr();
    RunResult run = run_chat({"serves again", std::nullopt, std::nullopt}, base);
    std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.events, c.events);
    EXPECT_TRUE(errors.starts_with(c.errors)) << errors;
    if (first > 0) {
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first))) << "the ended engine is still a zombie";
    }
    stop_engine(engine_of(*app));
  }

  // After a stop (as a restart makes) nothing is started: the chat finds no engine.
  use_engine(serves);
  RunResult stopped = run_chat({"serves again", std::nullopt, std::nullopt}, base);
  EXPECT_EQ(stopped.events, std::vector<std::string>{NO_SESSION});
  EXPECT_EQ(stored_pid(), -1);

  // A window's close stops it until it is needed: the next chat starts it and is served.
  start_engine(*app, data / "engine-config", data / "engine-data", data);
  ASSERT_GT(stored_pid(), 0);
  stop_engine_until_needed(engine_of(*app));
  EXPECT_EQ(stored_pid(), -1);
  RunResult reopened = run_chat({"serves again", std::nullopt, std::nullopt}, base);
  EXPECT_EQ(reopened.events, (std::vector<std::string>{SESSION, text_event("Back."), idle("serves-again")}));
  EXPECT_GT(stored_pid(), 0);

  // The program's end stops it for good: neither a chat nor a restart starts one.
  stop_engine_for_good(engine_of(*app));
  RunResult ended = run_chat({"serves again", std::nullopt, std::nullopt}, base);
  EXPECT_EQ(ended.events, std::vector<std::string>{NO_SESSION});
  start_engine(*app, data / "engine-config", data / "engine-data", data);
  EXPECT_EQ(stored_pid(), -1);
  MutexLock lock(engine_of(*app).mutex);
  engine_of(*app).ending = false;  // the handle outlives this test
}

// The program's own engine that stops answering (stopped with SIGSTOP): a chat at work
// on it ends at its limit, finds the stop unanswered too and starts the engine again;
// a chat that finds it silent before its session does the same, once, and is served.
TEST_F(EngineFaults, AnEngineThatStopsAnsweringIsStartedAgainOnce) {
  const fs::path data = testing::shared_data_dir();
  auto app = std::make_shared<testing::RecordingApp>(data);
  ASSERT_TRUE(APP_HANDLE.set(app));
  const int port = testing::free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto engine_program = [&](const std::string& name, const Json& script) {
    const fs::path program = data / "bin" / name;
    write_text(program, "#!/bin/sh\nexec python3 '" + std::string(LOOMWISE_SOURCE_DIR) +
                            "/tests/fakes/scripted_engine.py' --port " + std::to_string(port) + " --script '" +
                            json_compact(script) + "' >/dev/null\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
  };
  const fs::path holds = engine_program("holds", {{"hold", true}, {"lines", {assistant("msg_a"), delta("Working")}}});
  const fs::path serves = engine_program(
      "serves-turn",
      {{"lines", {assistant("msg_a"), delta("Back."), data_line("session.idle", {{"sessionID", "ses_fake"}})}}});
  auto stored_pid = [&] {
    MutexLock lock(engine_of(*app).mutex);
    return engine_of(*app).child ? engine_of(*app).child->pid() : -1;
  };
  const std::string silent = "[loomwise] the engine does not answer: it is started again\n";

  // Stopped in the middle of a chat.
  ::setenv("OPENCODE_BIN", holds.c_str(), 1);
  start_engine(*app, data / "engine-config", data / "engine-data", data);
  const pid_t first = stored_pid();
  ::setenv("OPENCODE_BIN", serves.c_str(), 1);
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  RunResult stalled = run_chat({"keep going", std::nullopt, "stalled engine"}, base,
                               {.session = 10s, .limit = 2s, .call = 1s, .abort_grace = 1s}, [&](const Json& event) {
                                 if (event.value("delta", "") == "Working") ::kill(first, SIGSTOP);
                                 return true;
                               });
  const auto took = std::chrono::steady_clock::now() - start;
  std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stalled.ended);
  ASSERT_FALSE(stalled.events.empty());
  const std::string told = parse_json(stalled.events.back()).value_or(Json()).value("message", "");
  EXPECT_TRUE(told.starts_with("the engine did not finish within 2 seconds, and it did not answer: it was started "
                               "again (the chat ended after "))
      << told << "\n" << errors;
  EXPECT_LT(took, 5s);
  EXPECT_NE(errors.find(silent), std::string::npos) << errors;
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first))) << "the stopped engine still runs";

  // The next chat is served by the engine started in its place.
  RunResult next = run_chat({"serves again", std::nullopt, std::nullopt}, base);
  EXPECT_EQ(next.events, (std::vector<std::string>{SESSION, text_event("Back."), idle("serves-again")}));

  // Stopped between chats: the next one finds it silent, starts it again and goes on.
  const pid_t second = stored_pid();
  ASSERT_GT(second, 0);
  ::kill(second, SIGSTOP);
  ::testing::internal::CaptureStderr();
  RunResult found = run_chat({"serves again", std::nullopt, std::nullopt}, base);
  errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(found.events, (std::vector<std::string>{SESSION, text_event("Back."), idle("serves-again")}));
  EXPECT_EQ(errors.find(silent), errors.rfind(silent)) << "started again once: " << errors;
  EXPECT_NE(errors.find(silent), std::string::npos) << errors;
  EXPECT_NE(stored_pid(), second);
  stop_engine(engine_of(*app));
  ::unsetenv("OPENCODE_BIN");
}

// An engine that runs and never serves: a chat's wait for it runs out and says so. The
// answer of another program that holds the port is not the engine's, and that program
// is sent nothing.
std::mutex OTHER_MUTEX;
int OTHER_ASKED = 0;  // guarded by OTHER_MUTEX
void other_program(const HttpRequest&, HttpResponse& response, const fs::path&) {
  std::lock_guard lock(OTHER_MUTEX);
  ++OTHER_ASKED;
  text_response(response, 404, "not found");
}

TEST_F(EngineFaults, AChatCountsOnlyTheEngineOwnAnswer) {
  const fs::path data = testing::shared_data_dir();
  auto app = std::make_shared<testing::RecordingApp>(data);
  ASSERT_TRUE(APP_HANDLE.set(app));
  const fs::path never_serves = data / "bin" / "never-serves";
  write_text(never_serves, "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(never_serves, fs::perms::owner_all);
  ::setenv("OPENCODE_BIN", never_serves.c_str(), 1);
  Result<int> other = start_listening(data / "other-program", 0, other_program);
  ASSERT_TRUE(other.ok()) << other.error();

  struct Case {
    const char* what;
    int port;
    std::string failure;
  };
  const int nobody = testing::free_port();
  const std::vector<Case> cases = {
      {"nothing listens", nobody, "the engine did not start in time"},
      {"another program answers on the port", *other,
       "the engine did not start in time (port " + std::to_string(*other) + " is in use by another program)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_engine(*app, data / "engine-config", data / "engine-data", data);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine_for_chat(*app, "http://127.0.0.1:" + std::to_string(c.port), 3), c.failure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    stop_engine(engine_of(*app));
  }
  std::lock_guard lock(OTHER_MUTEX);
  EXPECT_EQ(OTHER_ASKED, 0);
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
// its snapshot when the session goes idle, and the next run through the same server
// works.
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
    // The session goes idle a moment later: the client leaves before.
    script(engine, {{"hold", true},
                    {"lines", {assistant("msg_a"), delta("still working")}},
                    {"later", {data_line("session.idle", {{"sessionID", "ses_fake"}})}}});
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
