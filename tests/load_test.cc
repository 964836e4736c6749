// The control server under load: 200 make event streams open at once (each job
// against the fake chat-completions server) while 20,000 short requests (projects
// list, packs, shell bundle files, previews and published files) run from 64
// keep-alive connections. Every answer is checked, every stream must end with its
// "done" event and its page on disk; afterwards no connection or job thread and no
// file descriptor is left behind, and memory is back near where it started. One line
// "[load] ..." gives the figures (times, peak threads, descriptors and memory).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/curl.h"
#include "base/files.h"
#include "base/json.h"
#include "server/control_server.h"
#include "support/http_client.h"
#include "support/python_fake.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::count_entries;
using testing::WireClient;
using testing::WireResponse;

constexpr int CONNECTIONS = 64;
constexpr int REQUESTS = 20'000;
constexpr int PROJECTS = 8;
// 20 streams in the test suite; LOOMWISE_LOAD_STREAMS sets another count (bench/load.sh
// runs the full 200, which takes minutes on a small machine).
int stream_count() {
  const char* n = std::getenv("LOOMWISE_LOAD_STREAMS");
  return n ? std::atoi(n) : 20;
}
const int STREAMS = stream_count();
// The server closes a keep-alive connection that has been idle this long (the HTTP
// library's default). A request sent on a connection that was idle at least this long
// may meet that close, and a client then sends it again on a new connection, as every
// browser does; on a connection idle for less, a lost request is a fault of the server.
constexpr auto SERVER_IDLE_CLOSE = std::chrono::seconds(5);
// How long one short answer may take. Far above its usual milliseconds: with 200 jobs
// starting curl and git at once, a small machine can hold every thread off the CPU
// for several seconds.
constexpr auto ANSWER_LIMIT = std::chrono::seconds(60);

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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

// The highest thread count, descriptor count and resident memory seen while it runs.
class PeakSampler {
 public:
  PeakSampler() : thread_([this] { run(); }) {}
  ~PeakSampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t threads = 0, fds = 0, rss_kib = 0;

