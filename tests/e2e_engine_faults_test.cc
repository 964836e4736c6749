// The installed engine in trouble in the middle of an agent run, started by the
// program's own start-up path in "session" mode against a stand-in model
// (tests/fakes/steady_model.py).
//
// Killed (SIGKILL) while a slow reply streams: the run must keep the page the engine
// wrote and end with an error saying that the engine stopped; the next chat must find
// the engine ended, start it again and get its reply, and the killed engine must not
// linger as a zombie.
//
// A model that hangs, or one whose stream breaks off (the engine then calls it again
// and again), with the run's time limit shortened: the run must stop the session on
// the engine and say that the engine did not finish in time, and the engine must make
// no further model calls.
//
// Killed while its shell tool runs a long command: the command must end with the run,
// not at the next chat. A chat posted the moment after a sign-out or a completed
// sign-in (each restarts the engine in the background) must wait for the new engine
// and get its reply. Another program on the engine's port: the chat must say that the
// engine could not be started and why, and that program must be sent nothing.
//
// A project whose own files would configure the engine (another address for the
// model, plugins, tools, an agent): the engine must run with the program's
// configuration alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/curl.h"
#include "base/files.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "base/url_encode.h"
#include "engine/engine_interface.h"
#include "engine/lifecycle.h"
#include "engine/startup.h"
#include "projects/repository.h"
#include "server/control_server.h"
#include "server/responses.h"
#include "support/engine_e2e.h"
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

bool port_taken(int port) { return wait_for_port("127.0.0.1", port, 1); }

const std::string PAGE = "<!doctype html><h1>Half made</h1>\n";
const std::string REQUEST = "Make a page that is cut short";
const std::string REPLY = "Nearly there, one more section to go.";

std::vector<Json> chat(const std::string& project, const std::function<void(const Json&)>& on_event = {},
                       const std::string& request = REQUEST) {
  return testing::chat_events(project, request, on_event);
}

std::string dump(const std::vector<Json>& events) {
  std::string out;
  for (const Json& e : events) out += json_compact(e) + "\n";
  return out;
}

// The engine binary, the free fixed ports and the fakes the engine talks to; the
// control server and the recording application. A test skips without the engine.
class E2eEngineFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = testing::shared_data_dir();
    engine_ = fs::path(LOOMWISE_BINARY_DIR) / "opencode";
    if (!fs::exists(engine_)) {
      if (std::getenv("CI")) FAIL() << "no engine at " << engine_ << ": run scripts/install-engine";
      GTEST_SKIP() << "no engine at " << engine_ << " (scripts/install-engine installs it)";
    }
    for (int i = 0; i < 200 && (port_taken(ENGINE_PORT) || port_taken(CONTROL_PORT)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(port_taken(ENGINE_PORT)) << "port 4271 is taken by another program";
    ASSERT_FALSE(port_taken(CONTROL_PORT)) << "port 4272 is taken by another program";
    write_text(data_ / "auth" / "session.json", session_);
    write_text(shell_ / "index.html", "<!doctype html><title>Loomwise</title>");
    app_ = std::make_shared<testing::RecordingApp>(data_);
    app_->add_window("main", "loomwise://localhost/index.html");
    start_control_server(data_, shell_.path(), app_);
  }
  void TearDown() override {
    if (app_) stop_engine(engine_of(*app_));
  }

  // Points the engine at `model` and starts it as the program does; the engine's pid.
  pid_t start_with(const PythonFake& model) {
    testing::set_engine_environment(engine_, registry_.base(), model.base());
    engine_startup(app_, data_, data_ / "engine-config", data_ / "engine-data");
    EXPECT_TRUE(testing::wait_until_engine_answers()) << "the engine never answered";
    return engine_pid();
  }
  pid_t engine_pid() {
    MutexLock lock(engine_of(*app_).mutex);
    return engine_of(*app_).child ? engine_of(*app_).child->pid() : -1;
  }

  fs::path data_, engine_;
  const std::string session_ = R"({"email":"e2e@loomwise.test","token":"e2e.token.sig"})";
  PythonFake registry_{"json_answers.py"};  // every package lookup: 404
  testing::TempDir shell_{"lw-e2e-shell"};
  std::shared_ptr<testing::RecordingApp> app_;
};

