// The control server: the program's own HTTP server on port 4272, and the three
// process-wide values it sets for the rest of the program.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/app_handle.h"
#include "base/app_values.h"
#include "base/result.h"
#include "base/set_once.h"
#include "server/http.h"
#include "server/routes.h"

namespace loomwise {

inline constexpr int CONTROL_PORT = 4272;

// What other machines may hold: connections from peers other than loopback are capped
// per address and in all, and one over a cap is closed as it is accepted. Loopback
// peers are never counted or refused.
inline constexpr int MAX_CONNECTIONS_PER_LAN_ADDRESS = 32;
inline constexpr int MAX_LAN_CONNECTIONS = 256;
// A request's header must arrive whole within this time of its first byte; the
// connection is closed otherwise, however steadily the bytes trickle in.
inline constexpr std::chrono::seconds HEADER_TIME_LIMIT{10};
// A request from a peer other than loopback, header and body together, must arrive
// whole within this time of its first byte; the connection is closed otherwise. (Only
// a GET under "/p/" gets as far as its body: the peer rule refuses every other request
// from such a peer as soon as its header is in, without reading the body.)
inline constexpr std::chrono::seconds LAN_REQUEST_TIME_LIMIT{10};

// Set once by start_control_server, before the listening thread starts, as DATA_DIR
// and APP_HANDLE are; connection threads read it until the process is gone.
inline SetOnce<std::filesystem::path> SHELL_DIR;

// What became of the control server's listening socket: the listening thread records
// whether it could bind, and the start-up reads it before it points window "main" at
// the port, since whatever answers there when the bind failed is another program (or
// another copy of this one). Any thread may call every member; nothing blocks but
// wait().
class ListenReport {
 public:
  enum class State { NotStarted, Binding, Listening, Failed };
  struct Failure {
    int code;          // the errno of the bind or listen
    std::string text;  // the bind error's text, as on the failure line
  };

  ListenReport() = default;
  ListenReport(const ListenReport&) = delete;
  ListenReport& operator=(const ListenReport&) = delete;

  // NotStarted -> Binding, before the listening thread starts; false when a start has
  // already claimed this report (a later start reports nothing here).
  bool claim();
  void listening();
  void failed(int code, std::string text);
  // The state, after waiting up to `limit` for a thread that is still binding.
  State wait(std::chrono::milliseconds limit) const;
  // The bind failure; none unless the state is Failed.
  const Failure* failure() const;

 private:
  std::atomic<State> state_{State::NotStarted};
  SetOnce<Failure> failure_;
};

// The report of the first start_control_server of the process.
inline ListenReport CONTROL_LISTEN;
static_assert(std::is_trivially_destructible_v<ListenReport>);

// Creates `data_dir`/"published", sets the three values (first set wins) and starts
// the detached listening thread (run_control_server) on 0.0.0.0:`port`. Returns at
// once; a bind failure is reported by the listening thread on standard error and, for
// the first start of the process, in CONTROL_LISTEN. Called once, on the main thread;
// a listening thread that cannot be started ends the process.
void start_control_server(std::filesystem::path data_dir, std::filesystem::path shell_dir,
                          std::shared_ptr<AppHandle> app, int port = CONTROL_PORT);

// Body of the listening thread: raises the soft open-files limit to the hard one, binds
// 0.0.0.0:`port` and serves for the life of the process, each connection on a detached
// thread of its own. When the port cannot be bound, writes "[loomwise] control server
// failed to start: " and the error's text on standard error and returns. The outcome
// of the bind goes to `report` as well, when one is given.
void run_control_server(std::filesystem::path published, int port = CONTROL_PORT,
                        ListenReport* report = nullptr);

// Binds 127.0.0.1:`port` at once (0: a free port chosen by the system) and serves on a
// detached listening thread for the life of the process, as run_control_server does,
// each request answered by `route`. The bound port, or the bind error's text. For tests
// and benchmarks, which need the port before their first request (and may put routes
// of their own in front of route_request).
Result<int> start_listening(std::filesystem::path published, int port,
                            RouteHandler route = nullptr);

// Answers one request through `route` (route_request when null). A route that leaves
// the request unanswered, or throws, gives 500 with an empty body and no headers.
HttpResponse serve_request(const HttpRequest& request, const std::filesystem::path& published,
                           RouteHandler route = nullptr);

// The host name under which this machine's browsers are shown the pages of projects
// (previews and published sites): an origin of their own on the same server and port,
// a site apart from CONTROL_ORIGIN's, so that a page shares no storage or cookies with
// the UI and its requests to the program's routes count as another site's.
inline constexpr std::string_view PAGE_HOST_NAME = "localhost";

// Whether a "Host" value names this server as the UI's origin may: 127.0.0.1, localhost
// or [::1] (any case) with `port`. Any other name (one that a page of another site had
// resolved to this machine, or a local-network address) is refused for all but "/p/".
bool is_own_host(std::string_view host, int port);

// Whether a "Host" value is the page host with `port` (any case).
bool is_page_host(std::string_view host, int port);

// "http://localhost:<port>": the origin of the pages of projects.
std::string page_origin(int port);

// True for an IPv4 peer 127.x.x.x or exactly ::1; false when the peer is unknown.
bool is_loopback_peer(const HttpRequest& request);

// The peer rule: true when a peer other than loopback asks for anything but a GET under
// "/p/", which route_request then refuses with 403 "loopback only". The method, the
// target and the peer decide, so the server can tell as soon as the header is in.
bool is_refused_peer(const HttpRequest& request);

// The peer, host and origin rules: true when one of them refuses `request`, whose 403
// answer is then in `response`; also true for a browser's navigation to a page of a
// project on the UI's origin, answered with a redirect to the same target on the page
// host. On the page host only GET under "/preview/" and "/p/" passes. They read only the method, the target, the peer, the
// local port and the headers, never the body, so the server applies them as soon as a
// header is in and answers a refused request without reading its body.
bool answer_refused_request(const HttpRequest& request, HttpResponse& response);

// Answers one request: the peer, host and origin rules, preflights and the route table.
void route_request(const HttpRequest& request, HttpResponse& response,
                   const std::filesystem::path& published);

}  // namespace loomwise
