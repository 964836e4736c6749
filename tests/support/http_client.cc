/*
 * Implements WireClient as one buffered socket. fill is the only reader: it polls with the timeout
 * and appends to buffer_. read_line, read_exact, read_head, read_chunk and read_body take bytes
 * from the front of that buffer, so bytes that arrive past one answer stay there for the next
 * read. http_request builds one request, sends it and reads one answer with these. A failed
 * connect leaves fd_ at -1, and every method then fails or does nothing.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace loomwise::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The length check comes first, so a name that is only a prefix, such as "Host" against
  // "Hostname", does not match.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string WireResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

bool WireResponse::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

WireClient::WireClient(int port, std::chrono::milliseconds timeout, std::string_view source)
    : timeout_(timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Binding to `source` before connect makes the connection come from that address; any failing
  // step closes the socket and leaves fd_ at -1.
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, std::string(source).c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  fd_ = fd;
}

WireClient::~WireClient() { close(); }

void WireClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting fd_ makes a second close, or the destructor after close, do nothing.
  fd_ = -1;
}

bool WireClient::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // send may write only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into an error return instead of SIGPIPE, and EINTR retries the call.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

bool WireClient::shutdown_send() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

bool WireClient::fill() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready;
  // The timeout bounds each wait for data, not a whole read; a poll cut short by EINTR starts
  // again with the full timeout.
  do ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char chunk[16384];
  ssize_t n;
  do n = ::recv(fd_, chunk, sizeof chunk, 0);
  while (n < 0 && errno == EINTR);
  // End of data and errors both return false, and callers cannot tell them apart.
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> WireClient::read_line() {
  for (;;) {
    // Only CRLF ends a line; a bare LF stays inside it.
    size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

bool WireClient::read_exact(size_t n, std::string& out) {
  while (buffer_.size() < n)
    if (!fill()) return false;
  out.append(buffer_, 0, n);
  buffer_.erase(0, n);
  return true;
}

std::optional<WireResponse> WireClient::read_head() {
  std::optional<std::string> status = read_line();
  if (!status || !status->starts_with("HTTP/1.")) return std::nullopt;
  WireResponse response;
  // In "HTTP/1.1 200 OK", offset 9 is just past "HTTP/1.1 ", so atoi reads 200.
  response.status = std::atoi(status->c_str() + 9);
  for (;;) {
    std::optional<std::string> line = read_line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    // Only spaces after the colon are skipped; trailing whitespace is kept, and an empty value
    // gives "".
    size_t start = line->find_first_not_of(' ', colon + 1);
    response.headers.emplace_back(line->substr(0, colon),
                                  start == std::string::npos ? "" : line->substr(start));
  }
  response.chunked = iequals(response.header("Transfer-Encoding"), "chunked");
  return response;
}

std::optional<std::string> WireClient::read_chunk() {
  std::optional<std::string> size_line = read_line();
  if (!size_line) return std::nullopt;
  // Base 16 parsing stops at ';', so chunk extensions are ignored: "1a;x" gives 26. A line with no
  // hex digits gives 0, which is treated as the last chunk.
  size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
  std::string data;
  if (!read_exact(size, data)) return std::nullopt;
  std::optional<std::string> end = read_line();
  // The last chunk and any error both give nullopt, and so does a trailer line after the last
  // chunk.
  if (!end || !end->empty() || size == 0) return std::nullopt;
  return data;
}

bool WireClient::read_body(WireResponse& head, bool head_request) {
  if (head_request) return true;
  if (head.chunked) {
    while (std::optional<std::string> chunk = read_chunk()) head.body += *chunk;
    return true;
  }
  if (head.has_header("Content-Length"))
    return read_exact(std::strtoul(head.header("Content-Length").c_str(), nullptr, 10), head.body);
  // With neither framing given, the body is everything read until the server closes the connection
  // or a wait times out.
  while (fill()) {
  }
  head.body = std::move(buffer_);
  // The buffer is cleared after the move because a moved-from string's contents are unspecified.
  buffer_.clear();
  return true;
}

std::optional<WireResponse> WireClient::read_response(bool head_request) {
  std::optional<WireResponse> head = read_head();
  if (!head || !read_body(*head, head_request)) return std::nullopt;
  return head;
}

bool WireClient::closed_by_server() {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  // A poll timeout reports the connection as still open. MSG_PEEK leaves any waiting byte in place
  // for later reads, and a peek of 0 bytes means the server closed the connection.
  if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
  char byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
}

std::optional<WireResponse> http_request(int port, std::string_view method,
                                         std::string_view target, std::string_view body,
                                         std::vector<std::pair<std::string, std::string>> headers) {
  WireClient client(port);
  if (!client.connected()) return std::nullopt;
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  // The Host check ignores case, so a caller's "host" header replaces the default.
  for (const auto& [k, v] : headers) has_host = has_host || iequals(k, "Host");
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Closing after one answer lets read_body read a body that has no length until the connection
  // ends.
  request += "Connection: close\r\n\r\n";
  request += body;
  if (!client.send(request)) return std::nullopt;
  return client.read_response(method == "HEAD");
}

}  // namespace loomwise::testing
