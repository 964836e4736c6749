#include "projects/dev_servers.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/app_values.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process_tree.h"
#include "base/settings.h"
#include "base/text.h"
#include "engine/sandbox.h"
#include "projects/names.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

DevServerRegistry& DEV_SERVERS = *new DevServerRegistry;

namespace {

namespace fs = std::filesystem;

constexpr const char* STOPPED_AT_LIMIT = " and was stopped.";

std::atomic<std::chrono::milliseconds::rep> URL_WAIT_MS{DEV_SERVER_URL_WAIT.count()};

// The longest line that is looked at. An address line is far shorter; a longer one
// (a progress bar redrawn with "\r", a minified bundle dumped to the terminal) is dropped
// as it grows, so that output without line ends costs neither memory nor repeated work.
constexpr size_t MAX_LINE = 4096;

// Reads `fd` through an 8 KiB buffer until the output ends, a read fails or `on_line`
// answers false, and calls `on_line` for every line, the line feed removed together
// with one carriage return before it; a last line without a line feed counts too. Each
// read is searched only in its new bytes. A line longer than MAX_LINE is dropped whole.
// A line that is not UTF-8 (a Latin-1 file name, a binary fragment) is dropped and the
// reading goes on: closing the pipe while the server runs would end the server at its
// next write.
void for_each_line(int fd, const std::function<bool(std::string_view)>& on_line) {
  std::string pending;    // the start of the current line, at most MAX_LINE bytes
  bool overlong = false;  // the current line passed MAX_LINE: dropped up to its line feed
  bool more = true;
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_valid_utf8(line)) more = on_line(line);
  };
  char buffer[8192];
  while (more) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(buffer, static_cast<size_t>(n));
    while (more) {
      const size_t lf = data.find('\n');
      const std::string_view piece = data.substr(0, lf);
      if (!overlong && pending.size() + piece.size() > MAX_LINE) {
        overlong = true;
        pending.clear();
      }
      if (lf == std::string_view::npos) {
        if (!overlong) pending.append(piece);
        break;
      }
      if (!overlong && pending.empty()) {
        emit(piece);
      } else if (!overlong) {
        pending.append(piece);
        emit(pending);
        pending.clear();
      }
      overlong = false;
      data.remove_prefix(lf + 1);
    }
  }
  if (more && !overlong && !pending.empty()) emit(pending);
}

// Reads and discards everything until the output ends or a read fails.
void discard_output(int fd) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// Ends a server's whole process group without waiting on anything but the leader's
// exit, which follows SIGKILL at once. Failures are ignored.
void terminate(DevServer& server) { server.child.kill_group(); }

// Gives up a server without terminating it; it is reaped in the background when it ends.
void drop(DevServer& server) { server.child.detach(); }

}  // namespace

std::chrono::milliseconds dev_server_url_wait() {
  return std::chrono::milliseconds(URL_WAIT_MS.load());
}

void set_dev_server_url_wait(std::chrono::milliseconds wait) { URL_WAIT_MS.store(wait.count()); }

struct UrlChannelState {
  Mutex mutex;
  CondVar changed;
  std::optional<std::string> url GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;
};

std::pair<UrlSender, UrlReceiver> make_url_channel() {
  auto state = std::make_shared<UrlChannelState>();
  return {UrlSender(state), UrlReceiver(state)};
}

