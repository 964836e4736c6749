// The control server: a listening socket, one detached thread per connection, and the
// HTTP/1.1 framing of both directions on plain sockets. Requests are read with
// Boost.Beast's parser, which takes any method token, hands over the raw target and
// the headers in the order they were sent, and reads a body whatever its type; answers
// are written by response_writer.h, so their headers leave in exactly the order the
// route gave them. The caps on other machines' connections are lan_peers.h's.
//
// What a peer can hold is bounded here, before any route runs. Peers other than
// loopback get a few dozen connections per address and a few hundred in all; one over
// either cap is closed at accept, before a thread is made for it. Every request's
// header must arrive whole within HEADER_TIME_LIMIT of its first byte, however slowly
// the bytes trickle in, and such a peer's whole request within LAN_REQUEST_TIME_LIMIT.
// A request that the peer, host or origin rule refuses is answered as soon as its
// header is in: its body is neither asked for (no "100 Continue") nor read, and the
// connection ends. Loopback peers are never counted, so the UI's own requests never
// wait for room that other machines hold.
//
// What a connection holds is bounded too: its buffer never grows past MAX_BUFFER, so a
// chunk-size line or a trailer section that never ends is refused once it fills it,
// and a file is sent from its descriptor (sendfile), never copied whole into memory.
// A body's framing comes only from Content-Length or from a Transfer-Encoding whose
// last coding is chunked; any other Transfer-Encoding is refused and the connection
// closed, so that no byte of such a body is ever read as a request.
//
// Speed: TCP_NODELAY on every connection (Nagle's algorithm with delayed ACKs costs
// 40 ms a request), keep-alive with no request count, a SOMAXCONN backlog (a burst of
// new connections must not lose SYNs), one read and one write for a short request, and
// event streams passed through chunked the moment each event is written.
#include "server/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "base/threads.h"
#include "server/lan_peers.h"
#include "server/response_writer.h"

namespace loomwise {

namespace fs = std::filesystem;

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A keep-alive connection on which no next request begins within this time is closed.
constexpr auto IDLE_LIMIT = 5s;
// Each read of a request body and each write of an answer waits this long at most for
// progress.
constexpr auto IO_LIMIT = 5s;
// Above these a request is refused: a target longer than MAX_TARGET with 414, a
// request line and fields longer than MAX_HEADER with 431 (414 when the request line
// alone is too long), a body longer than MAX_BODY with 413.
constexpr size_t MAX_TARGET = 8192;
constexpr uint32_t MAX_HEADER = 64 * 1024;
constexpr uint64_t MAX_BODY = uint64_t{1} << 30;
// A connection's buffer of received bytes grows up to this. Twice the header limit, so
// that a header over its limit still fits and gets its own answer; a chunk-size line
// (size and extensions) or a trailer section that fills it gets 400.
constexpr size_t MAX_BUFFER = 2 * size_t{MAX_HEADER};

// Waits until `fd` has something to read (or an error or end to report); false when
// `deadline` passes first.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Transfer-Encoding lists the codings applied to a body, the last one applied last;
// several fields make one list. Only chunked is understood.
struct Codings {
  bool any = false;            // a Transfer-Encoding field was sent
  bool last_chunked = false;   // the last coding so far is chunked
  bool chunked_early = false;  // chunked came before another coding
  bool other = false;          // a coding other than chunked

  void add(std::string_view field) {
    any = true;
    while (!field.empty()) {
      size_t comma = field.find(',');
      std::string_view coding = field.substr(0, comma);
      field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
      coding = coding.substr(0, coding.find(';'));  // without its parameters
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      if (coding.empty()) continue;
      chunked_early = chunked_early || last_chunked;
      last_chunked = equals_ignore_ascii_case(coding, "chunked");
      other = other || !last_chunked;
    }
  }