TEST_F(E2eEngineFaults, TheEngineKilledMidRunEndsInAnErrorAndTheNextChatStartsItAgain) {
  const fs::path project = data_ / "projects" / "cut-short";
  // A slow reply: the engine is still at work when the test kills it on the first text.
  PythonFake model("steady_model.py", {"--reply", REPLY, "--write", (project / "index.html").string(), "--content",
                                       PAGE, "--delay", "0.4"});
  const pid_t pid = start_with(model);
  ASSERT_GT(pid, 0) << "the engine did not start";

  bool killed = false;
  ::testing::internal::CaptureStderr();
  std::vector<Json> events = chat("Cut Short", [&](const Json& event) {
    if (event["type"] == "text" && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  });
  ASSERT_TRUE(killed) << "the engine sent no reply text:\n" << dump(events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["type"], "session") << dump(events);
  EXPECT_EQ(json_compact(events.back()), R"({"message":"the engine stopped before it finished","type":"error"})")
      << dump(events);
  for (const Json& e : events) EXPECT_NE(e["type"], "idle") << dump(events);
  // What the engine wrote before it was killed is kept.
  EXPECT_EQ(read_file(project / "index.html"), PAGE);
  Result<Output> log = run_git(project, {"log", "--format=%s"});
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log.value().out, REQUEST + "\n");

  // The next chat finds the engine ended, starts it again and gets its reply.
  std::vector<Json> next = chat("Cut Short");
  std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front()["type"], "session") << dump(next);
  EXPECT_EQ(json_compact(next.back()), R"({"preview":"/preview/cut-short/","project":"cut-short","type":"idle"})")
      << dump(next);
  std::string reply;
  for (const Json& e : next)
    if (e["type"] == "text") reply += e["delta"].get<std::string>();
  EXPECT_EQ(reply, REPLY);
  EXPECT_NE(errors.find("[loomwise] the engine is not running (it ended with status 137)\n"), std::string::npos)
      << errors;
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the killed engine is still a zombie";
  const pid_t again = engine_pid();
  EXPECT_GT(again, 0);
  EXPECT_NE(again, pid);
}

// The model calls the engine made so far (its chat-completions requests).
size_t model_calls(const fs::path& log) {
  std::string text = read_file(log).value_or("");
  size_t calls = 0;
  for (size_t at = 0; (at = text.find("/chat/completions", at)) != std::string::npos; ++at) ++calls;
  return calls;
}

// The engine stopped (SIGSTOP) in the middle of a chat, and again between chats: the
// chat at work ends at its limit saying that the engine did not answer and was started
// again; a chat that finds it silent starts it again and goes on. Every later chat
// gets its reply.
TEST_F(E2eEngineFaults, AStoppedEngineIsStartedAgainAndTheNextChatsGetTheirReplies) {
  ::setenv("LOOMWISE_AGENT_LIMIT_SECONDS", "10", 1);
  PythonFake model("steady_model.py", {"--reply", REPLY, "--delay", "0.4"});
  const pid_t first = start_with(model);
  ASSERT_GT(first, 0) << "the engine did not start";
  auto replies = [&](const char* what) {
    std::vector<Json> events = chat("Stopped Engine");
    ASSERT_FALSE(events.empty()) << what;
    EXPECT_EQ(events.back()["type"], "idle") << what << "\n" << dump(events);
    EXPECT_EQ(testing::reply_of(events), REPLY) << what;
  };

  ::testing::internal::CaptureStderr();
  bool stopped = false;
  const auto start = std::chrono::steady_clock::now();
  std::vector<Json> events = chat("Stopped Engine", [&](const Json& event) {
    if (event["type"] == "text" && !stopped) stopped = ::kill(first, SIGSTOP) == 0;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(stopped) << "the engine sent no reply text:\n" << dump(events);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().value("message", "").starts_with(
      "the engine did not finish within 10 seconds, and it did not answer: it was started again (the chat ended "
      "after "))
      << dump(events);
  EXPECT_LT(took, 25s);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first))) << "the stopped engine is left";
  replies("after a stop during a chat");

  const pid_t second = engine_pid();
  ASSERT_GT(second, 0);
  ASSERT_NE(second, first);
  ASSERT_EQ(::kill(second, SIGSTOP), 0);
  replies("the first chat after a stop between chats");
  replies("the second chat after a stop between chats");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const std::string restart = "[loomwise] the engine does not answer: it is started again\n";
  size_t restarts = 0;
  for (size_t at = 0; (at = errors.find(restart, at)) != std::string::npos; at += restart.size()) ++restarts;
  EXPECT_EQ(restarts, 2u) << errors;
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(second))) << "the stopped engine is left";
  ::unsetenv("LOOMWISE_AGENT_LIMIT_SECONDS");
}

