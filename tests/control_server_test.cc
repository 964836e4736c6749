// The control server over real sockets: what the embedded server adds to every answer,
// event streams passed through piece by piece, one thread per connection, and input
// that must neither crash nor hang it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "projects/publish.h"
#include "server/control_server.h"
#include "server/responses.h"
#include "support/http_client.h"
#include "support/private_network.h"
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

// Never destroyed: a stream's job may still open one while the program exits.
Gate& RELEASE_JOB = *new Gate;   // the test lets the job write its second part
Gate& JOB_FINISHED = *new Gate;  // the job has reached its end
Gate& CLIENT_SHUT = *new Gate;   // the test's client has shut down its sending side
std::atomic<bool> JOB_SAW_FAILED_WRITE{false};

// The tests' own routes in front of route_request: "/t/stream" is an event stream
// whose job writes, waits for the test, writes again and ends; "/t/until-gone" writes
// until its reader has gone; the others misbehave in one way each.
void test_routes(const HttpRequest& request, HttpResponse& response,
                 const std::filesystem::path& published) {
  const std::string& t = request.target;
  if (t == "/t/stream" || t == "/t/stream-after-shutdown") {
    // The second form answers only once the client has shut down its sending side, so
    // that the server sees the half-close before its answer begins, however the threads
    // are scheduled.
    if (t == "/t/stream-after-shutdown") CLIENT_SHUT.wait();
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
  } else if (t == "/t/one-event") {
    event_stream_response(response, false, [](UniqueFd out) {
      send_sse_event(out.get(), Json{{"type", "idle"}});
    });
  } else if (t == "/t/echo") {
    text_response(response, 200, request.body);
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
  } else if (t == "/t/line-breaks") {
    response.status = 200;
    response.headers = {{"X-Crlf", "a\r\nX-Injected: crlf"}, {"X-Lf", "a\nX-Injected: lf"},
                        {"X-Cr", "a\rX-Injected: cr"}, {"X-Name\r\nX-Injected", "name"},
                        {"Content-Type", "text/html\r\n\r\nsmuggled"}, {"X-Kept", "yes"}};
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

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers as they came, in order, with the value of "Date" checked and replaced by
// "<date>".
Headers headers_with_date_checked(const WireResponse& r) {
  Headers out = r.headers;
  for (auto& [name, value] : out)
    if (name == "Date") {
      EXPECT_TRUE(is_http_date(value)) << value;
      value = "<date>";
    }
  return out;
}

const Headers CORS = {{"Access-Control-Allow-Origin", "http://127.0.0.1:4272"},
                      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                      {"Access-Control-Allow-Headers", "Content-Type"}};

Headers concat(std::initializer_list<Headers> parts) {
  Headers out;
  for (const Headers& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class ControlServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& data = testing::shared_data_dir();
    shell_ = testing::isolate_environment() / "shell";
    testing::write_text(shell_ / "index.html", "<!doctype html><title>shell</title>");
    SHELL_DIR.set(shell_);
    testing::write_text(data / "published" / "site" / "a%20b.html", "percent name");
    testing::write_text(data / "projects" / "site" / "style.css", "p{}");
    Result<int> bound = start_listening(data / "published", 0, test_routes);
    ASSERT_TRUE(bound.ok()) << bound.error();
    port_ = *bound;
  }
  void SetUp() override {
    RELEASE_JOB.reset();
    JOB_FINISHED.reset();
    CLIENT_SHUT.reset();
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
  EXPECT_FALSE(head->has_header("Accept-Ranges"));   // ranges are never served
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

// A header whose name or value holds a line break would end early and let the rest be
// read as headers or body of their own: it is left out whole.
TEST_F(ControlServer, LeavesOutHeadersWithLineBreaks) {
  std::optional<WireResponse> r = http_request(port_, "GET", "/t/line-breaks");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "plain words");
  EXPECT_EQ(headers_with_date_checked(*r),
            (Headers{{"Content-Type", "text/plain; charset=UTF-8"}, {"X-Kept", "yes"}, {"Date", "<date>"},
                     {"Server", "Loomwise"}, {"Content-Length", "11"}, {"Connection", "close"}}));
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
      {"[::1]:" + port, "GET", "/", 200},
      {"localhost:" + port, "GET", "/", 403},  // the page host serves only pages
      {"localhost:" + port, "GET", "/p/site/a%20b.html", 200},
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

TEST_F(ControlServer, AnyMethodTokenIsRouted) {
  // Tokens no server library lists, a lower-case "get" (which is not GET) among them:
  // each reaches the route table and ends at its last row.
  for (const char* method : {"BREW", "FOO", "get", "M-SEARCH", "PROPFIND"}) {
    std::optional<WireResponse> r = http_request(port_, method, "/pot");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 404) << method;
    EXPECT_EQ(r->body, R"({"error":"not found"})") << method;
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "http://127.0.0.1:4272") << method;
  }
}

TEST_F(ControlServer, HeadersLeaveInTheRoutesOrder) {
  const Headers own = {{"Date", "<date>"}, {"Server", "Loomwise"}};
  const Headers json = {{"Content-Type", "application/json"}};
  const Headers css = {{"Content-Type", "text/css; charset=utf-8"}};
  const Headers events = {{"Content-Type", "text/event-stream; charset=utf-8"},
                          {"Cache-Control", "no-cache"}};
  const Headers chunked = {{"Transfer-Encoding", "chunked"}};
  RELEASE_JOB.open();  // the stream's job writes both events and ends
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
    std::string body;
  } cases[] = {
      {"BREW", "/pot", concat({json, CORS, own, {{"Content-Length", "21"}}}),
       R"({"error":"not found"})"},
      {"GET", "/preview/site/style.css",
       concat({css, CORS,
               {{"Content-Security-Policy",
                 "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads"}},
               own, {{"Content-Length", "3"}}}),
       "p{}"},
      // The make stream puts the CORS headers first, the chat stream has none.
      {"POST", "/t/stream", concat({CORS, events, own, chunked}),
       "data: {\"t\":\"say\",\"v\":\"one\"}\n\ndata: {\"t\":\"say\",\"v\":\"two\"}\n\n"},
      {"POST", "/t/one-event", concat({events, own, chunked}), "data: {\"type\":\"idle\"}\n\n"},
  };
  for (const Case& c : cases) {
    WireClient client(port_);
    ASSERT_TRUE(client.send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(port_) + "\r\nContent-Length: 0\r\n\r\n"));
    std::optional<WireResponse> r = client.read_response();
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(headers_with_date_checked(*r), c.headers) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
  }
}

