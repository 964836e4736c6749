#include "server/response_writer.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <ostream>  // before Beast's status.hpp, which uses it undeclared

#include <boost/beast/http/status.hpp>

#include "base/text.h"

namespace loomwise {

namespace {

namespace http = boost::beast::http;

// Headers that belong to the connection, not to the answer: the framing is written
// here ("Content-Length" from the body, chunked transfer for a stream).
bool is_dropped_header(std::string_view name) {
  for (std::string_view dropped :
       {"Connection", "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length"})
    if (equals_ignore_ascii_case(name, dropped)) return true;
  return false;
}

// A line break in a name or value would end the header early and let the rest be read
// as headers or an answer of its own.
bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// True when the peer's end has shut down its sending side (its FIN has arrived).
bool peer_shut_down(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLRDHUP) != 0;
}

}  // namespace

// Spelled out by hand: strftime would follow the process locale, which the desktop
// toolkit sets from the environment.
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

void add_header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void add_status_line(std::string& out, int status) {
  http::status known = http::int_to_status(static_cast<unsigned>(status));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  if (known == http::status::unknown) {
    out += "Unknown";
  } else {
    auto reason = http::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
}

bool send_all(int fd, std::initializer_list<std::string_view> pieces, int flags) {
  iovec iov[4];
  size_t count = 0;
  for (std::string_view piece : pieces)
    if (!piece.empty() && count < std::size(iov))
      iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
  size_t first = 0;
  while (first < count) {
    msghdr message{};
    message.msg_iov = iov + first;
    message.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

bool write_response(int fd, HttpResponse response, bool head, int version, bool closing,
                    bool read_closed) {
  const bool streamed = response.stream.valid();
  const bool from_file = !streamed && response.file.valid();
  const bool chunked = streamed && version >= 11;
  if (streamed && !chunked) closing = true;  // an HTTP/1.0 stream ends with the connection

  std::optional<std::string_view> type;
  size_t type_at = 0;
  bool own_date = true, own_server = true;
  for (size_t i = 0; i < response.headers.size(); ++i) {
    const auto& [name, value] = response.headers[i];
    if (is_dropped_header(name) || has_line_break(name) || has_line_break(value)) continue;
    if (equals_ignore_ascii_case(name, "Content-Type")) {
      if (!type) type_at = i;
      type = value;  // a later one replaces an earlier one, in its place
    }
    own_date = own_date && !equals_ignore_ascii_case(name, "Date");
    own_server = own_server && !equals_ignore_ascii_case(name, "Server");
  }
  const bool type_first = !streamed || !type;
  if (!type && (streamed || from_file || !response.body.empty()))
    type = "text/plain; charset=UTF-8";

  std::string out;
  out.reserve(256 + 64 * response.headers.size());
  add_status_line(out, response.status);
  if (type && type_first) add_header(out, "Content-Type", *type);
  for (size_t i = 0; i < response.headers.size(); ++i) {
    const auto& [name, value] = response.headers[i];
    if (is_dropped_header(name) || has_line_break(name) || has_line_break(value)) continue;
    if (!equals_ignore_ascii_case(name, "Content-Type")) add_header(out, name, value);
    else if (i == type_at && !type_first) add_header(out, "Content-Type", *type);
  }
  if (own_date) add_header(out, "Date", http_date(std::time(nullptr)));
  if (own_server) add_header(out, "Server", SERVER_NAME);
  if (!streamed)
    add_header(out, "Content-Length",
               std::to_string(from_file ? response.file_length : response.body.size()));
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (closing) out += "Connection: close\r\n";
  else if (version < 11) out += "Connection: keep-alive\r\n";
  out += "\r\n";

  if (from_file && !head)
    return send_all(fd, {out}, response.file_length > 0 ? MSG_MORE : 0) &&
           send_file(fd, response.file.get(), response.file_length);
  // A stream's read end closes when `response` goes; the job's later writes fail
  // quietly.
  if (!streamed || head)
    return send_all(fd, {out, head ? std::string_view() : response.body});
  // Looked at before the answer begins, so that it cannot be the client's reaction
  // to the answer.
  const bool half_closed = read_closed || peer_shut_down(fd);
  return send_all(fd, {out}) &&
         pass_through(fd, response.stream.get(), chunked, /*watch_peer=*/!half_closed);
}

// Sends the first `length` bytes of `file` in pieces straight from the page cache, so
// that the connection holds no copy of the file however slowly its peer reads. False
// when the peer has gone, a piece made no progress within the socket's send time-out,
// or the file ended early (it was cut short after its length was taken):
// the answer cannot be completed and the connection ends.
bool send_file(int fd, int file, uint64_t length) {
  constexpr size_t PIECE = size_t{1} << 20;
  off_t offset = 0;
  while (static_cast<uint64_t>(offset) < length) {
    const size_t piece =
        static_cast<size_t>(std::min<uint64_t>(PIECE, length - static_cast<uint64_t>(offset)));
    ssize_t n = ::sendfile(fd, file, &offset, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  return true;
}

// Copies the job's pipe to the connection, each piece read sent at once as one chunk,
// so that the client sees every event the moment the job has written it; true when
// the pipe reached its end (every write end closed). A client that leaves while the
// job is silent is noticed on its socket (`watch_peer`: the peer's end closing), so
// the thread and the pipe's read end go then and not at the job's next event, which
// may never come. A peer that had shut down its sending side before the answer began
// only stopped sending: it is still reading, and its leaving shows when a write fails.
bool pass_through(int fd, int pipe, bool chunked, bool watch_peer) {
  char data[16384];
  for (;;) {
    pollfd fds[2] = {{pipe, POLLIN, 0},
                     {fd, static_cast<short>(watch_peer ? POLLRDHUP : 0), 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if ((fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(pipe, data, sizeof data);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return !chunked || send_all(fd, {"0\r\n\r\n"});
    std::string_view piece(data, static_cast<size_t>(n));
    if (!chunked) {
      if (!send_all(fd, {piece})) return false;
      continue;
    }
    char size[24];
    int length = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    if (!send_all(fd, {std::string_view(size, static_cast<size_t>(length)), piece, "\r\n"}))
      return false;
  }
}

}  // namespace loomwise