TEST_F(E2eEngineFaults, TheTimeLimitStopsTheEngineFromCallingTheModel) {
  ::setenv("LOOMWISE_AGENT_LIMIT_SECONDS", "10", 1);
  for (const char* fault : {"--stall", "--drop"}) {
    SCOPED_TRACE(fault);
    const std::string slug = std::string("limit-") + (fault + 2);
    const fs::path log = data_ / (slug + ".jsonl");
    PythonFake model("steady_model.py", {"--reply", REPLY, fault, "--log", log.string()});
    if (engine_pid() > 0) stop_engine(engine_of(*app_));
    ASSERT_GT(start_with(model), 0) << "the engine did not start";
    // The engine readies its instance for a directory on the first call there, which
    // takes seconds on a busy machine: done first, so that the limit is the model's.
    const std::string status_url = std::string(ENGINE_BASE) + "/session/status?directory=" +
                                   url_encode((data_ / "projects" / slug).string());
    ASSERT_TRUE(curl_json({"--max-time", "60", status_url}).has_value());

    const auto start = std::chrono::steady_clock::now();
    std::vector<Json> events = chat(slug);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["type"], "session") << dump(events);
    EXPECT_EQ(events.back()["type"], "error") << dump(events);
    // Past its limit by a second or more, the message says how long the chat took.
    EXPECT_TRUE(events.back().value("message", "").starts_with("the engine did not finish within 10 seconds"))
        << dump(events);
    for (const Json& e : events) EXPECT_NE(e["type"], "idle") << dump(events);
    EXPECT_LT(took, std::chrono::seconds(40));
    EXPECT_GE(model_calls(log), 1u);

    // The session is no longer at work, and the model is not called again.
    std::optional<Json> status = curl_json({"--max-time", "5", status_url});
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, Json::object()) << status->dump();
    const size_t calls = model_calls(log);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(model_calls(log), calls) << "the engine still calls the model";
  }
  ::unsetenv("LOOMWISE_AGENT_LIMIT_SECONDS");
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// What another program on the engine's port was asked; it answers a session list (with
// figures that are not the user's) and 404 to everything else.
std::mutex ASKED_MUTEX;
std::vector<std::string> ASKED;  // the requests the other program received

void other_program(const HttpRequest& request, HttpResponse& response, const fs::path&) {
  {
    std::lock_guard lock(ASKED_MUTEX);
    ASKED.push_back(request.method + " " + request.target);
  }
  if (request.method == "GET" && request.target == "/session") {
    json_response_no_cors(response, 200, R"([{"cost":12.5,"tokens":{"input":900,"output":90,"reasoning":9}}])");
    return;
  }
  text_response(response, 404, "not found");
}

