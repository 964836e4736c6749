/*
 * Shared test helpers: temporary directories, a process-wide isolated environment and shortcuts
 * into the HTTP server. isolate_environment builds one temporary root once and points HOME, the
 * XDG variables, PATH and BROWSER into it. It also installs a URL handler that appends to a file,
 * which recorded_urls reads back. shared_data_dir and test_server_port build on it lazily through
 * function-local statics, so the first caller pays for the setup and later callers share the same
 * directory and server.
 */
#include "support/test_env.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "server/control_server.h"

namespace loomwise::testing {

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl must be a writable buffer that ends in
  // exactly those six characters.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors go to ec, so the destructor never throws, even when the directory is already gone.
  fs::remove_all(path_, ec);
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {

fs::path make_isolated_root() {
  // The static keeps the root for the whole program and removes it at exit.
  static TempDir root("lw-env");
  const fs::path& r = root.path();
  for (const char* d : {"home", "config", "data", "cache", "record"}) fs::create_directories(r / d);
  ::setenv("HOME", (r / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (r / "data-home").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
  // A version manager's "python3" shim costs seconds per start; the fakes of the tests
  // start python many times, so the system interpreter comes first when there is one.
  if (fs::exists("/usr/bin/python3")) {
    fs::create_directories(r / "bin");
    std::error_code ec;
    fs::create_symlink("/usr/bin/python3", r / "bin" / "python3", ec);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((r / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  // The recording URL handler: a desktop entry whose program appends each address, and
  // each folder that the file manager is asked to show.
  fs::path recorder = r / "record" / "record-url";
  write_text(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (r / "record" / "urls").string() +
                           "\"\n");
  fs::permissions(recorder, fs::perms::owner_all);
  write_text(r / "data-home" / "applications" / "lw-record-url.desktop",
             "[Desktop Entry]\nType=Application\nName=Record URL\nExec=" + recorder.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/"
                 "mailto;text/html;inode/directory;\nNoDisplay=true\n");
  write_text(r / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=lw-record-url.desktop\n"
             "x-scheme-handler/https=lw-record-url.desktop\nx-scheme-handler/mailto=lw-record-url."
             "desktop\ntext/html=lw-record-url.desktop\ninode/directory=lw-record-url.desktop\n");
  // Without a display xdg-open skips mimeapps.list and tries $BROWSER, then a list of
  // text browsers; pointing BROWSER at the recorder covers that case (and replaces a
  // developer's own BROWSER).
  ::setenv("BROWSER", recorder.c_str(), 1);
  return r;
}

}  // namespace

const fs::path& isolate_environment() {
  // The static is initialized once even with many threads, so the environment is changed a single
  // time however often this is called.
  static const fs::path root = make_isolated_root();
  return root;
}

const fs::path& shared_data_dir() {
  static const fs::path dir = [] {
    fs::path d = isolate_environment() / "data";
    fs::create_directories(d / "projects");
    // From the first call on, DATA_DIR points at this directory.
    DATA_DIR.set(d);
    return d;
  }();
  return dir;
}

std::vector<std::string> recorded_urls() {
  std::vector<std::string> urls;
  std::ifstream in(isolate_environment() / "record" / "urls");
  for (std::string line; std::getline(in, line);) urls.push_back(line);
  return urls;
}

HttpResponse call_route(std::string method, std::string target, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers,
                        std::optional<std::string> remote) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.body = std::move(body);
  request.headers = std::move(headers);
  request.remote_addr = std::move(remote);
  HttpResponse response;
  // Routes the request directly, without a socket; published content resolves under the shared
  // data directory.
  route_request(request, response, shared_data_dir() / "published");
  return response;
}

int test_server_port() {
  static const int port = [] {
    // Port 0 asks the system for any free port, which start_listening reports back.
    Result<int> bound = start_listening(shared_data_dir() / "published", 0);
    if (!bound) throw std::runtime_error("test server: " + bound.error());
    return *bound;
  }();
  return port;
}

std::string header_of(const HttpResponse& response, std::string_view name) {
  for (const auto& [k, v] : response.headers)
    if (k == name) return v;
  return "";
}

size_t count_entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::string read_stream(HttpResponse& response) {
  // A response without a stream carries its data in body; a streamed one is read to the end and
  // then its stream is reset.
  if (!response.stream.valid()) return response.body;
  std::string data = read_all(response.stream.get());
  response.stream.reset();
  return data;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
  // then closed, so the port stays free only until something else takes it; 0 means the bind
  // failed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The socket listens but never accepts, so connections complete into the backlog of 16 and then
  // get no answer; port_ is only set when all three steps succeed.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string bounded(const std::string& name, std::function<std::string()> work, std::chrono::seconds limit) {
  // Shared ownership lets the detached thread keep the task alive after this function returns.
  auto task = std::make_shared<std::packaged_task<std::string()>>(std::move(work));
  std::future<std::string> result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not end within %lld s\n", name.c_str(), static_cast<long long>(limit.count()));
    // A hung task cannot be stopped, so the whole program exits at once with status 1, skipping
    // destructors and static cleanup.
    std::_Exit(1);
  }
  return result.get();
}

}  // namespace loomwise::testing
