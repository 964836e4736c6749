// The time from a "message.part.delta" leaving a stand-in engine to the matching "text"
// event reaching the client of "/api/chat" over a real connection: through the curl
// reader, the translation, the job's pipe, the request thread and the socket. The
// engine sends one delta, then waits until the client has it, so each figure is one
// delta's own way, not a queue. The peer, measured in the same run over the same
// engine, is curl alone following the stream into a pipe: the floor the run adds to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "making/agent_run.h"
#include "server/control_server.h"
#include "server/responses.h"
#include "support/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using loomwise::Json;
constexpr int DELTAS = 2000;
constexpr const char* SESSION = "ses_bench";

std::mutex MUTEX;
std::condition_variable CV;
int RECEIVED = 0;     // guarded by MUTEX: deltas the client has read in this round
bool PROMPTED = false;  // guarded by MUTEX: the prompt of this round was posted
std::vector<Clock::time_point> SENT(DELTAS);
std::string ENGINE_BASE_ADDRESS;
std::string PROJECT_DIR;  // the directory the stand-in's session works in

bool send_text(int fd, const std::string& text) { return loomwise::write_all(fd, text); }

std::string event_line(std::string_view type, Json properties) {
  properties["sessionID"] = SESSION;
  return "data: " + loomwise::json_compact(Json{{"type", std::string(type)}, {"properties", properties}}) + "\n\n";
}

// One connection to the stand-in engine: the session's creation or look-up (a run
// that names its session asks the engine where that session works), the prompt post or
// the event stream, each answered and closed.
void serve_engine_connection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string request;
  char buffer[4096];
  size_t head_end;
  while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buffer, static_cast<size_t>(n));
  }
  size_t length_at = request.find("Content-Length: ");
  size_t length = length_at == std::string::npos ? 0 : std::stoul(request.substr(length_at + 16));
  while (request.size() < head_end + 4 + length) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  auto answer = [&](const std::string& body) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  if (request.starts_with("POST /session?")) {
    answer(std::string("{\"id\":\"") + SESSION + "\"}");
  } else if (request.starts_with(std::string("GET /session/") + SESSION + " ")) {
    answer(loomwise::json_compact(Json{{"id", SESSION}, {"directory", PROJECT_DIR}}));
  } else if (request.starts_with("POST /session/")) {
    answer("{}");
    std::lock_guard lock(MUTEX);
    PROMPTED = true;
    CV.notify_all();
  } else if (request.starts_with("GET /event")) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    {
      std::unique_lock lock(MUTEX);
      CV.wait_for(lock, std::chrono::seconds(10), [] { return PROMPTED; });
    }
    send_text(fd, event_line("message.updated", {{"info", {{"role", "assistant"}, {"id", "msg_a"}}}}));
    for (int i = 0; i < DELTAS; ++i) {
      std::string line = event_line("message.part.delta", {{"messageID", "msg_a"},
                                                           {"partID", "prt_1"},
                                                           {"field", "text"},
                                                           {"delta", std::to_string(i) + ";"}});
      SENT[i] = Clock::now();
      if (!send_text(fd, line)) break;
      std::unique_lock lock(MUTEX);
      if (!CV.wait_for(lock, std::chrono::seconds(10), [&] { return RECEIVED > i; })) break;
    }
    send_text(fd, event_line("session.idle", Json::object()));
  }
  ::close(fd);
}

// The stand-in engine on 127.0.0.1 at a port of the system's choice; its port.
int start_engine_standin() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  std::thread([fd] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) std::thread(serve_engine_connection, client).detach();
    }
  }).detach();
  return ntohs(addr.sin_port);
}

void chat_route(const loomwise::HttpRequest&, loomwise::HttpResponse& response, const std::filesystem::path&) {
  loomwise::event_stream_response(response, false, [](loomwise::UniqueFd out) {
    loomwise::run_chat_job(loomwise::ChatRequest{"bench run", SESSION, "bench"}, std::move(out),
                           ENGINE_BASE_ADDRESS);
  });
}

void begin_round() {
  std::lock_guard lock(MUTEX);
  RECEIVED = 0;
  PROMPTED = false;
}