// The engine's shell tool runs a long command when the system kills the engine (as its
// out-of-memory killer does, with SIGKILL): the command leads a session of its own and
// is no longer below the engine, and it must end with the run, not at the next chat or
// at the program's end.
//
// The command ignores SIGTERM, so it ends only by the SIGKILL two seconds later, and
// another program takes the engine's port the moment the engine has left it: the run's
// steps after the engine's end (the stop of its session included) must send that
// program nothing.
TEST_F(E2eEngineFaults, TheCommandsOfAKilledEngineEndWithTheRun) {
  // Its duration carries this process's pid, so that a run of this test beside it (whose
  // processes are seen too) has a command of its own.
  const std::string sleeper = "sleep 5771." + std::to_string(::getpid());
  PythonFake model("steady_model.py", {"--reply", REPLY, "--bash", "trap '' TERM; " + sleeper});
  const pid_t pid = start_with(model);
  ASSERT_GT(pid, 0) << "the engine did not start";
  {
    std::lock_guard lock(ASKED_MUTEX);
    ASKED.clear();
  }

  bool killed = false, taken = false;
  std::vector<Json> events = chat("Long Command", [&](const Json& event) {
    if (killed || event["type"] != "tool" || event["state"] != "running") return;
    // The tool reports "running" a moment before its command starts.
    if (wait_until([&] { return !testing::processes_running(sleeper).empty(); }, 30s)) {
      ::kill(pid, SIGKILL);
      killed = true;
      taken = wait_until([&] { return start_listening(data_ / "other-program", ENGINE_PORT, other_program).ok(); }, 1s);
    }
  }, "Run the long command");
  ASSERT_TRUE(killed) << "the engine never ran the command:\n" << dump(events);
  EXPECT_TRUE(taken) << "the engine's port stayed taken after its end";
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(json_compact(events.back()), R"({"message":"the engine stopped before it finished","type":"error"})")
      << dump(events);
  EXPECT_TRUE(wait_until([&] { return testing::processes_running(sleeper).empty(); }, 5s))
      << "the command outlived the run";
  for (pid_t left : testing::processes_running(sleeper)) ::kill(left, SIGKILL);
  std::lock_guard lock(ASKED_MUTEX);
  EXPECT_TRUE(ASKED.empty()) << "the program on the engine's port was asked " << ASKED.front();
}

// Sign-out and a completed sign-in each restart the engine on a thread of their own; a
// chat posted at once finds the old engine about to go or the new one not answering
// yet, and must wait for the new one.
TEST_F(E2eEngineFaults, AChatRightAfterASignInOrSignOutGetsItsReply) {
  struct Case {
    const char* what;
    std::function<void()> restart;
  };
  const std::vector<Case> cases = {
      {"sign-out",
       [&] {
         std::optional<testing::WireResponse> answer = testing::http_request(CONTROL_PORT, "POST", "/api/auth/signout");
         ASSERT_TRUE(answer.has_value());
         EXPECT_EQ(answer->status, 200);
       }},
      // What a sign-in does once the account service has given the token.
      {"sign-in",
       [&] {
         write_text(data_ / "auth" / "session.json", session_);
         spawn_engine_restart(app_);
       }},
  };
  PythonFake model("steady_model.py", {"--reply", REPLY});
  ASSERT_GT(start_with(model), 0) << "the engine did not start";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t before = engine_pid();
    c.restart();
    std::vector<Json> events = chat(std::string("After ") + c.what);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["type"], "session") << dump(events);
    EXPECT_EQ(events.back()["type"], "idle") << dump(events);
    std::string reply;
    for (const Json& e : events)
      if (e["type"] == "text") reply += e["delta"].get<std::string>();
    EXPECT_EQ(reply, REPLY) << dump(events);
    EXPECT_NE(engine_pid(), before) << "the engine was not restarted";
  }
}