TEST_F(ControlServer, BodiesOfAnyTypeAndSizeReachTheRoute) {
  // curl's -d sends "application/x-www-form-urlencoded", which some servers cap at a
  // few KiB.
  const std::string form = "text=" + std::string(20 * 1024, 'b');
  testing::TempDir dir("lw-form");
  testing::write_text(dir / "form", form);
  Result<Output> curl = run_command(
      {.program = "curl",
       .args = {"-s", "-d", "@" + (dir / "form").string(),
                "http://127.0.0.1:" + std::to_string(port_) + "/t/echo"},
       .out = Stdio::Pipe},
      {}, std::chrono::seconds(30));
  ASSERT_TRUE(curl.ok()) << curl.error();
  EXPECT_EQ(curl->status, 0);
  EXPECT_EQ(curl->out.size(), form.size());
  EXPECT_TRUE(curl->out == form);

  // A client that waits to be told before it sends a large body.
  const std::string big(2 << 20, 'x');
  WireClient client(port_);
  ASSERT_TRUE(client.send("POST /t/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(big.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
  std::optional<WireResponse> go_on = client.read_head();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(client.send(big));
  std::optional<WireResponse> echoed = client.read_response();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body.size(), big.size());
  EXPECT_TRUE(echoed->body == big);
}

TEST_F(ControlServer, HalfClosedRequestsAreAnswered) {
  // A client that shuts down its sending side after its requests is still reading:
  // every request it sent is answered, an event stream to its end, and then the
  // server closes the connection.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  {
    WireClient c(port_);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n" + host + "\r\nBREW /pot HTTP/1.1\r\n" + host + "\r\n"));
    ASSERT_TRUE(c.shutdown_send());
    std::optional<WireResponse> first = c.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "<!doctype html><title>shell</title>");
    std::optional<WireResponse> second = c.read_response();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 404);
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    WireClient c(port_);
    ASSERT_TRUE(c.send("POST /t/stream-after-shutdown HTTP/1.1\r\n" + host +
                       "Content-Length: 0\r\n\r\n"));
    ASSERT_TRUE(c.shutdown_send());
    CLIENT_SHUT.open();
    std::optional<WireResponse> head = c.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    std::optional<std::string> first = c.read_chunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "data: {\"t\":\"say\",\"v\":\"one\"}\n\n");
    RELEASE_JOB.open();
    std::optional<std::string> second = c.read_chunk();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "data: {\"t\":\"say\",\"v\":\"two\"}\n\n");
    EXPECT_FALSE(c.read_chunk());
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST_F(ControlServer, RefusalsBeforeRoutingCarryDateAndServer) {
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"request line far over the limit", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"target over the limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"header fields over the limit",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"body over the limit", "POST /t/echo HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"garbage", "\x01\x02\x03\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"no version", "GET /\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    WireClient client(port_);
    client.send(c.request);
    std::optional<WireResponse> r = client.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(headers_with_date_checked(*r),
              (Headers{{"Date", "<date>"}, {"Server", "Loomwise"}, {"Content-Length", "0"},
                       {"Connection", "close"}}))
        << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
}

