// The control server over real sockets: what the embedded server adds to every answer,
// event streams passed through piece by piece, one thread per connection, and input
// that must neither crash nor hang it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/control_server.h"
#include "server/responses.h"
#include "support/http_client.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

using namespace std::chrono_literals;
using testing::http_request;
using testing::WireClient;
using testing::WireResponse;

// A gate that a test opens to let its stream job go on.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

Gate RELEASE_JOB;     // the test lets the job write its second part
Gate JOB_FINISHED;    // the job has reached its end
std::atomic<bool> JOB_SAW_FAILED_WRITE{false};

// The tests' own routes in front of route_request: "/t/stream" is an event stream
// whose job writes, waits for the test, writes again and ends; "/t/until-gone" writes
// until its reader has gone; the others misbehave in one way each.
void test_routes(const HttpRequest& request, HttpResponse& response,
                 const std::filesystem::path& published) {
  const std::string& t = request.target;
  if (t == "/t/stream") {
    event_stream_response(response, true, [](UniqueFd out) {
      send_sse_event(out.get(), Json{{"t", "say"}, {"v", "one"}});
      RELEASE_JOB.wait();
      send_sse_event(out.get(), Json{{"t", "say"}, {"v", "two"}});
      JOB_FINISHED.open();
    });
  } else if (t == "/t/until-gone") {
    event_stream_response(response, false, [](UniqueFd out) {
      send_sse_event(out.get(), Json{{"t", "step"}, {"v", 1}});
      RELEASE_JOB.wait();
      // The reader has gone: keep writing as a job does; each write fails quietly once
      // the server has closed its end of the pipe.
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline) {
        send_sse_event(out.get(), Json{{"t", "step"}, {"v", 2}});
        if (::write(out.get(), ":\n", 2) < 0) {
          JOB_SAW_FAILED_WRITE = true;
          break;
        }
        std::this_thread::sleep_for(2ms);
      }
      send_sse_event(out.get(), Json{{"t", "done"}});
      JOB_FINISHED.open();
    });
  } else if (t == "/t/throws") {
    response.status = 200;
    response.body = "half an answer";
    throw std::runtime_error("route failed");
  } else if (t == "/t/unanswered") {
    response.headers.emplace_back("X-Left", "behind");
  } else if (t == "/t/headers") {
    response.status = 201;
    response.headers = {{"Connection", "upgrade"}, {"Upgrade", "websocket"},
                        {"Transfer-Encoding", "gzip"}, {"Trailer", "X-Sum"},
                        {"Content-Length", "999"}, {"X-Kept", "yes"}};
    response.body = "plain words";
  } else if (t == "/t/two-types") {
    response.status = 200;
    response.headers = {{"Content-Type", "text/html"}, {"Content-Type", "image/png"}};
    response.body = "x";
  } else {
    route_request(request, response, published);
  }
}

// "Sun, 06 Nov 1994 08:49:37 GMT": the fixed-length date of HTTP.
bool is_http_date(const std::string& date) {
  const std::string shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (date.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    char s = shape[i], d = date[i];
    if (s == '0' ? !std::isdigit(static_cast<unsigned char>(d))
                 : s == 'A' ? !std::isupper(static_cast<unsigned char>(d))
                            : s == 'a' ? !std::islower(static_cast<unsigned char>(d)) : d != s)
      return false;
  }
  return true;
}

class ControlServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& data = testing::shared_data_dir();
    shell_ = testing::isolate_environment() / "shell";
    testing::write_text(shell_ / "index.html", "<!doctype html><title>shell</title>");
    SHELL_DIR.set(shell_);
    testing::write_text(data / "published" / "site" / "a%20b.html", "percent name");
    Result<int> bound = start_listening(data / "published", 0, test_routes);
    ASSERT_TRUE(bound.ok()) << bound.error();
    port_ = *bound;
  }
  void SetUp() override {
    RELEASE_JOB.reset();
    JOB_FINISHED.reset();
  }

  static inline std::filesystem::path shell_;
  static inline int port_ = 0;
};

TEST_F(ControlServer, AddsDateAndServerAndKeepsRoutesHeaders) {
  std::optional<WireResponse> r = http_request(port_, "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<!doctype html><title>shell</title>");
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "http://127.0.0.1:4272");
  EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_TRUE(is_http_date(r->header("Date"))) << r->header("Date");
  EXPECT_FALSE(r->header("Server").empty());
}

