// One agent run with the engine users get: the installed engine binary, started by the
// program's own start-up path with its configuration in "session" mode, the stored
// session's gateway pointing at a stand-in model (tests/fakes/steady_model.py); then a
// chat request through the real control server on its own port.
//
// The model's turn is one "write" of the page followed by a fixed reply, so the stream
// must show the session, the tool step, the reply's text deltas (nothing of the user's
// own prompt) and "idle" with the preview address, and the project must have a commit
// with the page. Everything stays on 127.0.0.1: the engine's registry lookups go to a
// local server that knows no package.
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
#include "making/engine_prompt.h"
#include "projects/git_snapshot.h"
#include "server/control_server.h"
#include "support/engine_e2e.h"
#include "support/http_client.h"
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

const std::string REPLY = "Your welcome page is ready: one heading, calm colours.";
const std::string PAGE = "<!doctype html><h1>Welcome</h1>\n";
const std::string REQUEST = "Make a small welcome page";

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
  PythonFake model("steady_model.py", {"--reply", REPLY, "--write", (project / "index.html").string(),
                                       "--content", PAGE, "--log", model_log.string()});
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
    ~StopEngine() { stop_engine(app.engine()); }
  } stop{*app};

  engine_startup(app, data, data / "engine-config", data / "engine-data");
  EXPECT_EQ(app->window_url("main"), "http://127.0.0.1:4272/");
  {
    std::lock_guard lock(app->engine().mutex);
    ASSERT_TRUE(app->engine().child.has_value()) << "the engine did not start";
  }
  ASSERT_TRUE(testing::wait_until_engine_answers()) << "the engine never answered";

  testing::WireClient client(CONTROL_PORT, std::chrono::seconds(120));
  ASSERT_TRUE(client.connected());
  const std::string body = json_compact({{"text", REQUEST}, {"project", "Welcome Page"}});
  ASSERT_TRUE(client.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:4272\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  std::optional<testing::WireResponse> head = client.read_head();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");
  EXPECT_FALSE(head->has_header("Access-Control-Allow-Origin"));

  std::string stream;
  while (std::optional<std::string> chunk = client.read_chunk()) stream += *chunk;
  std::vector<Json> events;
  for (size_t pos = 0, end; (end = stream.find("\n\n", pos)) != std::string::npos; pos = end + 2) {
    std::optional<Json> event = parse_json(std::string_view(stream).substr(pos + 6, end - pos - 6));
    ASSERT_TRUE(event.has_value()) << stream.substr(pos, end - pos);
    events.push_back(*event);
  }
  ASSERT_FALSE(events.empty()) << "no events";

  EXPECT_EQ(events.front()["type"], "session") << stream;
  EXPECT_TRUE(events.front().value("id", "").starts_with("ses")) << stream;
  EXPECT_EQ(json_compact(events.back()),
            R"({"preview":"/preview/welcome-page/","project":"welcome-page","type":"idle"})")
      << stream;
  std::string text;
  bool wrote_page = false;
  for (const Json& e : events) {
    EXPECT_NE(e["type"], "error") << stream;
    if (e["type"] == "text") text += e["delta"].get<std::string>();
    if (e["type"] == "tool" && e["name"] == "Creating index.html" && e["state"] == "completed") wrote_page = true;
  }
  EXPECT_EQ(text, REPLY) << stream;
  EXPECT_TRUE(wrote_page) << stream;

  // The project has the engine's page, saved with the request as its message.
  EXPECT_EQ(read_file(project / "index.html"), PAGE);
  Result<Output> log = run_git(project, {"log", "--format=%s"});
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log.value().out, REQUEST + "\n");

  // The engine asked the stand-in model with the scaffold prompt for the new project.
  bool scaffolded = false;
  std::ifstream requests(model_log);
  for (std::string line; std::getline(requests, line);) {
    std::optional<Json> record = parse_json(line);
    if (!record) continue;
    std::optional<Json> sent = parse_json((*record)["body"].get<std::string>());
    if (!sent || !sent->contains("tools")) continue;
    EXPECT_EQ((*sent)["model"], "glm-5.2");
    if (sent->dump().find(json_compact(std::string(SCAFFOLD_PROMPT) + REQUEST)) != std::string::npos) scaffolded = true;
  }
  EXPECT_TRUE(scaffolded);
}

}  // namespace
}  // namespace loomwise