TEST_F(ControlServer, BodiesWhoseEndCannotBeToldAreRefusedAndNothingAfterThemIsRead) {
  // Each request is followed in the same write by a second one; answering that one
  // would mean the first one's body had been read as a request.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n" + host + "\r\n";
  const std::string post = "POST /api/clientlog HTTP/1.1\r\n" + host;
  struct Case {
    std::string name, head;
    int status;
  } cases[] = {
      {"gzip", post + "Transfer-Encoding: gzip\r\n", 400},
      {"chunked, then gzip", post + "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"identity", post + "Transfer-Encoding: identity\r\n", 400},
      {"any token", post + "Transfer-Encoding: x-mine\r\n", 400},
      {"no coding at all", post + "Transfer-Encoding: ,\r\n", 400},
      {"gzip with a length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
       400},
      {"a length, then gzip",
       post + "Content-Length: " + std::to_string(smuggled.size()) + "\r\nTransfer-Encoding: gzip\r\n",
       400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked in one field, gzip in the next",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"gzip, then chunked", post + "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"gzip in one field, chunked in the next",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"HTTP/1.0 with chunked",
       "POST /t/echo HTTP/1.0\r\n" + host + "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
       400},
  };
  for (const Case& c : cases) {
    WireClient client(port_, 3s);
    ASSERT_TRUE(client.send(c.head + "\r\n" + "0\r\n\r\n" + smuggled)) << c.name;
    std::optional<WireResponse> r = client.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header("Connection"), "close") << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name << ": a second answer followed";
  }
}

TEST_F(ControlServer, EmptyLineBeforeARequestAndLaterMinorVersionsAreAccepted) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string shell = "<!doctype html><title>shell</title>";
  struct Case {
    std::string name, requests;
    std::vector<std::string> bodies;  // of the answers, all 200, on one connection
  } cases[] = {
      {"a CRLF after a body, before a pipelined request",
       "POST /t/echo HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc\r\nGET / HTTP/1.1\r\n" +
           host + "\r\n",
       {"abc", shell}},
      {"a CRLF before the first request", "\r\nGET / HTTP/1.1\r\n" + host + "\r\n", {shell}},
      {"HTTP/1.2 and HTTP/1.9, kept alive as 1.1",
       "GET / HTTP/1.2\r\n" + host + "\r\nGET / HTTP/1.9\r\n" + host + "\r\n", {shell, shell}},
  };
  for (const Case& c : cases) {
    WireClient client(port_, 3s);
    ASSERT_TRUE(client.send(c.requests)) << c.name;
    for (const std::string& body : c.bodies) {
      std::optional<WireResponse> r = client.read_response();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_EQ(r->body, body) << c.name;
      EXPECT_NE(r->header("Connection"), "close") << c.name;
    }
  }
  // The preflight's empty answer says its length.
  std::optional<WireResponse> preflight = http_request(port_, "OPTIONS", "/api/x");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->header("Content-Length"), "0");
}

TEST(ControlServerStart, PortTakenPrintsTheFailureLineReportsItAndReturns) {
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
  ListenReport report;
  ASSERT_TRUE(report.claim());
  EXPECT_FALSE(report.claim()) << "a second start reports nothing here";
  run_control_server(testing::isolate_environment() / "unused", taken, &report);  // returns
  std::string err = ::testing::internal::GetCapturedStderr();
  ::close(holder);
  const std::string text = "0.0.0.0:" + std::to_string(taken) + ": Address already in use";
  EXPECT_EQ(err, "[loomwise] control server failed to start: " + text + "\n");
  // What the start-up reads before it points the window at the port.
  EXPECT_EQ(report.wait(std::chrono::milliseconds(0)), ListenReport::State::Failed);
  ASSERT_NE(report.failure(), nullptr);
  EXPECT_EQ(report.failure()->code, EADDRINUSE);
  EXPECT_EQ(report.failure()->text, text);
}

// Another machine on the network, played by a second address on the loopback device
// of a network namespace of this test's own.
constexpr const char* LAN_ADDRESS = "10.9.9.9";
constexpr const char* LAN_CHILD = "LOOMWISE_LAN_NAMESPACE_CHILD";