TEST_F(ControlServer, HeadSendsStatusAndHeadersOnly) {
  // Two requests on one connection: a body sent after the HEAD answer would be read as
  // the start of the second answer.
  WireClient c(port_);
  ASSERT_TRUE(c.connected());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\n" + host + "\r\n"));
  std::optional<WireResponse> head = c.read_response(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);  // HEAD is not GET: no shell file for it
  EXPECT_EQ(head->header("Content-Type"), "application/json");
  EXPECT_EQ(head->header("Content-Length"), "21");  // the length of the body not sent
  ASSERT_TRUE(c.send("GET /api/nothing HTTP/1.1\r\n" + host + "\r\n"));
  std::optional<WireResponse> next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "<!doctype html><title>shell</title>");
}

TEST_F(ControlServer, EventsArriveOneByOneWhileTheJobRuns) {
  WireClient c(port_);
  ASSERT_TRUE(c.send("POST /t/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nAccept-Encoding: gzip, br\r\nContent-Length: 0\r\n\r\n"));
  std::optional<WireResponse> head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->chunked);
  EXPECT_FALSE(head->has_header("Content-Length"));
  EXPECT_FALSE(head->has_header("Content-Encoding"));  // never held back in a compressor
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->header("Access-Control-Allow-Origin"), "http://127.0.0.1:4272");

  // The first event arrives while the job still waits for the gate.
  std::optional<std::string> first = c.read_chunk();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "data: {\"t\":\"say\",\"v\":\"one\"}\n\n");

  // A short request on another connection is answered while the stream is open.
  std::optional<WireResponse> other = http_request(port_, "GET", "/api/missing-row");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);  // the shell bundle

  RELEASE_JOB.open();
  std::optional<std::string> second = c.read_chunk();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "data: {\"t\":\"say\",\"v\":\"two\"}\n\n");
  EXPECT_FALSE(c.read_chunk());  // the last chunk: the job closed its pipe
  EXPECT_TRUE(JOB_FINISHED.wait());
}

TEST_F(ControlServer, ClientLeavingMidStreamLetsTheJobRunToItsEnd) {
  JOB_SAW_FAILED_WRITE = false;
  {
    WireClient c(port_);
    ASSERT_TRUE(c.send("GET /t/until-gone HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(port_) + "\r\n\r\n"));
    ASSERT_TRUE(c.read_head());
    ASSERT_TRUE(c.read_chunk());
  }  // the client goes away
  RELEASE_JOB.open();
  ASSERT_TRUE(JOB_FINISHED.wait());
  EXPECT_TRUE(JOB_SAW_FAILED_WRITE);  // the server closed the read end
  std::optional<WireResponse> after = http_request(port_, "GET", "/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ControlServer, UnansweredOrFailedRouteGives500WithEmptyBody) {
  for (const char* target : {"/t/throws", "/t/unanswered"}) {
    std::optional<WireResponse> r = http_request(port_, "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 500) << target;
    EXPECT_EQ(r->body, "") << target;
    EXPECT_EQ(r->header("Content-Length"), "0") << target;
    EXPECT_FALSE(r->has_header("Content-Type")) << target;
    EXPECT_FALSE(r->has_header("X-Left")) << target;
  }
}

TEST_F(ControlServer, DropsConnectionHeadersAndDefaultsTheContentType) {
  std::optional<WireResponse> r = http_request(port_, "GET", "/t/headers");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "plain words");
  EXPECT_EQ(r->header("Content-Length"), "11");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(r->header("X-Kept"), "yes");
  EXPECT_FALSE(r->has_header("Upgrade"));
  EXPECT_FALSE(r->has_header("Trailer"));
  EXPECT_FALSE(r->has_header("Transfer-Encoding"));
  EXPECT_NE(r->header("Connection"), "upgrade");

  std::optional<WireResponse> typed = http_request(port_, "GET", "/t/two-types");
  ASSERT_TRUE(typed);
  int types = 0;
  for (const auto& [k, v] : typed->headers) types += k == "Content-Type";
  EXPECT_EQ(types, 1);
  EXPECT_EQ(typed->header("Content-Type"), "image/png");
}

TEST_F(ControlServer, HandsOverTheRawTargetAndAnswersWholeFiles) {
  // Percent signs stay in the file name; the query is cut off.
  std::optional<WireResponse> r = http_request(port_, "GET", "/p/site/a%20b.html?x=1&y");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "percent name");
  // No ranges and no compression, whatever the client asks.
  std::optional<WireResponse> whole = http_request(
      port_, "GET", "/p/site/a%20b.html", "", {{"Range", "bytes=0-2"}, {"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "percent name");
  EXPECT_FALSE(whole->has_header("Content-Range"));
  EXPECT_FALSE(whole->has_header("Content-Encoding"));
}

TEST_F(ControlServer, HostHeaderMustNameThisServer) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host, method, target;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, "GET", "/", 200},
      {"localhost:" + port, "GET", "/", 200},
      {"evil.example:" + port, "GET", "/", 403},
      {"localhost:4272", "GET", "/", 403},  // not the port this server listens on
      {"127.0.0.1", "GET", "/", 403},
      {"evil.example:" + port, "POST", "/api/projects", 403},
      {"evil.example:" + port, "GET", "/p/site/a%20b.html", 200},  // published sites
  };
  for (const Case& c : cases) {
    std::optional<WireResponse> r = http_request(port_, c.method, c.target, "", {{"Host", c.host}});
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target << " Host " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r->body, R"({"error":"forbidden"})") << c.host;
    }
  }
}

