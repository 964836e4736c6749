/*
 * Probes the engine's address in two ways: a bare TCP connect, and a minimal HTTP GET of the
 * configuration address whose reply need only begin with "HTTP/". engine_answers bounds the
 * connect, the send and the read of the status line by one deadline, using a non-blocking socket
 * and poll. wait_for_port and wait_for_engine repeat these probes with READINESS_PAUSE between
 * tries. engine_deadline turns the same budget into a time point for callers that run their own
 * wait.
 */
#include "engine/readiness.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/unique_fd.h"
#include "engine/engine_interface.h"

namespace loomwise {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds PAUSE = READINESS_PAUSE;

// Makes a blocking connect to each resolved address until one succeeds, and closes each socket at
// once; nothing is sent.
bool try_connect(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (addrinfo* a = found; a && !connected; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return connected;
}

}  // namespace

bool wait_for_port(const std::string& host, int port, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (try_connect(host, port)) return true;
    std::this_thread::sleep_for(PAUSE);
  }
  return false;
}

bool engine_answers(std::string_view base, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::string_view address = base;
  if (!address.starts_with("http://")) return false;
  address.remove_prefix(7);
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(address.substr(0, colon)), port(address.substr(colon + 1));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric flags mean no name lookup is done, so a host given by name fails here; only the first
  // result is tried.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  UniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol));
  // The connect is non-blocking, so EINPROGRESS means it is still under way; POLLOUT and SO_ERROR
  // below show how it ended.
  const bool connecting =
      fd.valid() && (::connect(fd.get(), found->ai_addr, found->ai_addrlen) == 0 || errno == EINPROGRESS);
  ::freeaddrinfo(found);
  if (!connecting) return false;
  auto ready = [&](short events) {
    for (;;) {
      // The time left is recomputed on each round, so retries after EINTR never extend the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd.get(), events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  };
  int error = 0;
  socklen_t size = sizeof error;
  if (!ready(POLLOUT) || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
    return false;
  // The request is far smaller than any socket buffer: one send takes it whole.
  const std::string request = "GET " + engine_config_url("") + " HTTP/1.1\r\nHost: " + host + ":" + port +
                              "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a peer that has closed into a failed send instead of SIGPIPE.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  constexpr std::string_view STATUS_LINE = "HTTP/";
  std::string head;
  // Reads until five bytes are in, asking only for what is missing, so at most five ever land in
  // the buffer. Any reply whose status line starts with "HTTP/" counts, whatever its status code.
  while (head.size() < STATUS_LINE.size()) {
    if (!ready(POLLIN)) return false;
    char buffer[8];
    ssize_t n = ::recv(fd.get(), buffer, STATUS_LINE.size() - head.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    head.append(buffer, static_cast<size_t>(n));
  }
  return head == STATUS_LINE;
}

bool wait_for_engine(std::string_view base, int attempts, std::chrono::milliseconds answer_limit) {
  // One deadline for the whole wait: an engine that takes connections and never answers
  // must not stretch it to attempts x (limit + pause).
  const Clock::time_point deadline = Clock::now() + attempts * PAUSE + answer_limit;
  for (int i = 0; i < attempts; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    if (engine_answers(base, std::min(answer_limit, left))) return true;
    left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds::zero(), PAUSE));
  }
  return false;
}

// Has the same shape as wait_for_engine's deadline, with one second in place of answer_limit,
// matching await_engine's one-second probe limit.
Clock::time_point engine_deadline(int attempts) { return Clock::now() + attempts * PAUSE + std::chrono::seconds(1); }

}  // namespace loomwise
