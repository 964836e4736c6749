// Agent runs with the engine users get: the installed engine binary, started by the
// program's own start-up path with its configuration in "session" mode, the stored
// session's gateway pointing at a stand-in model (tests/fakes/steady_model.py) that
// thinks aloud ("reasoning_content") before it replies; the chats go through the real
// control server on its own port.
//
// The first chat is posted the instant the engine's port takes a connection, before
// the engine serves (a moment in which it drops what it is sent). The model's first
// turn is one "write" of the page, then the reasoning and a fixed reply, so the stream
// must show the session, the tool step, the reasoning only as reasoning, the reply's
// text (nothing of the user's own prompt) and "idle" with the preview address, and the
// project must have a commit with the page. The second chat names only the session and
// is a request of a megabyte, which must reach the model whole; the third names the
// session and another project. Both must be followed in the session's own project, and
// each turn's page is saved there. Everything stays on 127.0.0.1: the engine's registry
// lookups go to a local server that knows no package.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "base/curl.h"
#include "base/files.h"
#include "base/json.h"
#include "engine/engine_interface.h"
#include "engine/lifecycle.h"
#include "engine/startup.h"
#include "making/engine_prompt.h"
#include "projects/repository.h"
#include "server/control_server.h"
#include "support/chat_stream.h"
#include "support/engine_e2e.h"
#include "support/python_fake.h"
#include "support/recording_app.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::PythonFake;
using testing::write_text;

// True while something accepts connections on 127.0.0.1:`port`.
bool port_taken(int port) { return wait_for_port("127.0.0.1", port, 1); }

using Clock = std::chrono::steady_clock;

const std::string REPLY = "Your welcome page is ready: one heading, calm colours.";
const std::string REASONING = "A welcome page wants one clear heading; calm colours suit it.";
// The model writes the number of its write into the page, so that every turn changes it.
const std::string PAGE = "<!doctype html><h1>Welcome</h1><!-- {turn} -->\n";
std::string page(int turn) { return "<!doctype html><h1>Welcome</h1><!-- " + std::to_string(turn) + " -->\n"; }
const std::string REQUEST = "Make a small welcome page";

struct Chat {
  std::vector<Json> events;
  std::optional<Clock::time_point> session_at;  // when the "session" event arrived
  std::string stream;                            // the whole stream, for messages
};