// A connection from LAN_ADDRESS that sends the start of a request (by default of its
// header) and then one byte now and then, never finishing it.
class Trickler {
 public:
  explicit Trickler(int port,
                    std::string_view opening = "GET /p/site/ HTTP/1.1\r\nHost: 10.9.9.9\r\nX-Slow: ") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, LAN_ADDRESS, &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    fd_.reset(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      fd_.reset();
      return;
    }
    trickle(opening);
  }
  bool connected() const { return fd_.valid(); }
  void trickle(std::string_view bytes = "a") {
    if (fd_.valid()) (void)::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Whether the server still holds the connection (it has neither closed nor reset it).
  bool held() {
    if (!fd_.valid()) return false;
    char byte;
    ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd_.reset();
    return false;
  }

 private:
  UniqueFd fd_;
};

// Peers on another machine. Each of these tests runs in a child process of this
// program inside a network namespace of its own (a process with threads cannot enter a
// new user namespace, and the address must not show up on the machine): in the parent,
// SetUp runs the test again in the child and takes over its outcome, and the test's
// body returns at once (`parent()`).
class ControlServerLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(LAN_CHILD)) {
      parent_ = true;
      run_child();
      return;
    }
    if (std::optional<std::string> refused = testing::enter_private_network(LAN_ADDRESS))
      GTEST_SKIP() << "network namespaces are not allowed here: " << *refused;
    const auto& data = testing::shared_data_dir();
    auto shell = testing::isolate_environment() / "shell";
    testing::write_text(shell / "index.html", "shell");
    SHELL_DIR.set(shell);
    testing::write_text(data / "published" / "site" / "index.html", "published");
    Result<int> bound = start_listening(data / "published", 0);
    ASSERT_TRUE(bound.ok()) << bound.error();
    port_ = *bound;
    host_ = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  }

  bool parent() const { return parent_; }

  // One request from LAN_ADDRESS on a connection of its own.
  std::optional<WireResponse> lan_request(const std::string& request) {
    WireClient c(port_, std::chrono::seconds(10), LAN_ADDRESS);
    EXPECT_TRUE(c.connected());
    c.send(request);
    return c.read_response();
  }

  int port_ = 0;
  std::string host_;

 private:
  void run_child() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec) << ec.message();
    Result<Output> child = run_command(
        {.program = self.string(),
         .args = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
                  "--gtest_color=no"},
         .env = {{LAN_CHILD, "1"}},
         .out = Stdio::Pipe,
         .err = Stdio::Pipe},
        {}, std::chrono::seconds(240));
    ASSERT_TRUE(child.ok()) << child.error();
    if (child->out.find("[  SKIPPED ]") != std::string::npos && child->status == 0)
      GTEST_SKIP() << child->out;
    EXPECT_EQ(child->status, 0) << child->out << child->err;
    for (size_t at = child->out.find("[lan]"); at != std::string::npos; at = child->out.find("[lan]", at + 1))
      std::printf("%s\n", child->out.substr(at, child->out.find('\n', at) - at).c_str());
  }

  bool parent_ = false;
};

