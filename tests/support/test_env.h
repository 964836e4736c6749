// Shared test support: an isolated environment for every test program.
//
// isolate_environment() points HOME and the XDG directories at a fresh temporary tree
// and registers a recording URL handler as the default for http, https and mailto
// (mimeapps.list in XDG_CONFIG_HOME, and BROWSER, which xdg-open uses when there is
// no display), so that nothing a test opens reaches a real browser. shared_data_dir()
// also sets the process-wide DATA_DIR (set once per process) to a directory in that
// tree.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http.h"

namespace loomwise::testing {

namespace fs = std::filesystem;

// A temporary directory removed (with everything in it) when the value goes away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "lw-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rest) const { return path_ / rest; }

 private:
  fs::path path_;
};

// The root of the isolated tree (HOME is root/"home"). Idempotent.
const fs::path& isolate_environment();

// DATA_DIR for this test program (root/"data"), created and set once.
const fs::path& shared_data_dir();

// The addresses that the recording URL handler has received, oldest first.
std::vector<std::string> recorded_urls();

// Writes a file, creating parent directories.
void write_text(const fs::path& path, std::string_view text);

// Calls route_request with a plain request value; published dir = DATA_DIR/"published".
HttpResponse call_route(std::string method, std::string target, std::string body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::optional<std::string> remote = std::string("127.0.0.1"));

// A control server of this test program on a free port of 127.0.0.1, started on first
// use and serving for the rest of the program with the same published directory as
// call_route; its port. Talk to it with support/http_client.h.
int test_server_port();

// A port of 127.0.0.1 that was free a moment ago (nothing listens on it now).
int free_port();

// A socket listening on 127.0.0.1 at a port of the system's choice that never accepts:
// the system completes connections to it, and nothing ever answers, as an engine that
// takes connections before it serves them.
class SilentListener {
 public:
  SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The value of the first answer header of this name (exact case), "" when absent.
std::string header_of(const HttpResponse& response, std::string_view name);

// The number of entries of a directory whose names do not begin with "." (0 when it
// cannot be read): with "/proc/self/task" and "/proc/self/fd", the process's threads
// and open descriptors.
size_t count_entries(const char* dir);

// Reads an event-stream answer to its end (the job closes its pipe).
std::string read_stream(HttpResponse& response);

// Runs `work` on a thread of its own and gives its result. A flow that does not end
// within `limit` ends the test program with a line naming it, since nothing could
// release a flow that hangs and the program would wait for it forever.
std::string bounded(const std::string& name, std::function<std::string()> work,
                    std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace loomwise::testing
