// The time from a job's send_sse_event to the client's receipt of the event over a
// real connection, over 1,000 events. The job sends one event, then waits until the
// client has read it, so each figure is one event's own way through the pipe, the
// request thread and the socket, not a queue.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "support/http_client.h"
#include "server/control_server.h"
#include "server/responses.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int EVENTS = 1000;

std::mutex MUTEX;
std::condition_variable CV;
int RECEIVED = 0;                  // guarded by MUTEX
std::vector<Clock::time_point> SENT(EVENTS);

void stream_route(const loomwise::HttpRequest&, loomwise::HttpResponse& response,
                  const std::filesystem::path&) {
  loomwise::event_stream_response(response, false, [](loomwise::UniqueFd out) {
    for (int i = 0; i < EVENTS; ++i) {
      SENT[i] = Clock::now();
      loomwise::send_sse_event(out.get(), loomwise::Json{{"t", "step"}, {"v", i}});
      std::unique_lock<std::mutex> lock(MUTEX);
      CV.wait(lock, [&] { return RECEIVED > i; });
    }
  });
}

}  // namespace

int main() {
  loomwise::Result<int> port = loomwise::start_listening("/nonexistent", 0, stream_route);
  if (!port) {
    std::fprintf(stderr, "[loomwise] %s\n", port.error().c_str());
    return 1;
  }
  loomwise::testing::WireClient client(*port);
  client.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (!client.read_head()) return 1;
  std::vector<double> micros;
  std::string pending;
  while (static_cast<int>(micros.size()) < EVENTS) {
    std::optional<std::string> chunk = client.read_chunk();
    if (!chunk) return 1;
    Clock::time_point now = Clock::now();
    pending += *chunk;
    // One chunk normally holds exactly one event; count whole events.
    for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
      pending.erase(0, end + 2);
      int i = static_cast<int>(micros.size());
      micros.push_back(std::chrono::duration<double, std::micro>(now - SENT[i]).count());
      std::lock_guard<std::mutex> lock(MUTEX);
      RECEIVED = i + 1;
      CV.notify_all();
    }
  }
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  std::printf("event latency over %d events: median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n",
              EVENTS, sorted[EVENTS / 2], sorted[EVENTS * 9 / 10], sorted[EVENTS * 99 / 100],
              sorted.back());
  std::printf("goal: median under 300 us: %s\n", sorted[EVENTS / 2] < 300 ? "met" : "missed");
  return 0;
}