TEST_F(ControlServerLan, FloodFromAnotherMachineLeavesLoopbackAnswered) {
  if (parent()) return;
  const int port = port_;
  const std::string& host = host_;

  // Any method token from another machine meets the peer rule.
  std::optional<WireResponse> brew = lan_request("BREW /pot HTTP/1.1\r\n" + host + "\r\n");
  ASSERT_TRUE(brew);
  EXPECT_EQ(brew->status, 403);
  EXPECT_EQ(brew->body, R"({"error":"loopback only"})");
  EXPECT_FALSE(brew->has_header("Access-Control-Allow-Origin"));
  std::optional<WireResponse> site = lan_request("GET /p/site/ HTTP/1.1\r\n" + host + "\r\n");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->body, "published");

  // 1,500 connections from one address, each trickling a header that never ends.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const int count = static_cast<int>(std::min<rlim_t>(1500, files.rlim_cur / 2));
  std::vector<std::unique_ptr<Trickler>> flood;
  for (int i = 0; i < count; ++i) {
    flood.push_back(std::make_unique<Trickler>(port));
    ASSERT_TRUE(flood.back()->connected()) << i << ": " << errno_text(errno);
  }
  auto held = [&] {
    int n = 0;
    for (auto& t : flood) n += t->held();
    return n;
  };
  auto loopback_answer_ms = [&] {
    auto start = std::chrono::steady_clock::now();
    std::optional<WireResponse> r = http_request(port, "GET", "/");
    EXPECT_TRUE(r && r->status == 200 && r->body == "shell");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  const double first_ms = loopback_answer_ms();

  // The server holds a few dozen of them and closed the rest as it accepted them. Those
  // it holds end when their header's time is up, however steadily they trickle.
  std::this_thread::sleep_for(500ms);
  const int held_at_first = held();
  EXPECT_LE(held_at_first, MAX_CONNECTIONS_PER_LAN_ADDRESS);
  EXPECT_GT(held_at_first, 0);
  double worst_ms = first_ms;
  const auto give_up = std::chrono::steady_clock::now() + HEADER_TIME_LIMIT + 10s;
  int still_held = held_at_first;
  while (still_held > 0 && std::chrono::steady_clock::now() < give_up) {
    for (auto& t : flood) t->trickle();
    worst_ms = std::max(worst_ms, loopback_answer_ms());
    std::this_thread::sleep_for(500ms);
    still_held = held();
  }
  EXPECT_EQ(still_held, 0) << "connections still held past the header's time limit";
  std::printf("[lan] %d trickling connections from %s: %d held at once, loopback answered in "
              "%.1f ms at first, %.1f ms at worst\n",
              count, LAN_ADDRESS, held_at_first, first_ms, worst_ms);

  // The room they held is free again.
  flood.clear();
  std::optional<WireResponse> again = lan_request("GET /p/site/ HTTP/1.1\r\n" + host + "\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "published");
}

TEST_F(ControlServerLan, PublishedSitesHandOutNothingBeyondTheProject) {
  if (parent()) return;
  // A home folder with a key, and projects whose build output folder is a link: out to
  // that home (absolute and relative), and one that stays inside the project.
  testing::TempDir home("lw-lan-home");
  testing::write_text(home / ".ssh" / "id_ed25519", "PRIVATE KEY");
  testing::write_text(home / "index.html", "home page");
  const std::filesystem::path published = testing::shared_data_dir() / "published";
  struct Case {
    std::string name, folder;
    std::function<std::filesystem::path(const std::filesystem::path&)> target;
    bool publishes;
  } cases[] = {
      {"dist-home", "dist", [&](const auto&) { return home.path(); }, false},
      {"public-up", "public", [&](const auto& dir) { return std::filesystem::relative(home.path(), dir); }, false},
      {"dist-repo", "dist", [](const auto&) { return std::filesystem::path(".git"); }, false},
      {"out-inside", "out", [](const auto&) { return std::filesystem::path("site/out"); }, true},
  };
  for (const Case& c : cases) {
    const std::filesystem::path dir = projects_dir() / c.name;
    testing::write_text(dir / "package.json", R"({"private":true,"scripts":{"build":"true"}})");
    std::filesystem::create_directories(dir / "node_modules");
    testing::write_text(dir / "site" / "out" / "index.html", "built page");
    testing::write_text(dir / ".git" / "config", "[remote] PRIVATE KEY");
    std::filesystem::create_directory_symlink(c.target(dir), dir / c.folder);
    Result<std::string> url = publish_project(published, dir);
    EXPECT_EQ(url.ok(), c.publishes) << c.name << ": " << (url ? *url : url.error());
    if (!c.publishes && !url) {
      EXPECT_EQ(url.error(), "Build finished but no output folder (dist/build/out/public) was found.");
    }
  }
  // A link put into the published folder itself, and one inside a site.
  std::filesystem::create_directory_symlink(home.path(), published / "planted");
  std::filesystem::create_symlink(home / ".ssh" / "id_ed25519", published / "site" / "key");

  const std::pair<std::string, int> gets[] = {
      {"/p/dist-home/.ssh/id_ed25519", 404}, {"/p/dist-home/", 404},
      {"/p/public-up/.ssh/id_ed25519", 404}, {"/p/planted/.ssh/id_ed25519", 404},
      {"/p/site/key", 404},                  {"/p/dist-repo/config", 404},
      {"/p/out-inside/", 200},
  };
  for (const auto& [target, status] : gets) {
    std::optional<WireResponse> r = lan_request("GET " + target + " HTTP/1.1\r\n" + host_ + "\r\n");
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, status) << target;
    EXPECT_EQ(r->body.find("PRIVATE KEY"), std::string::npos) << target;
    if (status == 200) {
      EXPECT_EQ(r->body, "built page") << target;
    }
  }
}