TEST_F(ControlServer, BadInputNeitherCrashesNorHangs) {
  struct Case {
    std::string name, request;
  } cases[] = {
      {"body not JSON", "POST /api/x HTTP/1.1\r\nContent-Length: 5\r\n\r\n{{{{{"},
      {"body not UTF-8", "POST /api/x HTTP/1.1\r\nContent-Length: 4\r\n\r\n\"\xff\xfe\""},
      {"empty body", "POST /api/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"no length", "POST /api/x HTTP/1.1\r\n\r\n"},
      {"two question marks", "GET /?a=1?b=2 HTTP/1.1\r\n\r\n"},
      {"chunked body", "POST /api/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"long target", "GET /" + std::string(7000, 'a') + " HTTP/1.1\r\n\r\n"},
      {"target over the limit", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n"},
      {"long target of slashes", "GET /preview" + std::string(7000, '/') + " HTTP/1.1\r\n\r\n"},
      {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n"},
      {"TRACE", "TRACE / HTTP/1.1\r\n\r\n"},
      {"CONNECT", "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n"},
      {"DELETE", "DELETE /api/auth/x HTTP/1.1\r\n\r\n"},
      {"no version", "GET /\r\n\r\n"},
      {"garbage", "\x01\x02\x03\r\n\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nnonsense\r\n\r\n"},
      {"truncated body", "POST /api/x HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    WireClient client(port_, 8s);
    ASSERT_TRUE(client.connected()) << c.name;
    client.send(c.request);
    if (c.name == "truncated body") {
      client.close();
      continue;
    }
    std::optional<WireResponse> r = client.read_response();
    // Some inputs get an answer, others only a closed connection; none is a server
    // failure, and the server goes on.
    if (r) {
      EXPECT_LT(r->status, 500) << c.name;
    } else {
      EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
  }
  std::optional<WireResponse> after = http_request(port_, "GET", "/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ControlServer, ManyConnectionsAtOnceAreEachAnswered) {
  // More connections than the library's own backlog and more than any pool would hold,
  // every one kept open until all are answered.
  constexpr int N = 64;
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < N; ++i) {
    clients.push_back(std::make_unique<WireClient>(port_));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  for (auto& c : clients)
    ASSERT_TRUE(c->send("GET /api/none HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\n\r\n"));
  for (auto& c : clients) {
    std::optional<WireResponse> r = c->read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(ControlServerStart, PortTakenPrintsTheFailureLineAndReturns) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);

  ::testing::internal::CaptureStderr();
  run_control_server(testing::isolate_environment() / "unused", taken);  // returns
  std::string err = ::testing::internal::GetCapturedStderr();
  ::close(holder);
  EXPECT_EQ(err, "[loomwise] control server failed to start: 0.0.0.0:" + std::to_string(taken) +
                     ": Address already in use\n");
}

}  // namespace
}  // namespace loomwise
