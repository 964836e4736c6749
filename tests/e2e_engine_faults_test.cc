// The installed engine killed in the middle of an agent run. The engine is started by
// the program's own start-up path, in "session" mode against a stand-in model
// (tests/fakes/steady_model.py) whose reply stops after its first piece, so that the
// engine is still at work when the test kills it (SIGKILL) on the first reply text.
// The run must end with its end steps (the page the engine wrote, a commit, "idle"),
// the next run must get a clear error, and the ended engine must be noticed and not
// linger as a zombie.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/curl.h"
#include "base/files.h"
#include "base/json.h"
#include "engine/engine_interface.h"
#include "engine/lifecycle.h"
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

bool port_taken(int port) { return wait_for_port("127.0.0.1", port, 1); }

const std::string PAGE = "<!doctype html><h1>Half made</h1>\n";
const std::string REQUEST = "Make a page that is cut short";

// Posts one chat request to the control server and reads its stream to the end; each
// event goes to `on_event` as it arrives.
std::vector<Json> chat(const std::string& project, const std::function<void(const Json&)>& on_event = {}) {
  std::vector<Json> events;
  testing::WireClient client(CONTROL_PORT, std::chrono::seconds(120));
  EXPECT_TRUE(client.connected());
  const std::string body = json_compact({{"text", REQUEST}, {"project", project}});
  EXPECT_TRUE(client.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:4272\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  std::optional<testing::WireResponse> head = client.read_head();
  EXPECT_TRUE(head.has_value());
  if (!head) return events;
  std::string stream;
  while (std::optional<std::string> chunk = client.read_chunk()) {
    stream += *chunk;
    for (size_t end; (end = stream.find("\n\n")) != std::string::npos; stream.erase(0, end + 2)) {
      std::optional<Json> event = parse_json(std::string_view(stream).substr(6, end - 6));
      EXPECT_TRUE(event.has_value()) << stream.substr(0, end);
      if (!event) continue;
      events.push_back(*event);
      if (on_event) on_event(*event);
    }
  }
  return events;
}

std::string dump(const std::vector<Json>& events) {
  std::string out;
  for (const Json& e : events) out += json_compact(e) + "\n";
  return out;
}

TEST(E2eEngineFaults, TheEngineKilledMidRunEndsTheRunAndTheNextRunIsToldSo) {
  const fs::path data = testing::shared_data_dir();
  const fs::path engine = fs::path(LOOMWISE_BINARY_DIR) / "opencode";
  if (!fs::exists(engine)) {
    if (std::getenv("CI")) FAIL() << "no engine at " << engine << ": run scripts/install-engine";
    GTEST_SKIP() << "no engine at " << engine << " (scripts/install-engine installs it)";
  }
  for (int i = 0; i < 200 && (port_taken(ENGINE_PORT) || port_taken(CONTROL_PORT)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(port_taken(ENGINE_PORT)) << "port 4271 is taken by another program";
  ASSERT_FALSE(port_taken(CONTROL_PORT)) << "port 4272 is taken by another program";

  const fs::path project = data / "projects" / "cut-short";
  PythonFake model("steady_model.py", {"--reply", "Nearly there, one more section to go.", "--write",
                                       (project / "index.html").string(), "--content", PAGE, "--stall"});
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
  pid_t pid = -1;
  {
    std::lock_guard lock(app->engine().mutex);
    ASSERT_TRUE(app->engine().child.has_value()) << "the engine did not start";
    pid = app->engine().child->pid();
  }
  ASSERT_TRUE(testing::wait_until_engine_answers()) << "the engine never answered";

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
  EXPECT_EQ(json_compact(events.back()), R"({"preview":"/preview/cut-short/","project":"cut-short","type":"idle"})")
      << dump(events);
  for (const Json& e : events) EXPECT_NE(e["type"], "error") << dump(events);
  EXPECT_EQ(read_file(project / "index.html"), PAGE);
  Result<Output> log = run_git(project, {"log", "--format=%s"});
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log.value().out, REQUEST + "\n");

  // The next run finds no engine: one clear error, and the project stays as it was.
  std::vector<Json> next = chat("Cut Short");
  EXPECT_EQ(dump(next), "{\"message\":\"could not start a session\",\"type\":\"error\"}\n");
  // The engine's end was noticed (by the cut-short run, or at the latest by this one)
  // and the ended engine reaped.
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("[loomwise] the engine is not running (it ended with status 137)\n"), std::string::npos)
      << errors;
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the killed engine is still a zombie";
  EXPECT_EQ(log.value().out, run_git(project, {"log", "--format=%s"}).value().out);
}

}  // namespace
}  // namespace loomwise
