// The control server on cpp-httplib: binding, the thread per connection, and the
// conversion between the library's request and answer and our own HttpRequest and
// HttpResponse.
//
// The library as Debian ships it is a shared build, so its compile-time settings are
// fixed; three of them are worked around here because they decide its speed:
// Nagle's algorithm (set_tcp_nodelay), the five requests per keep-alive connection
// (set_keep_alive_max_count) and its listen backlog of 5, which loses connections in
// a burst (the socket is listened on again with SOMAXCONN before serving).
#include "server/control_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>

#include "base/files.h"

namespace loomwise {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SERVER_NAME = "Loomwise";

// One detached thread per connection: no pool and no limit, so that a long event
// stream never holds up another request.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    // A failure throws std::system_error out of the library's accept loop, which ends
    // the listening thread (serve_until_stopped).
    std::thread(std::move(fn)).detach();
  }
  void shutdown() override {}
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Headers that belong to the connection, not to the answer: the library writes its
// own framing ("Content-Length" from the body, chunked transfer for a stream).
bool is_dropped_header(std::string_view name) {
  for (std::string_view dropped :
       {"Connection", "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length"})
    if (iequals(name, dropped)) return true;
  return false;
}

// Values the library files among the request headers although no client sent them
// (and a client could send its own under these names).
bool is_library_pseudo_header(std::string_view name) {
  for (std::string_view pseudo : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
    if (iequals(name, pseudo)) return true;
  return false;
}

// IMF-fixdate, spelled out by hand: strftime would follow the process locale, which
// the desktop toolkit sets from the environment.
std::string http_date(std::time_t now) {
  static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday],
                tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

// The request as our routes see it. Takes the body over from the library's request.
HttpRequest take_request(httplib::Request& from) {
  HttpRequest to;
  to.method = from.method;
  to.target = from.target;
  if (!from.remote_addr.empty()) to.remote_addr = from.remote_addr;
  if (from.local_port > 0) to.local_port = from.local_port;
  for (const auto& [name, value] : from.headers)
    if (!is_library_pseudo_header(name)) to.headers.emplace_back(name, value);
  to.body = std::move(from.body);
  return to;
}

// One address of a connection as the kernel's socket tables give it: 8 hexadecimal
// digits (IPv4) or 32 (IPv6, four 32-bit words), each word printed as a number in the
// machine's own byte order, a colon, and the port in hexadecimal.
bool parse_table_address(std::string_view field, std::string& bytes, int& port) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return false;
  bytes.clear();
  for (size_t i = 0; i < colon; i += 8) {
    uint32_t word = 0;
    for (char c : field.substr(i, 8)) {
      int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                  : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
                                                             : -1;
      if (digit < 0) return false;
      word = word << 4 | static_cast<uint32_t>(digit);
    }
    bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
  }
  char* end = nullptr;
  std::string port_text(field.substr(colon + 1));
  long value = std::strtol(port_text.c_str(), &end, 16);
  if (end == port_text.c_str() || *end != '\0') return false;
  port = static_cast<int>(value);
  return true;
}

// The address bytes of a numeric host: 4 for IPv4, 16 for IPv6; empty when it is not one.
std::string address_bytes(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  return {};
}

