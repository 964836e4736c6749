// The request and answer values that the control server's routes work on. The
// embedded HTTP server (control_server.cc) converts to and from them, so that routes
// and tests never depend on the server library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace loomwise {

struct HttpRequest {
  std::string method;  // as sent: "GET", "HEAD", "POST", any token
  std::string target;  // raw: path and query exactly as sent, never percent-decoded
  std::optional<std::string> remote_addr;  // peer address without port; none when unknown
  // The server's own port of the connection; none for a request that came through no
  // socket (tests), which counts as CONTROL_PORT.
  std::optional<int> local_port;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of this name (case-insensitive), none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  // 0 while unanswered: the server then answers 500 with an empty body.
  int status = 0;
  // In order. The server adds "Date" and "Server" and drops "Connection", "Trailer",
  // "Transfer-Encoding" and "Upgrade"; "Content-Type" defaults to
  // "text/plain; charset=UTF-8" when none is given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // For a file answered from its descriptor (in place of `body`): the open file and the
  // number of bytes to send from its start, which is the answer's "Content-Length". The
  // server sends it in bounded pieces, so a slow reader holds no copy of the file.
  UniqueFd file;
  uint64_t file_length = 0;
  // For an event stream: the read end of the job's pipe. The server sends what it reads
  // from it chunked, piece by piece, until end of data, then closes it.
  UniqueFd stream;

  bool answered() const { return status != 0; }
};

}  // namespace loomwise