TEST_F(ControlServerLan, RefusedRequestsAreAnsweredAtOnceWithoutTheirBody) {
  if (parent()) return;
  // The peer, origin and host rules need only the header: the body is neither asked
  // for nor awaited. A page of any web site can make the user's browser send the
  // loopback cases (a "simple" cross-origin POST, or DNS rebinding).
  const std::string post = "POST /api/clientlog HTTP/1.1\r\n" + host_;
  const std::string foreign_host = "Host: evil.example:" + std::to_string(port_) + "\r\n";
  const std::string cross_site = post + "Origin: http://evil.example\r\nContent-Type: text/plain\r\n";
  const std::string loopback_only = R"({"error":"loopback only"})";
  const std::string forbidden = R"({"error":"forbidden"})";
  struct Case {
    std::string name;
    const char* from;  // nullptr: loopback
    std::string head, body;
  } cases[] = {
      {"a large body announced, waiting for 100 Continue", LAN_ADDRESS,
       post + "Expect: 100-continue\r\nContent-Length: 100000000\r\n", loopback_only},
      {"a chunked body not yet sent", LAN_ADDRESS, post + "Transfer-Encoding: chunked\r\n", loopback_only},
      {"a GET outside /p/ with a body not yet sent", LAN_ADDRESS,
       "GET / HTTP/1.1\r\n" + host_ + "Content-Length: 1000\r\n", loopback_only},
      {"a preflight", LAN_ADDRESS, "OPTIONS /api/clientlog HTTP/1.1\r\n" + host_, loopback_only},
      {"a foreign origin announcing 256 MiB", nullptr,
       cross_site + "Content-Length: 268435456\r\n", forbidden},
      {"a foreign origin waiting for 100 Continue", nullptr,
       cross_site + "Expect: 100-continue\r\nContent-Length: 268435456\r\n", forbidden},
      {"a foreign host announcing 256 MiB", nullptr,
       "POST /api/clientlog HTTP/1.1\r\n" + foreign_host + "Content-Length: 268435456\r\n", forbidden},
      {"a foreign host with a chunked body", nullptr,
       "POST /api/make HTTP/1.1\r\n" + foreign_host + "Transfer-Encoding: chunked\r\n", forbidden},
  };
  for (const Case& c : cases) {
    WireClient client(port_, 4s, c.from ? c.from : "");
    ASSERT_TRUE(client.send(c.head + "\r\n")) << c.name;
    std::optional<WireResponse> r = client.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 403) << c.name;  // the first answer: no 100 Continue before it
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->header("Connection"), "close") << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
}

// The resident memory of this process, which is also the server's.
long resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

double mib(long bytes) { return static_cast<double>(bytes) / (1 << 20); }

TEST_F(ControlServerLan, BodiesOfRefusedRequestsAreNeverRead) {
  if (parent()) return;
  // Four cross-site POSTs from loopback that go on sending their 256 MiB bodies after
  // the refusal: the server drops what comes during its short linger and closes, so
  // the senders fail early and nothing of the bodies is kept.
  const std::string head = "POST /api/clientlog HTTP/1.1\r\n" + host_ +
                           "Origin: http://evil.example\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 268435456\r\n\r\n";
  const std::string piece(1 << 20, 'b');
  ASSERT_TRUE(http_request(port_, "GET", "/"));  // warmed up
  const long before = resident_bytes();
  long during = before;
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<WireClient>(port_, 5s));
    WireClient& c = *clients.back();
    ASSERT_TRUE(c.send(head)) << i;
    for (int sent = 0; sent < 64 && c.send(piece); ++sent) during = std::max(during, resident_bytes());
  }
  EXPECT_LT(mib(during - before), 32.0);
  for (int i = 0; i < 4; ++i) {
    std::optional<WireResponse> r = clients[i]->read_response();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 403) << i;
    EXPECT_EQ(r->body, R"({"error":"forbidden"})") << i;
  }
  std::printf("[lan] 4 refused POSTs sending their bodies: the process grew by %.1f MiB\n",
              mib(during - before));
}

