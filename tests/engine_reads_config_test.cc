// The engine itself reads the two documents that configure_engine writes: the
// installed engine binary, started on a free port with XDG_CONFIG_HOME and
// XDG_DATA_HOME pointing at the written files, must report provider "loomwise" with
// the eight models, the chosen base URL and the key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "base/curl.h"
#include "base/process.h"
#include "engine/engine_config.h"
#include "engine/engine_interface.h"
#include "engine/models.h"
#include "support/chat_stream.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;


// Reads the child's output until a line containing `marker`, at most `limit`.
bool wait_for_line(int fd, std::string_view marker, std::chrono::seconds limit, std::string* seen) {
  bool found = seen->find(marker) != std::string::npos;
  if (!found)
    testing::read_pipe(fd, std::chrono::steady_clock::now() + limit, [&](std::string_view piece) {
      seen->append(piece);
      found = seen->find(marker) != std::string::npos;
      return !found;
    });
  return found;
}

TEST(EngineReadsConfig, ReportsTheProviderModelsBaseUrlAndKey) {
  testing::isolate_environment();
  fs::path engine = fs::path(LOOMWISE_BINARY_DIR) / "opencode";
  if (!fs::exists(engine)) {
    if (std::getenv("CI")) FAIL() << "no engine at " << engine << ": run scripts/install-engine";
    GTEST_SKIP() << "no engine at " << engine << " (scripts/install-engine installs it)";
  }

  testing::TempDir root("lw-engine-read");
  fs::path data = root / "data";
  fs::create_directories(data / "projects");
  testing::write_text(data / "auth" / "session.json", R"({"email":"d@x.nl","token":"h.p.s"})");
  ::setenv("LOOMWISE_GATEWAY_URL", "http://127.0.0.1:9", 1);
  configure_engine(data, data / "engine-config", data / "engine-data");
  ::unsetenv("LOOMWISE_GATEWAY_URL");

  int port = testing::free_port();
  ASSERT_GT(port, 0);
  Command command{.program = engine.string(), .args = engine_serve_args(port), .cwd = data / "projects"};
  command.env = {
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (data / "engine-config").string()},
      {"XDG_DATA_HOME", (data / "engine-data").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"XDG_STATE_HOME", (root / "state").string()},
      // Tests reach nothing but 127.0.0.1: no model catalogue download, no update check.
      {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
      {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
  };
  command.out = Stdio::Pipe;
  command.own_process_group = true;
  Result<Child> started = spawn(command);
  ASSERT_TRUE(started.ok()) << started.error();
  Child child = std::move(started.value());
  struct Stop {
    Child& c;
    ~Stop() { c.kill_group(); }
  } stop{child};

  std::string seen;
  ASSERT_TRUE(wait_for_line(child.stdout_fd(), "listening on", std::chrono::seconds(60), &seen))
      << "engine output: " << seen;
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::optional<Json> config = curl_json({"--max-time", "20", base + "/config"});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)["model"], "loomwise/glm-5.2");
  const Json& provider = (*config)["provider"]["loomwise"];
  EXPECT_EQ(provider["options"]["baseURL"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(provider["npm"], "@ai-sdk/openai-compatible");
  std::set<std::string> ids;
  for (const auto& [id, model] : provider["models"].items()) ids.insert(id);
  EXPECT_EQ(ids.size(), ENGINE_MODELS.size());
  for (const EngineModel& m : ENGINE_MODELS) {
    const Json& model = provider["models"][std::string(m.id)];
    EXPECT_EQ(model["name"], m.name) << m.id;
    EXPECT_EQ(model["limit"]["context"], m.context_limit) << m.id;
    EXPECT_EQ(model["limit"]["output"], m.output_limit) << m.id;
  }

  // The key comes from "auth.json": the engine lists it with the provider.
  std::optional<Json> providers = curl_json({"--max-time", "20", base + "/config/providers"});
  ASSERT_TRUE(providers.has_value());
  bool found = false;
  for (const Json& p : (*providers)["providers"]) {
    if (p.value("id", "") != "loomwise") continue;
    found = true;
    EXPECT_EQ(p.value("key", ""), "h.p.s");
  }
  EXPECT_TRUE(found) << providers->dump();
}

}  // namespace
}  // namespace loomwise
