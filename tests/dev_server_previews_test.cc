// Dev-server previews with real npm and node: small projects whose "dev" script is the
// fixture server tests/fixtures/dev-server.js in one of its modes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "projects/dev_servers.h"
#include "server/control_server.h"
#include "support/http_client.h"
#include "support/npm_projects.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::call_route;
using testing::shared_data_dir;
using testing::write_text;

const fs::path FIXTURE = fs::path(LOOMWISE_SOURCE_DIR) / "tests" / "fixtures" / "dev-server.js";

// One start of the fixture server as it recorded it in "starts.log".
struct Start {
  std::string pid, port, no_color, force_color, browser, npm_cache, secrets;
};

std::vector<Start> starts_of(const fs::path& project) {
  std::vector<Start> starts;
  std::ifstream log(project / "starts.log");
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    Start s;
    fields >> s.pid >> s.port >> s.no_color >> s.force_color >> s.browser >> s.npm_cache >> s.secrets;
    starts.push_back(s);
  }
  return starts;
}

bool port_open(const std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// A killed server's socket closes a moment after the signal.
bool port_closes(const std::string& port) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (port_open(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Waits (bounded) until `pid`, a child of this process, has ended, leaving it to be
// reaped by its owner.
bool ended(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// This process's CPU time (all threads) and resident memory.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class DevServerPreviews : public testing::NpmProjects {
 protected:
  void TearDown() override {
    stop_all_dev_servers();
    set_dev_server_url_wait(DEV_SERVER_URL_WAIT);
    NpmProjects::TearDown();
  }

  // A project under the projects directory whose dev script runs the fixture in `mode`.
  fs::path make_project(const std::string& slug, const std::string& mode,
                        bool with_node_modules = true) {
    fs::path dir = projects_dir() / slug;
    fs::remove_all(dir);
    std::string dev = "node " + json_quote(FIXTURE.string()) + " " + mode;
    write_text(dir / "package.json", "{\"name\":" + json_quote(slug) +
                                         ",\"private\":true,\"scripts\":{\"dev\":" +
                                         json_quote(dev) + "}}");
    if (with_node_modules) fs::create_directories(dir / "node_modules");
    made_.push_back(dir);
    return dir;
  }

  // Starts the project's server, which must answer the address of its one recorded
  // start; that start (empty when there is none).
  static Start start_once(const std::string& slug, const fs::path& dir) {
    std::optional<std::string> url = ensure_dev_server(slug, dir);
    std::vector<Start> starts = starts_of(dir);
    if (!url || starts.size() != 1) {
      ADD_FAILURE() << slug << ": " << url.value_or("no address") << ", " << starts.size() << " starts";
      return {};
    }
    EXPECT_EQ(*url, address_of(starts[0])) << slug;
    return starts[0];
  }
  static std::string address_of(const Start& start) { return "http://127.0.0.1:" + start.port + "/"; }
};

TEST_F(DevServerPreviews, SameProjectTwiceAnswersTheSameAddressAndStartsNothing) {
  fs::path dir = make_project("twice", "stdout");
  const Start start = start_once("twice", dir);
  ASSERT_FALSE(start.port.empty());
  // The server's environment: colour off, no browser, npm inside the sandbox.
  EXPECT_EQ(start.no_color, "1");
  EXPECT_EQ(start.force_color, "0");
  EXPECT_EQ(start.browser, "none");
  EXPECT_EQ(start.npm_cache, (shared_data_dir() / "sandbox" / "cache" / "npm").string());

  HttpResponse again = call_route("POST", "/api/preview", R"({"project":"Twice"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"ok\":true,\"preview\":" + json_quote(address_of(start)) + "}");
  EXPECT_EQ(starts_of(dir).size(), 1u);
  EXPECT_TRUE(port_open(start.port));
}

TEST_F(DevServerPreviews, SecondProjectTerminatesTheFirst) {
  fs::path first = make_project("first", "stdout");
  fs::path second = make_project("second", "stdout");
  ASSERT_TRUE(ensure_dev_server("first", first));
  ASSERT_TRUE(ensure_dev_server("second", second));
  // The node server under the package manager is gone too, not only npm.
  EXPECT_TRUE(port_closes(starts_of(first).at(0).port));
  EXPECT_TRUE(port_open(starts_of(second).at(0).port));
  MutexLock lock(DEV_SERVERS.mutex);
  ASSERT_EQ(DEV_SERVERS.servers.size(), 1u);
  EXPECT_EQ(DEV_SERVERS.servers.begin()->first, "second");
}

TEST_F(DevServerPreviews, LosingTheDevScriptTerminatesTheServer) {
  fs::path dir = make_project("loses-dev", "stdout");
  ASSERT_TRUE(ensure_dev_server("loses-dev", dir));
  write_text(dir / "package.json", R"({"scripts":{"build":"true"}})");
  EXPECT_EQ(ensure_dev_server("loses-dev", dir), std::nullopt);
  EXPECT_TRUE(port_closes(starts_of(dir).at(0).port));
  MutexLock lock(DEV_SERVERS.mutex);
  EXPECT_TRUE(DEV_SERVERS.servers.empty());
}

TEST_F(DevServerPreviews, RegisteredServerWhoseProcessEndedIsStartedAgain) {
  fs::path dir = make_project("restarted", "stdout");
  ASSERT_TRUE(ensure_dev_server("restarted", dir));
  pid_t leader = 0;
  {
    MutexLock lock(DEV_SERVERS.mutex);
    leader = DEV_SERVERS.servers.at("restarted").child.pid();
  }
  ASSERT_EQ(::kill(-leader, SIGKILL), 0);  // the server crashes, package manager and all
  ASSERT_TRUE(ended(leader));

  std::optional<std::string> again = ensure_dev_server("restarted", dir);
  ASSERT_TRUE(again);
  std::vector<Start> starts = starts_of(dir);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(*again, address_of(starts[1]));
  EXPECT_TRUE(port_open(starts[1].port));
  MutexLock lock(DEV_SERVERS.mutex);
  ASSERT_EQ(DEV_SERVERS.servers.size(), 1u);
  EXPECT_EQ(DEV_SERVERS.servers.at("restarted").url, *again);
}

// A server that logs lines that are not UTF-8 (a Latin-1 file name) before its address,
// after it and on standard error keeps its address and keeps running: its output is
// read to the end, never closed on it.
TEST_F(DevServerPreviews, OutputThatIsNotUtf8NeitherHidesTheAddressNorEndsTheServer) {
  fs::path dir = make_project("latin1-log", "latin1");
  const Start start = start_once("latin1-log", dir);
  ASSERT_FALSE(start.port.empty());

  std::this_thread::sleep_for(2s);  // about a hundred more such lines on each pipe
  std::optional<testing::WireResponse> page = testing::http_request(std::stoi(start.port), "GET", "/");
  ASSERT_TRUE(page) << "the server has gone";
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(ensure_dev_server("latin1-log", dir), address_of(start));
  EXPECT_EQ(starts_of(dir).size(), 1u);
}

// About 100 MiB/s without a line end, before the address and after it: the address is
// still found, and reading the flood costs neither a core nor growing memory.
TEST_F(DevServerPreviews, OutputWithoutLineEndsCostsLittleAndIsBounded) {
  fs::path dir = make_project("flood", "flood");
  const Start start = start_once("flood", dir);
  ASSERT_FALSE(start.port.empty());
  const double cpu_before = cpu_seconds();
  const long rss_before = resident_kib();
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const double cpu = cpu_seconds() - cpu_before;
  const long grown_kib = resident_kib() - rss_before;
  EXPECT_LT(cpu, 0.5 * wall) << "CPU seconds over " << wall << " s";
  EXPECT_LT(grown_kib, 16 * 1024) << "KiB more resident memory";
  EXPECT_TRUE(port_open(start.port)) << "the server has gone";
}

TEST_F(DevServerPreviews, ServerThatEndsWithoutAnAddressGivesNoneAtOnce) {
  set_dev_server_url_wait(600s);  // longer than the test's own time limit
  fs::path dir = make_project("ends-early", "exit");
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ensure_dev_server("ends-early", dir), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s) << "waited for an address after the end";
}

TEST_F(DevServerPreviews, AddressOnlyOnStandardErrorGivesNoneAndIsTerminated) {
  set_dev_server_url_wait(8s);  // ample for npm and node to start, even on a busy machine
  fs::path dir = make_project("stderr-only", "stderr");
  EXPECT_EQ(ensure_dev_server("stderr-only", dir), std::nullopt);
  std::vector<Start> starts = starts_of(dir);
  ASSERT_EQ(starts.size(), 1u) << "the server did not start within the wait";
  EXPECT_TRUE(port_closes(starts[0].port));
  MutexLock lock(DEV_SERVERS.mutex);
  EXPECT_TRUE(DEV_SERVERS.servers.empty());
}

TEST_F(DevServerPreviews, InstallsFirstWhenThereIsNoNodeModules) {
  fs::path dir = make_project("fresh", "stdout", /*with_node_modules=*/false);
  EXPECT_TRUE(ensure_dev_server("fresh", dir));
  EXPECT_TRUE(fs::exists(dir / "package-lock.json"));  // written by the install
}

// A project's scripts (its install scripts and its dev server) run code that the agent
// wrote: the program's secrets stay out of their environment.
TEST_F(DevServerPreviews, ProjectScriptsAreGivenNoSecret) {
  const char* secrets[] = {"SCALEWAY_API_KEY", "SCALEWAY_SECRET_KEY", "LOOMWISE_GITLAB_CLIENT_SECRET"};
  for (const char* name : secrets) ::setenv(name, "secret-value", 1);
  fs::path dir = make_project("keyless", "stdout", /*with_node_modules=*/false);
  // The install runs the project's own "preinstall" script first, which notes what it
  // was given the way the fixture server does.
  const std::string note =
      "node -e \"const s=['SCALEWAY_API_KEY','SCALEWAY_SECRET_KEY','LOOMWISE_GITLAB_CLIENT_SECRET']"
      ".filter(k=>k in process.env);require('fs').writeFileSync('install.log',s.join(',')||'none')\"";
  Json package = parse_json(read_file(dir / "package.json").value_or("")).value_or(Json::object());
  package["scripts"]["preinstall"] = note;
  write_text(dir / "package.json", json_compact(package));

  HttpResponse r = call_route("POST", "/api/preview", R"({"project":"keyless"})");
  for (const char* name : secrets) ::unsetenv(name);
  std::vector<Start> starts = starts_of(dir);
  ASSERT_EQ(starts.size(), 1u) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"preview\":" + json_quote(address_of(starts[0])) + "}");
  EXPECT_EQ(starts[0].secrets, "none");
  EXPECT_EQ(read_file(dir / "install.log"), "none");
}

TEST_F(DevServerPreviews, LockFileOfAMissingPackageManagerGivesNone) {
  for (const char* manager : {"pnpm", "yarn", "bun"}) {
    if (find_program(manager)) continue;  // only a manager that is not installed
    fs::path dir = make_project(std::string("no-") + manager, "stdout");
    write_text(dir / (std::string(manager) == "pnpm"   ? "pnpm-lock.yaml"
                      : std::string(manager) == "yarn" ? "yarn.lock"
                                                       : "bun.lockb"),
               "");
    fs::remove_all(dir / "node_modules");  // the install is tried as well
    EXPECT_EQ(ensure_dev_server(std::string("no-") + manager, dir), std::nullopt) << manager;
  }
}

TEST_F(DevServerPreviews, RouteFallsBackToTheStaticPreview) {
  const struct {
    std::string body;
    std::string preview;
  } cases[] = {
      {R"({"project":"My Site!"})", "/preview/my-site/"},
      {R"({})", "/preview/site/"},
      {R"({"project":42})", "/preview/site/"},
      {"not json", "/preview/site/"},
  };
  for (const auto& c : cases) {
    HttpResponse r = call_route("POST", "/api/preview", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, "{\"ok\":true,\"preview\":\"" + c.preview + "\"}") << c.body;
  }
}

}  // namespace
}  // namespace loomwise