// The inode of the TCP socket whose two ends are those of `request`, looked up in the
// kernel's socket tables; 0 when it is not there.
unsigned long connection_inode(const httplib::Request& request) {
  const std::string remote = address_bytes(request.remote_addr);
  const std::string local = address_bytes(request.local_addr);
  if (remote.empty()) return 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::optional<std::string> text = read_file(table);
    if (!text) continue;
    std::string_view rest = *text;
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the heading
    while (!rest.empty()) {
      size_t eol = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(std::min(rest.size(), eol + 1));
      // sl local rem st queues timer retransmits uid timeout inode ...
      std::string_view fields[10];
      size_t count = 0;
      for (size_t at = 0; count < 10;) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) break;
        size_t stop = std::min(line.find(' ', at), line.size());
        fields[count++] = line.substr(at, stop - at);
        at = stop;
      }
      if (count < 10) continue;
      std::string local_bytes, remote_bytes;
      int local_port = 0, remote_port = 0;
      if (!parse_table_address(fields[1], local_bytes, local_port) ||
          !parse_table_address(fields[2], remote_bytes, remote_port))
        continue;
      if (local_port != request.local_port || remote_port != request.remote_port ||
          remote_bytes != remote || (!local.empty() && local_bytes != local))
        continue;
      return std::strtoul(std::string(fields[9]).c_str(), nullptr, 10);
    }
  }
  return 0;
}

// The descriptor of the connection that `request` came in on (the library does not
// hand it to a handler); -1 when it cannot be found. The socket is found by its inode
// among the names of the process's descriptors, so no other thread's descriptor is
// ever used, even for a moment. Only the connection's own thread closes that socket,
// so the descriptor stays valid while this thread answers the request.
int connection_socket(const httplib::Request& request) {
  if (request.remote_port <= 0 || request.local_port <= 0) return -1;
  const unsigned long inode = connection_inode(request);
  if (inode == 0) return -1;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  char name[64];
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, name, sizeof name);
    if (n > 0 && std::string_view(name, static_cast<size_t>(n)) == wanted) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Copies what the route answered into the library's answer.