 private:
  void run() {
    while (!stop_) {
      threads = std::max(threads, count_entries("/proc/self/task"));
      fds = std::max(fds, count_entries("/proc/self/fd"));
      rss_kib = std::max(rss_kib, resident_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string page_of(int i) { return "<h1>project " + std::to_string(i) + "</h1>\n"; }

struct Expected {
  std::string target;
  std::string body;  // empty: checked by `check` instead
  bool (*check)(const std::string& body) = nullptr;
};

bool is_projects_list(const std::string& body) {
  std::optional<Json> json = parse_json(body);
  // The make jobs add projects while the list is being asked for.
  return json && json->is_object() && json->contains("projects") &&
         (*json)["projects"].is_array() && (*json)["projects"].size() >= PROJECTS &&
         (*json)["projects"].size() <= 12;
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
    model_ = new testing::PythonFake("chat_completions.py");
    ::setenv("LOOMWISE_GATEWAY_URL", model_->base().c_str(), 1);
    ::setenv("LOOMWISE_PROMPT_CORE_URL", (model_->base() + "/core.txt").c_str(), 1);
    ::unsetenv("SCALEWAY_API_KEY");
    ::unsetenv("SCALEWAY_SECRET_KEY");
    testing::write_text(data / "auth" / "session.json", R"({"email":"d@x.test","token":"tok"})");
    // The core prompt as the site serves it: fetched once, then taken from the cache.
    if (!curl_json({"-X", "POST", "-d",
                    json_compact(Json{{"status", 200}, {"body", "DESIGN SYSTEM\nBe plain."}}),
                    model_->base() + "/_core"}))
      throw std::runtime_error("could not set the core prompt");
    // Each job's reply comes in slowly enough that all the streams are open at once.
    Json answers = Json::array();
    for (int i = 0; i < STREAMS + 1; ++i)
      answers.push_back(Json{{"delay_ms", 40},
                             {"deltas", {"Here it is.\n", "<!doctype html><html><body>",
                                         "<main>page</main>", "</body></html>"}},
                             {"lines", {"data: [DONE]"}}});
    if (!curl_json({"-X", "POST", "-d", json_compact(answers), model_->base() + "/_script"}))
      throw std::runtime_error("could not script the model server");
  }
  static void TearDownTestSuite() { delete model_; }
  static fs::path shell_;
  static testing::PythonFake* model_;
};
fs::path Load::shell_;
testing::PythonFake* Load::model_ = nullptr;

// One make job's event stream read to its end: the "data:" events in order.
// `resent` counts requests sent again after the server closed a connection that had
// waited too long for them (the server starts no job for a request it never read).
std::vector<Json> make_stream(int port, const std::string& text, std::atomic<int>* resent) {
  std::vector<Json> events;
  const std::string body = json_compact(Json{{"text", text}});
  const std::string request = "POST /api/make HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::unique_ptr<WireClient> client;
  std::optional<WireResponse> head;
  for (int attempt = 0; attempt < 2 && !head; ++attempt) {
    // The server's wait for the request is at most the time since the connect began.
    const Clock::time_point connecting = Clock::now();
    client = std::make_unique<WireClient>(port, std::chrono::seconds(240));
    const bool sent = client->send(request);
    const bool waited = Clock::now() - connecting >= SERVER_IDLE_CLOSE;
    if (sent) head = client->read_head();
    if (!head && !waited) break;
    if (!head && resent) resent->fetch_add(1);
  }
  if (!head || head->status != 200) {
    events.push_back(Json{{"t", "no answer"}, {"status", head ? head->status : 0}});
    return events;
  }
  std::string data;
  while (std::optional<std::string> chunk = client->read_chunk()) data += *chunk;
  for (size_t at = 0; (at = data.find("data: ", at)) != std::string::npos;) {
    size_t end = data.find("\n\n", at);
    if (end == std::string::npos) break;
    if (std::optional<Json> event = parse_json(data.substr(at + 6, end - at - 6)))
      events.push_back(*event);
    at = end;
  }
  return events;
}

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

TEST_F(Load, StreamsAndShortRequestsAreAllAnsweredAndLeaveNothingBehind) {
  const int port = testing::test_server_port();
  // One warm-up request of each kind, so that lazily built state counts in the baseline.
  ASSERT_TRUE(testing::http_request(port, "GET", "/api/packs"));
  std::vector<Json> warm = make_stream(port, "warm up page", nullptr);
  ASSERT_FALSE(warm.empty());
  ASSERT_EQ(warm.back()["t"], "done") << warm.back().dump();
  ASSERT_TRUE(settles_to(count_entries("/proc/self/task"), count_entries("/proc/self/fd")));
  const size_t threads_before = count_entries("/proc/self/task");
  const size_t fds_before = count_entries("/proc/self/fd");
  const size_t rss_before = resident_kib();
  PeakSampler peaks;
  const Clock::time_point start = Clock::now();

  std::atomic<int> next{0};
  std::atomic<int> answered{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard<std::mutex> lock(failures_mutex);
    if (failures.size() < 20) failures.push_back(std::move(what));
  };

  std::atomic<int> streams_done{0};
  std::atomic<int> resent{0};
  Clock::duration slowest{};  // the slowest short answer; guarded by failures_mutex
  std::vector<std::thread> streams;
  for (int s = 0; s < STREAMS; ++s) {
    streams.emplace_back([&, s] {
      const std::string text = "load page " + std::to_string(s);
      std::vector<Json> events = make_stream(port, text, &resent);
      if (events.empty() || events.back()["t"] != "done")
        return fail(text + ": stream ended with " +
                    (events.empty() ? std::string("nothing") : events.back().dump()));
      const fs::path page = fs::path(events.back()["dir"].get<std::string>()) / "index.html";
      if (read_file(page) != "<!doctype html><html><body><main>page</main></body></html>")
        return fail(text + ": page not written");
      streams_done.fetch_add(1);
    });
  }

  std::vector<std::thread> clients;
  for (int c = 0; c < CONNECTIONS; ++c) {
    clients.emplace_back([&] {
      Clock::time_point last_sent = Clock::now();
      auto client = std::make_unique<WireClient>(port, ANSWER_LIMIT);
      if (!client->connected()) return fail("could not connect");
      for (int n; (n = next.fetch_add(1)) < REQUESTS;) {
        Expected expected = request_for(n);
        const std::string request = "GET " + expected.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(port) + "\r\n\r\n";
        // The server's idle time when the request arrives is at most the time from the
        // start of the previous send to the end of this one.
        const Clock::time_point sending = Clock::now();
        const bool sent = client->send(request);
        const bool idle = Clock::now() - last_sent >= SERVER_IDLE_CLOSE;
        last_sent = sending;
        std::optional<WireResponse> response;
        if (sent) response = client->read_response();
        if (!response && idle) {
          resent.fetch_add(1);
          last_sent = Clock::now();
          client = std::make_unique<WireClient>(port, ANSWER_LIMIT);
          if (client->send(request)) response = client->read_response();
        }
        const auto took = Clock::now() - sending;
        {
          std::lock_guard<std::mutex> lock(failures_mutex);
          slowest = std::max(slowest, took);
        }
        if (!response)
          return fail("no answer to " + expected.target + " within " +
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                      " ms");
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
  const double requests_seconds = seconds_since(start);
  for (std::thread& t : streams) t.join();
  const double all_seconds = seconds_since(start);
  peaks.stop();

  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(answered.load(), REQUESTS);
  EXPECT_EQ(streams_done.load(), STREAMS);
  EXPECT_TRUE(settles_to(threads_before, fds_before))
      << "threads " << threads_before << " -> " << count_entries("/proc/self/task") << ", fds "
      << fds_before << " -> " << count_entries("/proc/self/fd");
  std::printf(
      "[load] %d requests over %d connections in %.2f s (slowest answer %.2f s); %d streams, "
      "all done in %.2f s; %d sent again after an idle close; peak %zu threads (%zu before), "
      "%zu descriptors (%zu before); resident %zu MiB before, %zu MiB at peak, %zu MiB after\n",
      REQUESTS, CONNECTIONS, requests_seconds, std::chrono::duration<double>(slowest).count(),
      STREAMS, all_seconds, resent.load(), peaks.threads,
      threads_before, peaks.fds, fds_before, rss_before / 1024, peaks.rss_kib / 1024,
      resident_kib() / 1024);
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