void received(int index) {
  std::lock_guard lock(MUTEX);
  RECEIVED = index + 1;
  CV.notify_all();
}

// Takes the "N;" deltas out of `pending` (event frames or raw stream lines) and
// records the latency of each.
void take_deltas(std::string& pending, Clock::time_point now, std::vector<double>& micros) {
  size_t at;
  while ((at = pending.find("\"delta\":\"")) != std::string::npos) {
    size_t semi = pending.find(';', at);
    if (semi == std::string::npos) return;
    int index = std::atoi(pending.c_str() + at + 9);
    pending.erase(0, semi + 1);
    if (index < 0 || index >= DELTAS) continue;
    micros.push_back(std::chrono::duration<double, std::micro>(now - SENT[index]).count());
    received(index);
  }
}

// The run: POST "/api/chat" to a control server whose chat job follows the stand-in.
std::vector<double> measure_run(int control_port) {
  begin_round();
  std::vector<double> micros;
  loomwise::testing::WireClient client(control_port, std::chrono::seconds(30));
  client.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  if (!client.read_head()) return micros;
  std::string pending;
  while (static_cast<int>(micros.size()) < DELTAS) {
    std::optional<std::string> chunk = client.read_chunk();
    if (!chunk) break;
    Clock::time_point now = Clock::now();
    pending += *chunk;
    take_deltas(pending, now, micros);
  }
  return micros;
}

// The peer: curl alone following the stand-in's stream, read from its pipe.
std::vector<double> measure_curl() {
  begin_round();
  std::vector<double> micros;
  loomwise::Command command{.program = "curl", .args = {"-sN", "--max-time", "600", ENGINE_BASE_ADDRESS + "/event"}};
  command.out = loomwise::Stdio::Pipe;
  loomwise::Result<loomwise::Child> child = loomwise::spawn(command);
  if (!child) return micros;
  {
    std::lock_guard lock(MUTEX);
    PROMPTED = true;
    CV.notify_all();
  }
  std::string pending;
  char buffer[8192];
  while (static_cast<int>(micros.size()) < DELTAS) {
    ssize_t n = ::read(child.value().stdout_fd(), buffer, sizeof buffer);
    if (n <= 0) break;
    Clock::time_point now = Clock::now();
    pending.append(buffer, static_cast<size_t>(n));
    take_deltas(pending, now, micros);
  }
  child.value().kill();
  return micros;
}

struct Figures {
  double median = 0, p90 = 0, p99 = 0, max = 0;
};

Figures figures(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  size_t n = micros.size();
  return {micros[n / 2], micros[n * 9 / 10], micros[n * 99 / 100], micros.back()};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/lw-bench-agent-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path data = tmpl;
  std::filesystem::create_directories(data / "projects" / "bench");
  PROJECT_DIR = (data / "projects" / "bench").string();
  loomwise::DATA_DIR.set(data);

  int engine_port = start_engine_standin();
  if (!engine_port) return 1;
  ENGINE_BASE_ADDRESS = "http://127.0.0.1:" + std::to_string(engine_port);
  loomwise::Result<int> control = loomwise::start_listening(data / "published", 0, chat_route);
  if (!control) {
    std::fprintf(stderr, "[loomwise] %s\n", control.error().c_str());
    return 1;
  }

  std::vector<double> run = measure_run(*control);
  std::vector<double> curl = measure_curl();
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  if (static_cast<int>(run.size()) != DELTAS || static_cast<int>(curl.size()) != DELTAS) {
    std::fprintf(stderr, "[loomwise] incomplete: %zu run deltas, %zu curl deltas\n", run.size(), curl.size());
    return 1;
  }
  Figures r = figures(run), c = figures(curl);
  std::printf("delta to text event over %d deltas: median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n",
              DELTAS, r.median, r.p90, r.p99, r.max);
  std::printf("peer, curl alone into a pipe:         median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n",
              c.median, c.p90, c.p99, c.max);
  std::printf("ratio run / curl: median %.2f, p99 %.2f\n", r.median / c.median, r.p99 / c.p99);
  std::printf("goal: median under 2000 us: %s\n", r.median < 2000 ? "met" : "missed");
  return 0;
}