void give_response(HttpResponse from, const httplib::Request& request, httplib::Response& to) {
  to.status = from.status;
  to.set_header("Date", http_date(std::time(nullptr)));
  to.set_header("Server", std::string(SERVER_NAME));

  std::optional<std::string> content_type;
  for (auto& [name, value] : from.headers) {
    if (is_dropped_header(name)) continue;
    if (iequals(name, "Content-Type")) {
      content_type = std::move(value);  // a later one replaces an earlier one
      continue;
    }
    if (iequals(name, "Date") || iequals(name, "Server")) to.headers.erase(name);
    to.headers.emplace(std::move(name), std::move(value));
  }
  const bool streamed = from.stream.valid();
  if (!content_type && (streamed || !from.body.empty()))
    content_type = "text/plain; charset=UTF-8";

  if (!streamed || request.method == "HEAD") {
    if (content_type) to.set_header("Content-Type", *content_type);
    to.body = std::move(from.body);
    return;  // a stream's read end closes here; the job's later writes fail quietly
  }

  // Each piece read from the pipe goes out at once as one chunk, so the client sees
  // every event the moment the job has written it. The connection thread stays here
  // until every write end is closed or the client has gone. A client that leaves while
  // the job is silent is noticed on its socket (the peer's end of the connection
  // closing), so the thread and the connection end then and not at the job's next
  // event, which may never come; the pipe's read end closes with them.
  auto fd = std::make_shared<UniqueFd>(std::move(from.stream));
  const int socket = connection_socket(request);
  to.set_chunked_content_provider(
      *content_type,
      [fd, socket](size_t, httplib::DataSink& sink) {
        char buffer[16384];
        for (;;) {
          if (socket >= 0) {
            pollfd fds[2] = {{fd->get(), POLLIN, 0}, {socket, POLLRDHUP, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return false;
            if ((fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
            if (fds[0].revents == 0) continue;
          }
          ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return false;
          if (n == 0) {
            sink.done();
            return true;
          }
          return sink.write(buffer, static_cast<size_t>(n));
        }
      },
      [fd](bool) { fd->reset(); });
}

// The library's request is not const here: it is a local of the connection loop,
// handed to the handlers by const reference only.
httplib::Request& own(const httplib::Request& request) {
  return const_cast<httplib::Request&>(request);
}

void answer(const httplib::Request& request, httplib::Response& response,
            const fs::path& published, RouteHandler route) {
  HttpRequest ours = take_request(own(request));
  give_response(serve_request(ours, published, route), request, response);
}

struct BoundServer {
  httplib::Server* server;
  int port;
};

Result<BoundServer> bind_server(const std::string& host, int port, fs::path published,
                               RouteHandler route) {
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new ThreadPerConnection; };
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(1'000'000);

  auto listen_fd = std::make_shared<int>(-1);
  // Replaces the library's own options, which would also set SO_REUSEPORT and so let
  // a second program bind the same port.
  server->set_socket_options([listen_fd](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listen_fd = sock;
  });

  // The routes match on the raw target alone. The library's own path matching, range
  // requests and compression are switched off per request, before it reads the body:
  // the decoded path is replaced by "/" (its pattern match is a recursive regular
  // expression, costly on a long path), ranges are forgotten (the file routes answer
  // whole files), and "Accept-Encoding" is dropped so that no answer, an event stream
  // above all, is held back in a compressor.
  server->set_pre_routing_handler(
      [published, route](const httplib::Request& request, httplib::Response& response) {
        httplib::Request& req = own(request);
        req.path = "/";
        req.ranges.clear();
        req.headers.erase("Accept-Encoding");
        // A request without a length and not chunked has no body; the library would
        // instead wait for the client to close the connection.
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
          req.headers.emplace("Content-Length", "0");
        // Methods for which the library has no handler list are answered here.
        const std::string& m = req.method;
        if (m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" ||
            m == "DELETE" || m == "OPTIONS")
          return httplib::Server::HandlerResponse::Unhandled;
        answer(request, response, published, route);
        return httplib::Server::HandlerResponse::Handled;
      });
  auto handler = [published, route](const httplib::Request& request,
                                    httplib::Response& response) {
    answer(request, response, published, route);
  };
  server->Get("/", handler);  // GET and HEAD
  server->Post("/", handler);
  server->Put("/", handler);
  server->Patch("/", handler);
  server->Delete("/", handler);
  server->Options("/", handler);

  errno = 0;
  if (!server->bind_to_port(host, port)) {
    int err = errno;
    return make_error(host + ":" + std::to_string(port) + ": " +
                      (err ? errno_text(err) : std::string("cannot bind")));
  }
  // Listen again with a full backlog (Linux updates it in place).
  ::listen(*listen_fd, SOMAXCONN);
  sockaddr_in6 addr{};
  socklen_t len = sizeof addr;
  int bound = port;
  if (::getsockname(*listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    bound = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Never deleted: detached connection threads use the server until the process ends.
  return BoundServer{server.release(), bound};
}

void serve_until_stopped(httplib::Server* server) {
  try {
    server->listen_after_bind();
  } catch (const std::system_error& e) {
    // A connection thread could not be started: the server takes no further requests.
    std::fprintf(stderr, "[loomwise] control server stopped: %s\n", e.what());
    server->stop();
  }
}

void ignore_sigpipe() {
  // A client that goes away mid-answer, or a job writing to a stream whose reader has
  // gone, must never end the process.
  ::signal(SIGPIPE, SIG_IGN);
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

void run_control_server(fs::path published, int port) {
  ignore_sigpipe();
  Result<BoundServer> bound = bind_server("0.0.0.0", port, std::move(published), nullptr);
  if (!bound) {
    std::fprintf(stderr, "[loomwise] control server failed to start: %s\n",
                 bound.error().c_str());
    return;
  }
  serve_until_stopped(bound->server);
}

Result<int> start_listening(fs::path published, int port, RouteHandler route) {
  ignore_sigpipe();
  Result<BoundServer> bound = bind_server("127.0.0.1", port, std::move(published), route);
  if (!bound) return make_error(bound.error());
  httplib::Server* server = bound->server;
  std::thread([server] { serve_until_stopped(server); }).detach();
  return bound->port;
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
  try {
    std::thread(run_control_server, std::move(published), port).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::exit(101);
  }
}

}  // namespace loomwise