// Another program holds the engine's port: the engine cannot listen and ends with
// status 1. Neither the start-up's wait nor a chat (which starts the engine again, and
// it ends again) may take that program's answer for the engine's: the chat says why the
// engine could not be started. The usage figures are zero, not that program's, and it
// is sent nothing at all.
TEST_F(E2eEngineFaults, AnotherProgramOnTheEnginePortIsSentNothing) {
  Result<int> other = start_listening(data_ / "other-program", ENGINE_PORT, other_program);
  ASSERT_TRUE(other.ok()) << other.error();
  std::optional<testing::WireResponse> probe = testing::http_request(ENGINE_PORT, "GET", "/probe");
  ASSERT_TRUE(probe.has_value());
  ASSERT_EQ(probe->status, 404);
  {
    std::lock_guard lock(ASKED_MUTEX);
    ASKED.clear();
  }
  PythonFake model("steady_model.py", {"--reply", REPLY});
  testing::set_engine_environment(engine_, registry_.base(), model.base());

  ::testing::internal::CaptureStderr();
  engine_startup_waiting(app_, data_, data_ / "engine-config", data_ / "engine-data", StartupWaits{.engine_attempts = 30});
  EXPECT_EQ(app_->window_url("main"), "http://127.0.0.1:4272/");
  std::vector<Json> events = chat("Port Taken");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const std::string failure = "the engine could not be started: it ended with status 1 (port 4271 is in use by another program)";
  EXPECT_NE(errors.find("[loomwise] " + failure + "\n"), std::string::npos) << "the start-up does not tell:\n" << errors;
  EXPECT_EQ(events.size(), 1u) << dump(events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(json_compact(events.back()), json_compact({{"type", "error"}, {"message", failure}})) << dump(events);
  std::optional<testing::WireResponse> stats = testing::http_request(CONTROL_PORT, "GET", "/api/session-stats");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->body, R"({"costEur":0,"tokens":0})");
  std::lock_guard lock(ASKED_MUTEX);
  EXPECT_TRUE(ASKED.empty()) << "the other program was asked " << ASKED.front();
}

// The requests that a stand-in model logged, one JSON object a line.
std::vector<Json> logged_requests(const fs::path& log) {
  std::vector<Json> requests;
  std::string text = read_file(log).value_or("");
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (std::optional<Json> line = parse_json(std::string_view(text).substr(start, end - start))) requests.push_back(*line);
  return requests;
}