// Posts one chat request to the control server and reads its event stream to the end.
Chat chat(const Json& request) {
  Chat chat;
  testing::ChatStream read = testing::post_chat(request, std::chrono::seconds(180), [&](const Json& event) {
    if (event.contains("type") && event["type"] == "session" && !chat.session_at) chat.session_at = Clock::now();
  });
  chat.events = std::move(read.events);
  chat.stream = std::move(read.stream);
  if (!read.head) return chat;
  EXPECT_EQ(read.head->status, 200);
  EXPECT_EQ(read.head->header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(read.head->header("Cache-Control"), "no-cache");
  EXPECT_FALSE(read.head->has_header("Access-Control-Allow-Origin"));
  return chat;
}

// The pieces of the events of one type, joined.
std::string joined(const Chat& chat, std::string_view type) {
  std::string text;
  for (const Json& e : chat.events)
    if (e["type"] == type) text += e["delta"].get<std::string>();
  return text;
}

// The chat-completions requests the engine made of the model (those that offer tools:
// the agent's own turns, not its title requests).
std::vector<Json> model_turns(const std::filesystem::path& log) {
  std::vector<Json> turns;
  std::ifstream requests(log);
  for (std::string line; std::getline(requests, line);) {
    std::optional<Json> record = parse_json(line);
    if (!record) continue;
    std::optional<Json> sent = parse_json((*record)["body"].get<std::string>());
    if (sent && sent->contains("tools")) turns.push_back(*sent);
  }
  return turns;
}

TEST(E2eAgentRun, TheRealEngineBuildsThePageAndTheStreamTellsIt) {
  const fs::path data = testing::shared_data_dir();
  const fs::path engine = fs::path(LOOMWISE_BINARY_DIR) / "opencode";
  if (!fs::exists(engine)) {
    if (std::getenv("CI")) FAIL() << "no engine at " << engine << ": run scripts/install-engine";
    GTEST_SKIP() << "no engine at " << engine << " (scripts/install-engine installs it)";
  }
  // The fixed ports must be ours: another program on them would answer in our place.
  for (int i = 0; i < 200 && (port_taken(ENGINE_PORT) || port_taken(CONTROL_PORT)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(port_taken(ENGINE_PORT)) << "port 4271 is taken by another program";
  ASSERT_FALSE(port_taken(CONTROL_PORT)) << "port 4272 is taken by another program";

  const fs::path project = data / "projects" / "welcome-page";
  const fs::path model_log = data / "model-requests.jsonl";
  PythonFake model("steady_model.py", {"--reply", REPLY, "--reasoning", REASONING, "--write",
                                       (project / "index.html").string(), "--content", PAGE, "--log",
                                       model_log.string()});
  PythonFake registry("json_answers.py");  // every package lookup: 404

  testing::set_engine_environment(engine, registry.base(), model.base());
  write_text(data / "auth" / "session.json", R"({"email":"e2e@loomwise.test","token":"e2e.token.sig"})");

  testing::TempDir shell("lw-e2e-shell");
  write_text(shell / "index.html", "<!doctype html><title>Loomwise</title>");
  auto app = std::make_shared<testing::RecordingApp>(data);
  app->add_window("main", "loomwise://localhost/index.html");
  start_control_server(data, shell.path(), app);
  struct StopEngine {
    testing::RecordingApp& app;
    ~StopEngine() { stop_engine(engine_of(app)); }
  } stop{*app};

  // The start-up on a thread of its own, as the program runs it; the first chat goes
  // the instant the engine's port takes a connection.
  std::optional<Clock::time_point> navigated_at;
  std::thread startup([&] {
    engine_startup(app, data, data / "engine-config", data / "engine-data");
    if (app->window_url("main") == "http://127.0.0.1:4272/") navigated_at = Clock::now();
  });
  struct Join {
    std::thread& thread;
    ~Join() { if (thread.joinable()) thread.join(); }
  } join{startup};
  const Clock::time_point waited_from = Clock::now();
  while (!port_taken(ENGINE_PORT) && Clock::now() - waited_from < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(port_taken(ENGINE_PORT)) << "the engine never took a connection";

  Chat first = chat({{"text", REQUEST}, {"project", "Welcome Page"}});
  startup.join();
  ASSERT_TRUE(navigated_at.has_value()) << "the window did not go to the UI";
  {
    MutexLock lock(engine_of(*app).mutex);
    ASSERT_TRUE(engine_of(*app).child.has_value()) << "the engine did not start";
  }
  ASSERT_FALSE(first.events.empty()) << "no events";
  EXPECT_EQ(first.events.front()["type"], "session") << first.stream;
  EXPECT_TRUE(first.events.front().value("id", "").starts_with("ses")) << first.stream;
  // The session came soon after the engine began to serve (the start-up saw it answer).
  ASSERT_TRUE(first.session_at.has_value());
  EXPECT_LT(*first.session_at - *navigated_at, std::chrono::seconds(10)) << first.stream;
  EXPECT_EQ(json_compact(first.events.back()),
            R"({"preview":"/preview/welcome-page/","project":"welcome-page","type":"idle"})")
      << first.stream;
  bool wrote_page = false;
  for (const Json& e : first.events) {
    EXPECT_NE(e["type"], "error") << first.stream;
    if (e["type"] == "tool" && e["name"] == "Creating index.html" && e["state"] == "completed") wrote_page = true;
  }
  EXPECT_TRUE(wrote_page) << first.stream;
  // The reasoning reaches the UI only as reasoning, the reply only as text.
  EXPECT_EQ(joined(first, "text"), REPLY) << first.stream;
  EXPECT_EQ(joined(first, "reasoning"), REASONING) << first.stream;

  // The project has the engine's page, saved with the request as its message.
  EXPECT_EQ(read_file(project / "index.html"), page(1));
  Result<Output> log = run_git(project, {"log", "--format=%s"});
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log.value().out, REQUEST + "\n");

  // The engine asked the stand-in model with the scaffold prompt for the new project.
  bool scaffolded = false;
  for (const Json& sent : model_turns(model_log)) {
    EXPECT_EQ(sent["model"], "glm-5.2");
    if (sent.dump().find(json_compact(std::string(SCAFFOLD_PROMPT) + REQUEST)) != std::string::npos) scaffolded = true;
  }
  EXPECT_TRUE(scaffolded);

  // A request of a megabyte, naming only the session, reaches the model whole; this
  // turn, too, keeps reasoning and reply apart, and it is the session's project that is
  // followed and saved.
  std::string long_request = "Add these notes to the page:\n";
  for (int i = 0; long_request.size() < (1 << 20); ++i)
    long_request += "Note " + std::to_string(i) + ": the visitor reads \"calm\" and sees a quiet page.\n";
  const std::string session = first.events.front().value("id", "");
  const std::string idle = R"({"preview":"/preview/welcome-page/","project":"welcome-page","type":"idle"})";
  Chat second = chat({{"text", long_request}, {"sessionId", session}});
  ASSERT_FALSE(second.events.empty());
  EXPECT_EQ(json_compact(second.events.front()), json_compact({{"type", "session"}, {"id", session}}));
  EXPECT_EQ(json_compact(second.events.back()), idle) << second.stream.substr(0, 2000);
  EXPECT_EQ(joined(second, "text"), REPLY);
  EXPECT_EQ(joined(second, "reasoning"), REASONING);
  bool delivered = false;
  for (const Json& sent : model_turns(model_log))
    if (sent.dump().find(json_compact(long_request)) != std::string::npos) delivered = true;
  EXPECT_TRUE(delivered) << "the long request did not reach the model";

  // Another project named beside the session changes nothing of that.
  const std::string third_request = "Make the heading larger";
  Chat third = chat({{"text", third_request}, {"sessionId", session}, {"project", "Another Place"}});
  ASSERT_FALSE(third.events.empty());
  EXPECT_EQ(json_compact(third.events.back()), idle) << third.stream;
  EXPECT_EQ(joined(third, "text"), REPLY);
  EXPECT_EQ(read_file(project / "index.html"), page(3));
  // Each of the three turns is a version of the session's project.
  Result<Output> count = run_git(project, {"rev-list", "--count", "HEAD"});
  Result<Output> latest = run_git(project, {"log", "-1", "--format=%s"});
  ASSERT_TRUE(count.ok() && latest.ok());
  EXPECT_EQ(count.value().out, "3\n");
  EXPECT_EQ(latest.value().out, third_request + "\n");
  std::vector<std::string> projects;
  for (const auto& entry : fs::directory_iterator(data / "projects")) projects.push_back(entry.path().filename().string());
  EXPECT_EQ(projects, std::vector<std::string>{"welcome-page"}) << "no project named from a request";
}

}  // namespace
}  // namespace loomwise