UrlSender::~UrlSender() {
  if (!state_) return;
  {
    MutexLock lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

void UrlSender::send(std::string url) {
  if (!state_) return;
  {
    MutexLock lock(state_->mutex);
    if (state_->url || state_->closed) return;
    state_->url = std::move(url);
  }
  state_->changed.notify_all();
}

std::optional<std::string> UrlReceiver::wait_for(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  MutexLock lock(state_->mutex);
  while (!state_->url && !state_->closed)
    if (!state_->changed.wait_until(state_->mutex, deadline)) break;
  return state_->url;
}

std::string detect_package_manager(const fs::path& dir) {
  static constexpr std::pair<const char*, const char*> LOCK_FILES[] = {
      {"bun.lockb", "bun"}, {"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"}};
  for (const auto& [file, manager] : LOCK_FILES) {
    std::error_code ec;
    if (fs::symlink_status(dir / file, ec).type() != fs::file_type::not_found && !ec)
      return manager;
  }
  return "npm";
}

bool has_package_script(const fs::path& dir, std::string_view name) {
  // The agent writes the project's files: a package.json that is a FIFO, a device or
  // huge is no package at all.
  std::optional<std::string> text = read_regular_file_up_to(dir / "package.json", SETTINGS_FILE_LIMIT);
  if (!text || !is_valid_utf8(*text)) return false;
  std::optional<Json> package = parse_json(*text);
  if (!package || !package->is_object()) return false;
  auto scripts = package->find("scripts");
  return scripts != package->end() && scripts->is_object() && scripts->contains(name);
}

std::optional<std::string> find_dev_server_url(std::string_view line) {
  size_t scheme = line.find("http://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(scheme + 7);
  std::string host(trim_white_space(rest.substr(0, rest.find('/'))));
  size_t colon = host.rfind(':');
  std::string_view port =
      colon == std::string::npos ? std::string_view(host) : std::string_view(host).substr(colon + 1);
  if (!is_ascii_digits(port)) return std::nullopt;
  for (size_t at; (at = host.find("0.0.0.0")) != std::string::npos;)
    host.replace(at, 7, "localhost");
  return "http://" + host + "/";
}

void read_dev_server_output(UniqueFd out, UrlSender sender) {
  for_each_line(out.get(), [&](std::string_view line) {
    std::optional<std::string> url = find_dev_server_url(line);
    if (url) sender.send(std::move(*url));
    return !url;
  });
  // Once the address is known the rest of the output is only kept flowing.
  discard_output(out.get());
}

// Nothing on standard error is ever looked at, so it is not even split into lines.
void drain_dev_server_errors(UniqueFd err) { discard_output(err.get()); }

void stop_all_dev_servers() {
  MutexLock lock(DEV_SERVERS.mutex);
  for (auto& [slug, server] : DEV_SERVERS.servers) terminate(server);
  DEV_SERVERS.servers.clear();
}

std::chrono::milliseconds package_step_limit() {
  return seconds_setting("LOOMWISE_BUILD_LIMIT_SECONDS").value_or(std::chrono::seconds(600));
}

namespace {

// The marks of the package steps that run now; once the program ends, none starts.
struct PackageSteps {
  Mutex mutex;
  std::set<std::string> marks GUARDED_BY(mutex);
  bool ended GUARDED_BY(mutex) = false;
};
PackageSteps& PACKAGE_STEPS = *new PackageSteps;

}  // namespace

void end_package_steps(std::chrono::milliseconds grace) {
  std::set<std::string> marks;
  {
    MutexLock lock(PACKAGE_STEPS.mutex);
    PACKAGE_STEPS.ended = true;
    marks = PACKAGE_STEPS.marks;
  }
  std::vector<ProcessId> processes;
  for (const std::string& mark : marks)
    for (const ProcessId& id : process_descendants(0, mark)) processes.push_back(id);
  if (!processes.empty()) end_processes(std::move(processes), grace);
}

Result<Output> run_package_step(const std::string& manager, const fs::path& dir,
                                const std::vector<std::string>& args) {
  Command command = sandboxed_command(manager, data_dir());
  command.args = args;
  command.cwd = dir;
  // Ended together with what it starts (node, a compiler) when its time is up.
  command.own_process_group = true;
  // The program's end finds the step and what it started by their mark.
  const std::string mark = mark_process_tree(command);
  {
    MutexLock lock(PACKAGE_STEPS.mutex);
    if (PACKAGE_STEPS.ended) return make_error("the program is ending");
    PACKAGE_STEPS.marks.insert(mark);
  }
  const std::chrono::milliseconds limit = package_step_limit();
  Result<Output> run = run_command(command, {}, limit);
  {
    MutexLock lock(PACKAGE_STEPS.mutex);
    PACKAGE_STEPS.marks.erase(mark);
  }
  if (run || run.error_kind() != ErrorKind::TimeLimit) return run;
  std::string step = manager;
  for (const std::string& arg : args) step += " " + arg;
  return make_error("`" + step + "` did not finish within " + limit_in_seconds(limit) + " seconds" + STOPPED_AT_LIMIT,
                    ErrorKind::TimeLimit);
}

std::optional<std::string> ensure_dev_server(const std::string& slug, const fs::path& dir) {
  if (!has_package_script(dir, "dev")) {
    MutexLock lock(DEV_SERVERS.mutex);
    auto it = DEV_SERVERS.servers.find(slug);
    if (it != DEV_SERVERS.servers.end()) {
      terminate(it->second);
      DEV_SERVERS.servers.erase(it);
    }
    return std::nullopt;
  }
  {
    MutexLock lock(DEV_SERVERS.mutex);
    auto it = DEV_SERVERS.servers.find(slug);
    if (it != DEV_SERVERS.servers.end()) {
      if (!it->second.child.try_wait()) return it->second.url;
      // Its process has ended (or could not be waited on): forget it.
      drop(it->second);
      DEV_SERVERS.servers.erase(it);
    }
    for (auto& [other, server] : DEV_SERVERS.servers) terminate(server);
    DEV_SERVERS.servers.clear();
  }

  const std::string manager = detect_package_manager(dir);
  std::error_code ec;
  if (!fs::is_directory(dir / "node_modules", ec)) {
    // An install that fails may still leave what the dev script needs; one stopped at
    // its time limit leaves a tree half-written.
    Result<Output> installed = run_package_step(manager, dir, {"install"});
    if (installed.stopped_by_limit()) {
      std::fprintf(stderr, "loomwise: the preview of %s: %s\n", slug.c_str(), installed.error().c_str());
      return std::nullopt;
    }
  }

  Command dev = sandboxed_command(manager, data_dir());
  dev.args = {"run", "dev"};
  dev.cwd = dir;
  dev.env.emplace_back("NO_COLOR", "1");
  dev.env.emplace_back("FORCE_COLOR", "0");
  dev.env.emplace_back("BROWSER", "none");
  dev.out = Stdio::Pipe;
  dev.err = Stdio::Pipe;
  dev.own_process_group = true;
  Result<Child> started = spawn(dev);
  if (!started) return std::nullopt;
  DevServer server{std::move(started.value()), {}};

  auto [sender, receiver] = make_url_channel();
  try {
    std::thread(read_dev_server_output, UniqueFd(server.child.release_stdout()), std::move(sender))
        .detach();
    std::thread(drain_dev_server_errors, UniqueFd(server.child.release_stderr())).detach();
  } catch (const std::system_error&) {
    // Without its readers the server's address can never be known.
    terminate(server);
    return std::nullopt;
  }

  std::optional<std::string> url = receiver.wait_for(dev_server_url_wait());
  if (!url) {
    terminate(server);
    return std::nullopt;
  }
  server.url = *url;
  MutexLock lock(DEV_SERVERS.mutex);
  auto [it, inserted] = DEV_SERVERS.servers.try_emplace(slug);
  // A concurrent start of the same project registered first: the later one wins and the
  // earlier is left to run on its own.
  if (!inserted) drop(it->second);
  it->second = std::move(server);
  return url;
}

void handle_preview(const HttpRequest& request, HttpResponse& response,
                    const std::filesystem::path& /*published*/) {
  const std::string slug = project_slug(json_string_field(read_json_body(request), "project"));
  std::optional<std::string> url = ensure_dev_server(slug, projects_dir() / slug);
  const std::string preview = url ? *url : "/preview/" + slug + "/";
  json_response(response, 200, "{\"ok\":true,\"preview\":" + json_quote(preview) + "}");
}

}  // namespace loomwise