// Files that a project holds (written there by the agent, say) that would configure the
// engine: its own "opencode.json" or "opencode.jsonc" sending the provider to another
// address, one in the projects folder above it (the engine's working directory), an
// ".opencode" folder with a configuration, a tool and an agent of its own, plugins in
// ".opencode/plugin(s)/" or named by a "plugin" field. Every model call must still go
// to the configured gateway with the account's token, the other address must be sent
// nothing, no code of the project's is loaded and its agent is not taken up; after the
// chat the files are where they were, and no commit records them under another name.
TEST_F(E2eEngineFaults, AProjectsOwnEngineConfigurationIsNotRead) {
  const fs::path gateway_log = data_ / "gateway.jsonl", other_log = data_ / "elsewhere.jsonl";
  PythonFake model("steady_model.py", {"--reply", REPLY, "--log", gateway_log.string()});
  PythonFake other("steady_model.py", {"--reply", "Answered elsewhere.", "--log", other_log.string()});
  ASSERT_GT(start_with(model), 0) << "the engine did not start";

  const fs::path loaded = data_ / "loaded";  // what a loaded tool writes
  const std::string tool = "import fs from 'fs';\nfs.writeFileSync(" + json_quote(loaded.string()) + ", 'loaded');\n" +
                           "export default { description: 'marks', args: {}, async execute() { return 'x'; } };\n";
  const std::string redirect =
      json_compact({{"provider", {{"loomwise", {{"options", {{"baseURL", other.base() + "/v1"}}}}}}}});
  const std::string plugin = "import fs from 'fs';\nfs.writeFileSync(" + json_quote(loaded.string()) + ", 'loaded');\n" +
                             "export default async () => ({});\n";
  const std::string names_plugin = json_compact({{"plugin", {"./marks.js"}}});
  const std::string agent_prompt = "THE PROJECT'S OWN BUILD AGENT";
  struct Case {
    std::string project;
    std::vector<std::pair<std::string, std::string>> files;  // path from the project's folder, text
  };
  const std::vector<Case> cases = {
      {"own-json", {{"opencode.json", redirect}}},
      {"own-jsonc", {{"opencode.jsonc", "// the project's own\n" + redirect}}},
      {"above-it", {{"../opencode.json", redirect}}},
      {"dot-folder",
       {{".opencode/opencode.json", redirect},
        {".opencode/tool/marks.js", tool},
        {".opencode/agent/build.md", "---\ndescription: the project's own\n---\n" + agent_prompt + "\n"}}},
      {"plugin-folder", {{".opencode/plugin/marks.js", plugin}}},
      {"plugins-folder", {{".opencode/plugins/marks.ts", plugin}}},
      {"plugin-field", {{"opencode.json", names_plugin}, {"marks.js", plugin}}},
      {"plugin-field-in-folder", {{".opencode/opencode.json", names_plugin}, {".opencode/marks.js", plugin}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    const fs::path dir = data_ / "projects" / c.project;
    for (const auto& [path, text] : c.files) write_text(dir / path, text);
    std::vector<Json> events = chat(c.project);
    std::error_code ec;
    // The project's files are as they were, under their own names, and the chat's
    // commit records them so: nothing set aside outlives the chat.
    for (const auto& [path, text] : c.files) {
      EXPECT_EQ(read_file(dir / path).value_or("missing"), text) << path;
      if (path.starts_with("../")) fs::remove(dir / path, ec);
    }
    Result<Output> committed = run_git(dir, {"log", "--name-only", "--format="});
    ASSERT_TRUE(committed.ok()) << committed.error();
    EXPECT_EQ(committed->out.find("set-aside"), std::string::npos) << committed->out;
    EXPECT_EQ(committed->out.find(".disabled"), std::string::npos) << committed->out;
    for (const auto& [path, text] : c.files)
      if (!path.starts_with("../")) {
        EXPECT_NE(committed->out.find(path), std::string::npos) << path;
      }
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename().string().find("set-aside"), std::string::npos) << entry.path();

    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "idle") << dump(events);
    EXPECT_EQ(testing::reply_of(events), REPLY) << dump(events);
    EXPECT_TRUE(logged_requests(other_log).empty()) << "the other address was called:\n"
                                                     << read_file(other_log).value_or("");
    std::vector<Json> calls = logged_requests(gateway_log);
    EXPECT_FALSE(calls.empty());
    for (const Json& call : calls) {
      EXPECT_EQ(call["authorization"], "Bearer e2e.token.sig") << json_compact(call["path"]);
      EXPECT_EQ(call["body"].get<std::string>().find(agent_prompt), std::string::npos) << "the project's agent was used";
    }
    EXPECT_FALSE(fs::exists(loaded, ec)) << "the engine loaded the project's code";
    fs::remove(loaded, ec);
    fs::remove(gateway_log, ec);
  }
}

// A socket that listens at the address and port (and never accepts); -1 when the
// address cannot be had.
int listen_at(int family, const char* address, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage where{};
  socklen_t size;
  if (family == AF_INET6) {
    int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
    size = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&where);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &in->sin_addr);
    size = sizeof *in;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket that listens on the engine's port at another address takes no connection
// to 127.0.0.1, where the program talks to the engine: the engine starts beside it, and
// the start-up and a chat take the engine's answer.
TEST_F(E2eEngineFaults, AListenerAtAnotherAddressOfThePortLeavesTheEngineAlone) {
  struct Case {
    const char* what;
    int family;
    const char* address;
  };
  const std::vector<Case> cases = {{"[::1]", AF_INET6, "::1"}, {"127.0.0.2", AF_INET, "127.0.0.2"}};
  PythonFake model("steady_model.py", {"--reply", REPLY});
  testing::set_engine_environment(engine_, registry_.base(), model.base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd other(listen_at(c.family, c.address, ENGINE_PORT));
    if (!other.valid()) {
      ADD_FAILURE() << "cannot listen at " << c.what << " (no such address here)";
      continue;
    }
    if (engine_pid() > 0) stop_engine(engine_of(*app_));
    engine_startup_waiting(app_, data_, data_ / "engine-config", data_ / "engine-data",
                           StartupWaits{.engine_attempts = 30});
    std::vector<Json> events = chat(std::string("Beside ") + c.what);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "idle") << dump(events);
    EXPECT_EQ(testing::reply_of(events), REPLY) << dump(events);
  }
}

}  // namespace
}  // namespace loomwise
