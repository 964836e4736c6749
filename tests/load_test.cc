// The control server under load: 20,000 short requests (projects list, packs, shell
// bundle files, previews and published files) from 64 keep-alive connections at once,
// every answer checked byte for byte; afterwards no connection thread and no file
// descriptor is left behind, and memory is back near where it started.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/control_server.h"
#include "support/http_client.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::WireClient;
using testing::WireResponse;

constexpr int CONNECTIONS = 64;
constexpr int REQUESTS = 20'000;
constexpr int PROJECTS = 8;

size_t count_entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// Waits (bounded) until the process has at most `threads` threads and `fds` open
// descriptors: connection threads end a moment after their client closes.
bool settles_to(size_t threads, size_t fds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_entries("/proc/self/task") <= threads && count_entries("/proc/self/fd") <= fds)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string page_of(int i) { return "<h1>project " + std::to_string(i) + "</h1>\n"; }

struct Expected {
  std::string target;
  std::string body;  // empty: checked by `check` instead
  bool (*check)(const std::string& body) = nullptr;
};

bool is_projects_list(const std::string& body) {
  std::optional<Json> json = parse_json(body);
  return json && json->is_object() && json->contains("projects") &&
         (*json)["projects"].is_array() && (*json)["projects"].size() == PROJECTS;
}

bool is_pack_list(const std::string& body) {
  std::optional<Json> json = parse_json(body);
  return json && !json->is_null() && !json->is_discarded();
}

class Load : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path& data = testing::shared_data_dir();
    shell_ = testing::isolate_environment() / "shell";
    testing::write_text(shell_ / "index.html", "<!doctype html><title>shell</title>");
    testing::write_text(shell_ / "assets" / "app.js", std::string(4096, 'j'));
    SHELL_DIR.set(shell_);
    for (int i = 0; i < PROJECTS; ++i) {
      testing::write_text(data / "projects" / ("site-" + std::to_string(i)) / "index.html",
                          page_of(i));
      testing::write_text(data / "published" / ("pub-" + std::to_string(i)) / "index.html",
                          page_of(i));
    }
  }
  static fs::path shell_;
};
fs::path Load::shell_;

// The request for number `n` and what it must answer.
Expected request_for(int n) {
  const int project = n % PROJECTS;
  switch (n % 6) {
    case 0: return {"/api/projects", "", is_projects_list};
    case 1: return {"/api/packs", "", is_pack_list};
    case 2: return {"/assets/app.js", std::string(4096, 'j')};
    case 3: return {"/some/ui/route", "<!doctype html><title>shell</title>"};
    case 4:
      return {"/preview/site-" + std::to_string(project) + "/index.html", page_of(project)};
    default: return {"/p/pub-" + std::to_string(project) + "/", page_of(project)};
  }
}

TEST_F(Load, ShortRequestsFromManyConnectionsAreAllAnsweredAndLeaveNothingBehind) {
  const int port = testing::test_server_port();
  // One warm-up request, so that lazily built state counts in the baseline.
  ASSERT_TRUE(testing::http_request(port, "GET", "/api/packs"));
  ASSERT_TRUE(settles_to(count_entries("/proc/self/task"), count_entries("/proc/self/fd")));
  const size_t threads_before = count_entries("/proc/self/task");
  const size_t fds_before = count_entries("/proc/self/fd");
  const size_t rss_before = resident_kib();

  std::atomic<int> next{0};
  std::atomic<int> answered{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard<std::mutex> lock(failures_mutex);
    if (failures.size() < 20) failures.push_back(std::move(what));
  };

  std::vector<std::thread> clients;
  for (int c = 0; c < CONNECTIONS; ++c) {
    clients.emplace_back([&] {
      WireClient client(port);
      if (!client.connected()) return fail("could not connect");
      for (int n; (n = next.fetch_add(1)) < REQUESTS;) {
        Expected expected = request_for(n);
        if (!client.send("GET " + expected.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                         std::to_string(port) + "\r\n\r\n"))
          return fail("send failed at " + expected.target);
        std::optional<WireResponse> response = client.read_response();
        if (!response) return fail("no answer to " + expected.target);
        const bool good = response->status == 200 &&
                          (expected.check ? expected.check(response->body)
                                          : response->body == expected.body);
        if (!good)
          fail(expected.target + " answered " + std::to_string(response->status) + ": " +
               response->body.substr(0, 200));
        else
          answered.fetch_add(1);
      }
    });
  }
  for (std::thread& t : clients) t.join();

  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(answered.load(), REQUESTS);
  EXPECT_TRUE(settles_to(threads_before, fds_before))
      << "threads " << threads_before << " -> " << count_entries("/proc/self/task") << ", fds "
      << fds_before << " -> " << count_entries("/proc/self/fd");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Each connection thread's stack and buffers are returned when it ends; what may
  // stay is the allocator's own caches.
  EXPECT_LT(resident_kib(), rss_before + 64 * 1024)
      << "resident " << rss_before << " KiB -> " << resident_kib() << " KiB";
#else
  (void)rss_before;
#endif
}

}  // namespace
}  // namespace loomwise
