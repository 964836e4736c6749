// The writing side of the control server's HTTP/1.1: an answer's status line and
// headers in the route's order, its body from text, a file or a job's pipe, all on a
// plain socket. Every write gives up when the peer has gone or the socket's send
// time-out passes without progress.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "server/http.h"

namespace loomwise {

inline constexpr std::string_view SERVER_NAME = "Loomwise";

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), whatever the process locale.
std::string http_date(std::time_t now);

// "Name: value\r\n".
void add_header(std::string& out, std::string_view name, std::string_view value);
// "HTTP/1.1 404 Not Found\r\n".
void add_status_line(std::string& out, int status);

// Writes every byte of the pieces (at most four), in order; false when the peer has
// gone or a write made no progress within the socket's send time-out. `flags` are
// added to each sendmsg (MSG_MORE: more follows at once).
bool send_all(int fd, std::initializer_list<std::string_view> pieces, int flags = 0);

// Writes the route's answer on `fd`. Headers go out in the route's order, except that
// an answer from text or bytes starts with its "Content-Type" (the last one given, or
// "text/plain; charset=UTF-8" for a body without one); "Date" and "Server" follow
// unless the route gave its own, then the framing. `version` is the request's (11 for
// HTTP/1.1): an HTTP/1.0 stream is sent unframed and ends the connection. `closing`
// says the connection ends after this answer; `read_closed` that the peer has already
// shut down its sending side. False when the connection failed.
bool write_response(int fd, HttpResponse response, bool head, int version, bool closing,
                    bool read_closed);

// Sends the first `length` bytes of `file` straight from the page cache. False when the
// peer has gone, a piece made no progress within the send time-out, or the file ended
// early: the answer cannot be completed and the connection is to end.
bool send_file(int fd, int file, uint64_t length);

// Copies the job's `pipe` to `fd`, each piece sent at once (as a chunk when `chunked`);
// true when the pipe reached its end. With `watch_peer`, the peer's end closing while
// the job is silent ends the copy too.
bool pass_through(int fd, int pipe, bool chunked, bool watch_peer);

}  // namespace loomwise