TEST_F(ControlServerLan, TrickledBodyEndsWithinTheRequestsTimeLimit) {
  if (parent()) return;
  // A request that the peer rule lets through, whose body comes a byte at a time, each
  // well within the wait for progress of a single read.
  const auto start = std::chrono::steady_clock::now();
  Trickler slow(port_, "GET /p/site/ HTTP/1.1\r\n" + host_ + "Content-Length: 100000\r\n\r\n");
  ASSERT_TRUE(slow.connected());
  const auto give_up = start + LAN_REQUEST_TIME_LIMIT + 10s;
  while (slow.held() && std::chrono::steady_clock::now() < give_up) {
    slow.trickle();
    std::this_thread::sleep_for(300ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(slow.held()) << "still held past the request's time limit";
  EXPECT_LE(took, LAN_REQUEST_TIME_LIMIT + 3s);
  std::printf("[lan] trickled body ended after %.1f s\n", std::chrono::duration<double>(took).count());
}

TEST_F(ControlServerLan, EndlessChunkLinesAndTrailersHoldLittleMemory) {
  if (parent()) return;
  // Eight connections, each sending a chunk-size line or a trailer section of 32 MiB
  // that never ends. Held whole they would take the process up by a quarter of a GiB.
  const std::string head =
      "GET /p/site/ HTTP/1.1\r\n" + host_ + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string openings[] = {head + "1;a=", head + "0\r\nX-Trailer: "};
  const std::string piece(1 << 20, 'a');
  ASSERT_TRUE(lan_request("GET /p/site/ HTTP/1.1\r\n" + host_ + "\r\n"));  // warmed up
  const long before = resident_bytes();
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<WireClient>(port_, 5s, LAN_ADDRESS));
    WireClient& c = *clients.back();
    ASSERT_TRUE(c.send(openings[i % 2])) << i;
    // Sending ends early once the server has refused the request and closed.
    for (int mib = 0; mib < 32 && c.send(piece); ++mib) {
    }
  }
  const long during = resident_bytes();
  const double grown_mib = static_cast<double>(during - before) / (1 << 20);
  EXPECT_LT(grown_mib, 64.0);
  for (int i = 0; i < 8; ++i) {
    std::optional<WireResponse> r = clients[i]->read_response();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 400) << i;
    EXPECT_TRUE(clients[i]->closed_by_server()) << i;
  }
  std::printf("[lan] 8 endless chunk lines and trailers: the process grew by %.1f MiB\n", grown_mib);
}

// The byte at `at` of the big files below: no two neighbouring MiB alike, so that a
// piece sent twice, left out or out of place shows.
char big_file_byte(size_t at) { return static_cast<char>((at * 7 + (at >> 20) * 13) & 0xff); }

// Writes a file of `size` bytes of big_file_byte, a MiB at a time.
void write_big_file(const std::filesystem::path& path, size_t size) {
  std::filesystem::create_directories(path.parent_path());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << path;
  std::string piece(1 << 20, '\0');
  for (size_t at = 0; at < size; at += piece.size()) {
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = big_file_byte(at + i);
    ASSERT_TRUE(write_all(fd.get(), piece.substr(0, std::min(piece.size(), size - at))));
  }
}

// A connection that asks for a file and reads its answer slowly: a small receive buffer,
// and what has arrived taken now and then, a little at a time.
class SlowReader {
 public:
  SlowReader(int port, std::string_view source, const std::string& request)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int small = 16 * 1024;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, std::string(source).c_str(), &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
      fd_.reset();
  }
  bool connected() const { return fd_.valid(); }
  // Takes up to 16 KiB of what has arrived.
  void read_some() {
    char sink[16384];
    ssize_t n = fd_.valid() ? ::recv(fd_.get(), sink, sizeof sink, MSG_DONTWAIT) : -1;
    if (n > 0) received_ += static_cast<size_t>(n);
  }
  size_t received() const { return received_; }

 private:
  UniqueFd fd_;
  size_t received_ = 0;
};

