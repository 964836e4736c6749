// The one-page maker measured end to end: a scripted chat-completions server (the tests'
// python fake) streams deltas stamped with the monotonic clock at sending; the maker
// runs the real curl, reads the stream and writes "say" events through the real control
// server to a socket client, which notes when each stamp arrives. The same stream read
// straight from the fake by the same client is the peer: the difference of the two is
// what the maker adds. Then the maker's memory for a reply of about 1 MB, and for a
// make with one uploaded PDF of UPLOAD_MB megabytes, sent by curl from a file (so that
// only the server's copies count).
//
//   bench_maker [deltas] [upload_mb]        (defaults 3000 and 200; 0: no upload)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "base/base64.h"
#include "base/curl.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "server/control_server.h"
#include "support/pdf_maker.h"

namespace fs = std::filesystem;
using namespace loomwise;

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The source tree, from this file's own path as the build gave it.
fs::path source_dir() { return fs::path(__FILE__).parent_path().parent_path(); }

struct Fake {
  Child child;
  int port = 0;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

std::optional<Fake> start_fake() {
  Command command{.program = "python3",
                  .args = {(source_dir() / "tests/fakes/chat_completions.py").string()}};
  command.out = Stdio::Pipe;
  Result<Child> started = spawn(command);
  if (!started) return std::nullopt;
  Fake fake{std::move(started.value())};
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(fake.child.stdout_fd(), &c, 1) == 1) line += c;
  if (line.rfind("PORT ", 0) != 0) return std::nullopt;
  fake.port = std::stoi(line.substr(5));
  return fake;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads an HTTP answer to its end and calls `on_bytes` with each piece of the body as
// it arrives (chunked framing removed), so that the caller can time what it finds.
template <typename OnBytes>
void read_answer(int fd, OnBytes on_bytes) {
  std::string buffer;
  bool in_body = false, chunked = false;
  size_t chunk_left = 0;
  char data[65536];
  for (;;) {
    ssize_t n = ::read(fd, data, sizeof data);
    if (n <= 0) return;
    buffer.append(data, static_cast<size_t>(n));
    if (!in_body) {
      size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      chunked = buffer.substr(0, end).find("chunked") != std::string::npos;
      buffer.erase(0, end + 4);
      in_body = true;
    }
    if (!chunked) {
      on_bytes(std::string_view(buffer));
      buffer.clear();
      continue;
    }
    for (;;) {
      if (chunk_left == 0) {
        size_t lf = buffer.find("\r\n");
        if (lf == std::string::npos) break;
        if (lf == 0) {  // the line break after a chunk
          buffer.erase(0, 2);
          continue;
        }
        chunk_left = std::stoul(buffer.substr(0, lf), nullptr, 16);
        buffer.erase(0, lf + 2);
        if (chunk_left == 0) return;
      }
      size_t take = std::min(chunk_left, buffer.size());
      if (take == 0) break;
      on_bytes(std::string_view(buffer).substr(0, take));
      buffer.erase(0, take);
      chunk_left -= take;
    }
  }
}

// Collects the delay of every "<ns>;" stamp found in the text, at the moment it is seen.
struct StampDelays {
  std::string carry;
  std::vector<double> delays_ms;
  void see(std::string_view text, int64_t at) {
    carry += text;
    size_t from = 0;
    for (size_t semi; (semi = carry.find(';', from)) != std::string::npos; from = semi + 1) {
      size_t begin = semi;
      while (begin > from && carry[begin - 1] >= '0' && carry[begin - 1] <= '9') --begin;
      if (semi - begin >= 10) delays_ms.push_back(double(at - std::stoll(carry.substr(begin, semi - begin))) / 1e6);
    }
    carry.erase(0, from);
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

void post(int port, const std::string& path, const std::string& body,
          const std::vector<std::string>& extra_headers, StampDelays* stamps) {
  int fd = connect_to(port);
  if (fd < 0) return;
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n";
  for (const std::string& h : extra_headers) request += h + "\r\n";
  request += "\r\n" + body;
  (void)write_all(fd, request);
  read_answer(fd, [&](std::string_view bytes) {
    if (stamps) stamps->see(bytes, now_ns());
  });
  ::close(fd);
}

void script(const Fake& fake, const Json& answers) {
  (void)curl_json({"-X", "POST", "-d", json_compact(Json::array({answers})), fake.base() + "/_script"});
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "bench_maker [deltas, default 3000] [upload_mb, default 200; 0: no upload]";
  const int count = static_cast<int>(loomwise::bench::whole_argument(argc, argv, 1, 3000, 1, usage));
  const size_t upload_mb = static_cast<size_t>(loomwise::bench::whole_argument(argc, argv, 2, 200, 0, usage));
  char tmpl[] = "/tmp/lw-bench-maker-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path data = tmpl;
  fs::create_directories(data / "auth");
  fs::create_directories(data / "projects");
  (void)write_file_atomic(data / "auth" / "session.json", R"({"token":"bench"})", 0600);
  ::setenv("HOME", tmpl, 1);
  ::unsetenv("SCALEWAY_API_KEY");
  ::unsetenv("SCALEWAY_SECRET_KEY");

  std::optional<Fake> fake = start_fake();
  if (!fake) {
    std::fprintf(stderr, "the fake model server did not start\n");
    return 1;
  }
  ::setenv("LOOMWISE_GATEWAY_URL", fake->base().c_str(), 1);
  ::setenv("LOOMWISE_PROMPT_CORE_URL", (fake->base() + "/core.txt").c_str(), 1);
  DATA_DIR.set(data);
  Result<int> port = start_listening(data / "published", 0);
  if (!port) {
    std::fprintf(stderr, "control server: %s\n", port.error().c_str());
    return 1;
  }
  const Json stamped = {{"stamp", {{"count", count}, {"pace_us", 300}}}};

  // The peer: the same stream read straight from the fake.
  StampDelays direct;
  script(*fake, stamped);
  post(fake->port, "/v1/chat/completions", "{}", {}, &direct);

  // Through the maker and the control server.
  StampDelays maker;
  script(*fake, stamped);
  post(*port, "/api/make", json_compact(Json{{"text", "latency bench page"}}),
       {"Origin: http://127.0.0.1:4272"}, &maker);

  std::printf("deltas: %d sent, %zu timed direct, %zu timed through the maker\n", count,
              direct.delays_ms.size(), maker.delays_ms.size());
  std::printf("direct from the fake:  median %.3f ms  p99 %.3f ms\n", percentile(direct.delays_ms, 0.5),
              percentile(direct.delays_ms, 0.99));
  std::printf("through the maker:     median %.3f ms  p99 %.3f ms\n", percentile(maker.delays_ms, 0.5),
              percentile(maker.delays_ms, 0.99));
  std::printf("added by the maker:    median %.3f ms  p99 %.3f ms\n",
              percentile(maker.delays_ms, 0.5) - percentile(direct.delays_ms, 0.5),
              percentile(maker.delays_ms, 0.99) - percentile(direct.delays_ms, 0.99));

  // Memory for a reply of about 1 MB in pieces of 1,000 bytes.
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const long before = rss_kib();
  script(*fake, Json{{"filler", {{"bytes", 1 << 20}, {"piece", 1000}}}});
  auto started = std::chrono::steady_clock::now();
  post(*port, "/api/make", json_compact(Json{{"text", "memory bench page"}}),
       {"Origin: http://127.0.0.1:4272"}, nullptr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long peak = peak_rss_kib();
  auto page = read_file(data / "projects" / "memory-bench-page" / "index.html");
  std::printf("1 MB reply: page %zu bytes in %.2f s; resident %ld KiB before, peak %ld KiB (+%ld KiB)\n",
              page ? page->size() : 0, seconds, before, peak, peak - before);

  if (upload_mb > 0) {
    // One page of text and an unreferenced stream that makes the file big; the make
    // body is written to a file here and freed before the measurement begins.
    const fs::path body_file = data / "upload.json";
    {
      using namespace loomwise::testing;
      std::string filler(upload_mb * 1000 * 1000, '\0');
      for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>((i * 2654435761u) >> 13);
      std::string pdf = pdf_detail::assemble(
          {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R "
           ">> >> /Contents 5 0 R >>",
           "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>",
           pdf_detail::stream("", "BT /F1 10 Tf 40 760 Td (Upload bench notes) Tj ET"),
           pdf_detail::stream("", filler)});
      filler = std::string();
      std::ofstream(body_file) << json_compact(Json{
          {"text", "upload bench page"},
          {"docs", Json::array({Json{{"name", "big.pdf"}, {"data", base64_encode(pdf)}}})}});
    }
    script(*fake, Json{{"filler", {{"bytes", 4096}, {"piece", 1000}}}});
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = rss_kib();
    started = std::chrono::steady_clock::now();
    Result<Output> sent = run_command(
        {.program = "curl",
         .args = {"-s", "-o", "/dev/null", "-H", "Origin: http://127.0.0.1:4272", "-H",
                  "Content-Type: application/json", "--data-binary", "@" + body_file.string(),
                  "http://127.0.0.1:" + std::to_string(*port) + "/api/make"}},
        {}, std::chrono::seconds(300));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long upload_peak = peak_rss_kib();
    std::error_code size_ec;
    const auto body_size = fs::file_size(body_file, size_ec);
    std::printf("%zu MB PDF upload (%.0f MiB of JSON): %s in %.2f s; resident %ld KiB before, peak "
                "%ld KiB (+%.0f MiB, %.1fx the body)\n",
                upload_mb, double(body_size) / (1 << 20), sent && sent->status == 0 ? "made" : "failed",
                seconds, before, upload_peak, double(upload_peak - before) / 1024,
                double(upload_peak - before) * 1024 / double(body_size));
  }

  fake->child.kill();
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}