  // 0 when a request of `version` can be read with these codings, else the status of
  // its refusal: 400 when the body's end cannot be told (chunked is not the last coding
  // or comes twice, or the request is HTTP/1.0, which has no chunked coding), 501 for a
  // coding that is not understood.
  int refusal(int version) const {
    if (!any) return 0;
    if (version < 11 || !last_chunked || chunked_early) return 400;
    return other ? 501 : 0;
  }
};

// Fills an HttpRequest from the parser's callbacks. The body is kept only for peers
// whose requests can reach a route that reads one; other peers' bodies are read and
// dropped, so that they hold no memory. The parser stops once the header is in
// (`eager` off), so that nothing of a body is taken before the peer, host and origin
// rules have seen the header; header_passed() then lets it take the body in large
// steps for the peers whose body is kept.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(HttpRequest& request, bool keep_body) : request_(request), keep_body_(keep_body) {
    header_limit(MAX_HEADER);
    body_limit(MAX_BODY);
    eager(false);
  }

  void header_passed() { eager(keep_body_); }

  const HttpRequest& request() const { return request_; }
  int version() const { return version_; }
  bool target_too_long() const { return target_too_long_; }
  bool has_request_line() const { return has_request_line_; }
  // The status of a refusal for the body's framing, 0 when none.
  int framing_refusal() const { return framing_refusal_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code& ec) override {
    if (target.size() > MAX_TARGET) {
      target_too_long_ = true;
      ec = http::error::bad_target;
      return;
    }
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version_ = version;
    has_request_line_ = true;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field field, string_view name, string_view value,
                     error_code&) override {
    // (The fields of a trailer section come here too, after the header.)
    if (field == http::field::transfer_encoding && !is_header_done())
      codings_.add(std::string_view(value.data(), value.size()));
    request_.headers.emplace_back(std::string(name.data(), name.size()),
                                  std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override {
    framing_refusal_ = codings_.refusal(version_);
    if (framing_refusal_ != 0) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (keep_body_ && length) request_.body.reserve(std::min<std::uint64_t>(*length, 1 << 24));
  }
  size_t on_body_impl(string_view body, error_code&) override { return take_body(body); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return take_body(body);
  }
  void on_finish_impl(error_code&) override {}

  size_t take_body(string_view body) {
    if (keep_body_) request_.body.append(body.data(), body.size());
    return body.size();
  }

  HttpRequest& request_;
  const bool keep_body_;
  int version_ = 11;
  bool target_too_long_ = false;
  bool has_request_line_ = false;
  Codings codings_;
  int framing_refusal_ = 0;
};

// A bound server. Never deleted: detached connection threads use it until the process
// ends.
struct Server {
  UniqueFd listener;
  int port = 0;
  fs::path published;
  RouteHandler route = nullptr;
  LanPeers lan{MAX_CONNECTIONS_PER_LAN_ADDRESS, MAX_LAN_CONNECTIONS};
};

// One connection, served on its own thread: requests one after another (keep-alive),
// each answered before the next is read.
class Connection {
 public:
  Connection(const Server& server, UniqueFd socket, std::string peer, bool loopback)
      : server_(server), socket_(std::move(socket)), peer_(std::move(peer)), loopback_(loopback) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void serve() {
    for (;;) {
      HttpRequest request;
      request.remote_addr = peer_;
      request.local_port = server_.port;
      RequestParser parser(request, /*keep_body=*/loopback_);
      HttpResponse refusal;
      const Read read = read_request(parser, refusal);
      if (read == Read::Nothing) return;
      // A refused request is answered without its body, and the connection ends: what
      // follows on it is that body.
      const bool refused = read == Read::Refused;
      // A peer that has shut down its sending side gets its answers, and the
      // connection ends once nothing it sent is left to answer.
      const bool closing =
          refused || !parser.keep_alive() || (read_closed_ && begin_ == end_);
      const bool head = request.method == "HEAD";
      HttpResponse response = refusal.answered()
                                  ? std::move(refusal)
                                  : serve_request(request, server_.published, server_.route);
      request = HttpRequest{};  // an event stream may run for long: free the body
      if (!write_response(socket_.get(), std::move(response), head, parser.version(), closing,
                          read_closed_))
        return;
      if (refused) linger();
      if (closing) return;
    }
  }

 private:
  enum class Got { Bytes, End, Nothing, Full };
  enum class Read {
    Whole,    // a whole request
    Refused,  // the header of a request that the peer, host or origin rule refuses;
              // its body unread
    Nothing,  // none: the connection is to end
  };

  // Receives what has arrived into the buffer, waiting until `deadline` at most. Full
  // when the buffer is at MAX_BUFFER and holds nothing but unparsed bytes.
  Got receive(Clock::time_point deadline) {
    if (begin_ == end_) begin_ = end_ = 0;
    constexpr size_t ROOM = 4096;
    if (buffer_.size() - end_ < ROOM && begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < ROOM && buffer_.size() < MAX_BUFFER)
      buffer_.resize(std::min(buffer_.size() * 2, MAX_BUFFER));
    if (end_ == buffer_.size()) return Got::Full;
    if (!wait_readable(socket_.get(), deadline)) return Got::Nothing;
    ssize_t n;
    do n = ::recv(socket_.get(), buffer_.data() + end_, buffer_.size() - end_, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return Got::Nothing;
    if (n == 0) return Got::End;
    end_ += static_cast<size_t>(n);
    return Got::Bytes;
  }

  std::string_view unparsed() const { return {buffer_.data() + begin_, end_ - begin_}; }

  // Reads one request through `parser`: Whole, or Refused once the header of a request
  // that the rules refuse is in (refused_at_header). Nothing when the connection is to
  // end: the peer closed it or went silent between requests, the header (or a LAN
  // peer's request) did not arrive within its time, the request ended early, or it was
  // refused with an answer here.
  Read read_request(RequestParser& parser, HttpResponse& refusal) {
    // Both set at the request's first byte; the second only for a peer not loopback.
    std::optional<Clock::time_point> header_deadline;
    Clock::time_point request_deadline = Clock::time_point::max();
    RequestLine line;
    bool header_checked = false;
    bool continued = false;
    for (;;) {
      if (begin_ < end_) {
        if (!header_deadline) {
          header_deadline = Clock::now() + HEADER_TIME_LIMIT;
          if (!loopback_) request_deadline = Clock::now() + LAN_REQUEST_TIME_LIMIT;
        }
        if (!line.checked && !check_request_line(line)) {
          // wait for more below
        } else {
          boost::beast::error_code ec;
          std::string_view bytes = unparsed();
          size_t used = parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
          begin_ += used;
          if (ec == http::error::need_more) {
            // wait for more below
          } else if (ec) {
            refuse(refusal_status(ec, parser));
            return Read::Nothing;
          } else {
            if (!header_checked && parser.is_header_done()) {
              header_checked = true;
              if (refused_at_header(parser.request(), refusal)) return Read::Refused;
              parser.header_passed();
            }
            if (parser.is_done()) return Read::Whole;
            if (used > 0) continue;
          }
        }
      }
      if (parser.is_header_done() && !continued) {
        continued = true;
        if (expects_continue(parser)) send_all(socket_.get(), {"HTTP/1.1 100 Continue\r\n\r\n"});
      }
      if (read_closed_) return Read::Nothing;
      const Clock::time_point deadline =
          !header_deadline            ? Clock::now() + IDLE_LIMIT
          : !parser.is_header_done() ? std::min(*header_deadline, request_deadline)
                                      : std::min(Clock::now() + IO_LIMIT, request_deadline);
      switch (receive(deadline)) {
        case Got::Bytes:
          break;
        case Got::End:
          // A half-close, or the end of the connection: a request already whole is
          // answered, one cut short is not.
          read_closed_ = true;
          if (header_deadline && parser.is_header_done()) {
            boost::beast::error_code ec;
            parser.put_eof(ec);
            return !ec && parser.is_done() ? Read::Whole : Read::Nothing;
          }
          return Read::Nothing;
        case Got::Nothing:
          return Read::Nothing;
        case Got::Full:
          // A header over its limit is refused by the parser before the buffer fills,
          // so this is a chunk-size line or a trailer section without end.
          refuse(parser.is_header_done() ? 400 : 431);
          return Read::Nothing;
      }
    }
  }

  // What is known of the request line before the parser has it.
  struct RequestLine {
    bool checked = false;      // the line is whole and was looked at
    bool past_start = false;   // the first byte that may be skipped is behind
    size_t scanned = 0;        // bytes of it seen without its end
  };

  // Two repairs the parser does not make, done on the unparsed bytes before it sees the
  // request line: one empty line before it (a CRLF after a body, before a pipelined
  // request) is skipped, and a version HTTP/1.x with x > 1 is read as HTTP/1.1 (a later
  // minor version can be answered as the highest one known). True once the line is
  // whole and can be parsed; false while more bytes are needed.
  bool check_request_line(RequestLine& line) {
    char* bytes = buffer_.data() + begin_;
    size_t size = end_ - begin_;
    if (!line.past_start) {
      if (bytes[0] == '\r') {
        if (size < 2) return false;
        if (bytes[1] == '\n') {
          begin_ += 2;
          bytes += 2;
          size -= 2;
        }
      }
      line.past_start = true;
    }
    if (size == 0) return false;
    auto* eol = static_cast<char*>(std::memchr(bytes + line.scanned, '\n', size - line.scanned));
    if (!eol) {
      line.scanned = size;
      // A line this long is the parser's to refuse, with its own answer.
      line.checked = size >= MAX_HEADER;
      return line.checked;
    }
    line.checked = true;
    // "... HTTP/1.x\r\n": x at eol - 2.
    constexpr std::string_view VERSION = " HTTP/1.";
    const size_t length = static_cast<size_t>(eol - bytes) + 1;
    if (length >= VERSION.size() + 3 && eol[-1] == '\r' && eol[-2] > '1' && eol[-2] <= '9' &&
        std::string_view(eol - 2 - VERSION.size(), VERSION.size()) == VERSION)
      eol[-2] = '1';
    return true;
  }

  // Whether the rules that come before any route refuse the request, judged on its
  // header alone. route_request's peer, host and origin rules answer it here, in
  // `refusal`. A server given routes of its own (tests, benchmarks: they serve other
  // hosts) keeps only the peer rule here, and its routes answer the refused request.
  bool refused_at_header(const HttpRequest& request, HttpResponse& refusal) const {
    if (server_.route) return is_refused_peer(request);
    return answer_refused_request(request, refusal);
  }

  // A client that asks to be told before it sends its body (curl does for large ones).
  static bool expects_continue(const RequestParser& parser) {
    if (parser.is_done() || parser.version() < 11) return false;
    std::optional<std::string> expect = parser.request().header("Expect");
    return expect && equals_ignore_ascii_case(*expect, "100-continue");
  }

  int refusal_status(const boost::beast::error_code& ec, const RequestParser& parser) const {
    if (parser.framing_refusal() != 0) return parser.framing_refusal();
    if (ec == http::error::body_limit) return 413;
    if (parser.target_too_long()) return 414;
    if (ec == http::error::header_limit) {
      if (parser.has_request_line()) return 431;
      // The request line is still at the start of what is not parsed.
      size_t line_end = unparsed().find('\n');
      return line_end == std::string_view::npos || line_end > MAX_TARGET ? 414 : 431;
    }
    return 400;
  }

  // Answers a request that never reaches a route, then ends the connection.
  void refuse(int status) {
    std::string out;
    add_status_line(out, status);
    add_header(out, "Date", http_date(std::time(nullptr)));
    add_header(out, "Server", SERVER_NAME);
    out += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    if (send_all(socket_.get(), {out})) linger();
  }

  // After the last answer on a connection whose peer may still be sending: what it
  // sends is dropped for a moment, unparsed, so that closing with unread bytes does not
  // reset the connection before the answer is read.
  void linger() {
    ::shutdown(socket_.get(), SHUT_WR);
    const Clock::time_point until = Clock::now() + 1s;
    size_t dropped = 0;
    char sink[16384];
    while (dropped < (size_t{8} << 20) && wait_readable(socket_.get(), until)) {
      ssize_t n = ::recv(socket_.get(), sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }

  const Server& server_;
  const UniqueFd socket_;
  const std::string peer_;
  const bool loopback_;
  // Bytes received: [begin_, end_) are not yet parsed (the rest of a request, or the
  // next one when the client sends before it has its answer).
  std::vector<char> buffer_ = std::vector<char>(16384);
  size_t begin_ = 0, end_ = 0;
  bool read_closed_ = false;  // the peer has shut down its sending side
};

// Each connection holds a descriptor, and a desktop session's soft limit is often
// 1024: it is raised to the hard limit, once.
void raise_open_files_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

void ignore_sigpipe() {
  // A job writing to a stream whose reader has gone must never end the process (the
  // sockets are written with MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);
}

// The bound server, or the error's text (and its errno in *error_code).
Result<Server*> bind_server(const std::string& host, int port, fs::path published,
                            RouteHandler route, int* error_code = nullptr) {
  ignore_sigpipe();
  raise_open_files_limit();
  auto failure = [&](int err) {
    if (error_code) *error_code = err;
    return make_error(host + ":" + std::to_string(port) + ": " + errno_text(err));
  };
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return failure(errno);
  int yes = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return failure(EINVAL);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0)
    return failure(errno);
  socklen_t length = sizeof addr;
  int bound = port;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    bound = ntohs(addr.sin_port);
  auto* server = new Server;
  server->listener = std::move(listener);
  server->port = bound;
  server->published = std::move(published);
  server->route = route;
  return server;
}

// The listening loop: accepts each connection and starts its thread. Ends only when a
// thread cannot be started (the server then takes no further requests).
void accept_connections(Server* server) {
  for (;;) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    int fd = ::accept4(server->listener.get(), reinterpret_cast<sockaddr*>(&addr), &length,
                       SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the connections wait in the backlog until some
      // are released.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    UniqueFd socket(fd);
    const bool loopback = (ntohl(addr.sin_addr.s_addr) >> 24) == 127;
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    if (!loopback && !server->lan.take(text)) continue;  // over a cap: closed here, no thread
    LanSlot slot = loopback ? LanSlot() : LanSlot(&server->lan, text);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    timeval send_limit{std::chrono::duration_cast<std::chrono::seconds>(IO_LIMIT).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    try {
      std::thread([server, socket = std::move(socket), peer = std::string(text), loopback,
                   slot = std::move(slot)]() mutable {
        try {
          Connection(*server, std::move(socket), std::move(peer), loopback).serve();
        } catch (...) {
          // Out of memory for a request: this connection ends, the others go on.
        }
      }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "[loomwise] control server stopped: %s\n", e.what());
      server->listener.reset();
      return;
    }
  }
}

}  // namespace

HttpResponse serve_request(const HttpRequest& request, const fs::path& published,
                           RouteHandler route) {
  HttpResponse response;
  try {
    (route ? route : route_request)(request, response, published);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[loomwise] request failed: %s\n", e.what());
    response = HttpResponse{};
  } catch (...) {
    std::fprintf(stderr, "[loomwise] request failed\n");
    response = HttpResponse{};
  }
  if (!response.answered()) {
    response = HttpResponse{};
    response.status = 500;
  }
  return response;
}

bool ListenReport::claim() {
  State expected = State::NotStarted;
  return state_.compare_exchange_strong(expected, State::Binding);
}

void ListenReport::listening() { state_.store(State::Listening, std::memory_order_release); }

void ListenReport::failed(int code, std::string text) {
  failure_.set(Failure{code, std::move(text)});
  state_.store(State::Failed, std::memory_order_release);
}

ListenReport::State ListenReport::wait(std::chrono::milliseconds limit) const {
  // Polled rather than signalled: the report is never destroyed (readers may be
  // detached threads at exit), and a bind takes microseconds.
  const Clock::time_point end = Clock::now() + limit;
  State state = state_.load(std::memory_order_acquire);
  while (state == State::Binding && Clock::now() < end) {
    std::this_thread::sleep_for(5ms);
    state = state_.load(std::memory_order_acquire);
  }
  return state;
}

const ListenReport::Failure* ListenReport::failure() const {
  return state_.load(std::memory_order_acquire) == State::Failed ? failure_.get() : nullptr;
}

void run_control_server(fs::path published, int port, ListenReport* report) {
  int error_code = 0;
  Result<Server*> bound = bind_server("0.0.0.0", port, std::move(published), nullptr, &error_code);
  if (!bound) {
    std::fprintf(stderr, "[loomwise] control server failed to start: %s\n",
                 bound.error().c_str());
    if (report) report->failed(error_code, bound.error());
    return;
  }
  if (report) report->listening();
  accept_connections(*bound);
}

Result<int> start_listening(fs::path published, int port, RouteHandler route) {
  Result<Server*> bound = bind_server("127.0.0.1", port, std::move(published), route);
  if (!bound) return make_error(bound.error());
  Server* server = *bound;
  std::thread(accept_connections, server).detach();
  return server->port;
}

void start_control_server(fs::path data_dir, fs::path shell_dir, std::shared_ptr<AppHandle> app,
                          int port) {
  fs::path published = data_dir / "published";
  std::error_code ignored;
  fs::create_directories(published, ignored);
  DATA_DIR.set(std::move(data_dir));
  SHELL_DIR.set(std::move(shell_dir));
  APP_HANDLE.set(std::move(app));
  ignore_sigpipe();
  ListenReport* report = CONTROL_LISTEN.claim() ? &CONTROL_LISTEN : nullptr;
  spawn_detached([published = std::move(published), port, report]() mutable {
    run_control_server(std::move(published), port, report);
  });
}

}  // namespace loomwise
