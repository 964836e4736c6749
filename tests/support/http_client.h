// A small HTTP/1.1 client over a real socket to 127.0.0.1, for tests that talk to a
// running control server. It sends bytes exactly as given and reads answers without
// interpreting more than the framing, so tests see the wire as a browser would.
// Every read has a deadline, so a server that hangs fails the test instead of CI.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loomwise::testing {

struct WireResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;  // de-chunked
  bool chunked = false;

  // The first header of this name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class WireClient {
 public:
  // Connects to 127.0.0.1:`port`; connected() tells whether that worked. With a
  // `source` address (IPv4, one of this machine's own) the connection comes from it.
  explicit WireClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::string_view source = {});
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;
  ~WireClient();

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Shuts down the sending side only (a half-close): answers can still be read.
  bool shutdown_send();
  // Reads the status line and headers of the next answer; none on timeout or close.
  std::optional<WireResponse> read_head();
  // Reads the body that `head` announces (Content-Length or chunked) into head.body.
  // For a HEAD request pass `head_request`: no body follows whatever the headers say.
  bool read_body(WireResponse& head, bool head_request = false);
  // One chunk of a chunked body as it arrives; none at the last (empty) chunk or on
  // error.
  std::optional<std::string> read_chunk();
  // A whole answer: read_head then read_body.
  std::optional<WireResponse> read_response(bool head_request = false);
  // True when the server has closed the connection (read gives end of data) within
  // the timeout.
  bool closed_by_server();
  void close();

 private:
  bool fill();
  std::optional<std::string> read_line();
  bool read_exact(size_t n, std::string& out);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

// One request on a fresh connection: "<method> <target> HTTP/1.1", a Host header of
// 127.0.0.1:<port> unless `headers` gives one, the headers, Content-Length when there
// is a body, then "Connection: close".
std::optional<WireResponse> http_request(int port, std::string_view method,
                                         std::string_view target, std::string_view body = "",
                                         std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace loomwise::testing