TEST_F(ControlServerLan, BigFilesReachSlowReadersInPiecesAndFastReadersWhole) {
  if (parent()) return;
  // A file is sent from its descriptor, so a reader that takes 64 KiB a second holds
  // nothing of it in the process: were it read whole into each answer, 16 readers of a
  // 64 MiB file would hold a GiB.
  constexpr size_t SIZE = size_t{64} << 20;
  const auto& data = testing::shared_data_dir();
  write_big_file(data / "published" / "site" / "big.bin", SIZE);
  write_big_file(data / "projects" / "site" / "big.bin", SIZE);
  write_big_file(*SHELL_DIR.get() / "big.bin", SIZE);
  struct Case {
    const char* name;
    std::string_view from;
    const char* target;
    int readers;
    bool cors;
  } cases[] = {
      {"readers on another machine of a published site", LAN_ADDRESS, "/p/site/big.bin", 16, false},
      {"loopback readers of a preview", "127.0.0.1", "/preview/site/big.bin", 8, true},
      {"loopback readers of the shell bundle", "127.0.0.1", "/big.bin", 8, true},
  };
  for (const Case& c : cases) {
    const std::string request = std::string("GET ") + c.target + " HTTP/1.1\r\n" + host_ + "\r\n";
    const long before = resident_bytes();
    long during = before;
    {
      std::vector<std::unique_ptr<SlowReader>> readers;
      for (int i = 0; i < c.readers; ++i) {
        readers.push_back(std::make_unique<SlowReader>(port_, c.from, request));
        ASSERT_TRUE(readers.back()->connected()) << c.name << " " << i;
      }
      for (int round = 0; round < 8; ++round) {
        std::this_thread::sleep_for(250ms);
        for (auto& r : readers) r->read_some();
        during = std::max(during, resident_bytes());
      }
      for (auto& r : readers) EXPECT_GT(r->received(), 0u) << c.name;
    }
    EXPECT_LT(mib(during - before), 48.0) << c.name;
    std::printf("[lan] %d %s of a 64 MiB file: the process grew by %.1f MiB\n", c.readers, c.name,
                mib(during - before));

    // One that reads at full speed gets the file whole, with the headers of any file.
    WireClient fast(port_, 30s, c.from);
    ASSERT_TRUE(fast.send(request)) << c.name;
    std::optional<WireResponse> r = fast.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(r->header("Content-Type"), "application/octet-stream") << c.name;
    EXPECT_EQ(r->header("Content-Length"), std::to_string(SIZE)) << c.name;
    EXPECT_FALSE(r->chunked) << c.name;
    EXPECT_EQ(r->has_header("Access-Control-Allow-Origin"), c.cors) << c.name;
    ASSERT_EQ(r->body.size(), SIZE) << c.name;
    size_t wrong = 0;
    while (wrong < SIZE && r->body[wrong] == big_file_byte(wrong)) ++wrong;
    EXPECT_EQ(wrong, SIZE) << c.name << ": the first wrong byte";
    // The connection stays open for the next request.
    ASSERT_TRUE(fast.send("GET /p/site/ HTTP/1.1\r\n" + host_ + "\r\n")) << c.name;
    std::optional<WireResponse> next = fast.read_response();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->body, "published") << c.name;
  }
}

TEST_F(ControlServerLan, OversizedSettingsAndSessionFilesReadAsDamagedAtOnce) {
  if (parent()) return;
  // These files hold a few hundred bytes; one past 1 MiB is damaged and reads as an
  // unreadable one: the defaults, and no stored session.
  const auto& data = testing::shared_data_dir();
  testing::TempDir library("lw-library");
  const std::string library_path = library.path().string();
  auto get = [&](const char* target) {
    std::optional<WireResponse> r = http_request(port_, "GET", target);
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  const std::string default_packs = get("/api/packs");
  ASSERT_TRUE(default_packs.starts_with("200 {\"packs\":")) << default_packs;
  ASSERT_NE(default_packs.find("\"enabled\":false,\"id\":\"local-library\""), std::string::npos);
  const std::string no_folder = R"(200 {"path":"","count":0})";
  const std::string no_session = R"(200 {"token":null})";
  const size_t padded = (size_t{1} << 20) + 1;  // one byte past the bound
  const size_t huge = size_t{1} << 30;          // sparse: only the size is set
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string text;  // padded with spaces up to `size`
    size_t size;
    const char* target;
    std::string answer;
  } cases[] = {
      {"packs switching the library on, padded", data / "packs.json",
       R"({"local-library":{"enabled":true}})", padded, "/api/packs", default_packs},
      {"packs of 1 GiB of zeros", data / "packs.json", "", huge, "/api/packs", default_packs},
      {"a library folder, padded", data / "library_path.txt", library_path, padded, "/api/library",
       no_folder},
      {"a library folder of 1 GiB of zeros", data / "library_path.txt", "", huge, "/api/library",
       no_folder},
      {"a session, padded", data / "auth" / "session.json", R"({"token":"a.b.c","email":"e"})",
       padded, "/api/session-token", no_session},
      {"a session of 1 GiB of zeros", data / "auth" / "session.json", "", huge,
       "/api/session-token", no_session},
      // Within the bound, white space after the value changes nothing.
      {"a session just within the bound", data / "auth" / "session.json",
       R"({"token":"a.b.c","email":"e"})", padded - 1, "/api/session-token",
       R"(200 {"token":"a.b.c","email":"e"})"},
      {"a library folder just within the bound", data / "library_path.txt", library_path,
       padded - 1, "/api/library", R"(200 {"path":")" + library_path + R"(","count":0})"},
  };
  for (const Case& c : cases) {
    if (c.text.empty()) {
      testing::write_text(c.file, "");
      std::filesystem::resize_file(c.file, c.size);
    } else {
      testing::write_text(c.file, c.text + std::string(c.size - c.text.size(), ' '));
    }
    EXPECT_EQ(get(c.target), c.answer) << c.name;
    std::filesystem::remove(c.file);
  }
}

}  // namespace
}  // namespace loomwise
