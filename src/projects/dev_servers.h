// Dev-server previews: a project whose "package.json" has a "dev" script is previewed
// through its own development server, started with the project's package manager; the
// preview address is the first address the server prints on its standard output.
//
// One dev server runs at a time: starting one terminates every other registered one.
// Registered servers are not stopped when the program ends; they outlive it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"

namespace loomwise {

// One running dev server: its "run dev" child (leader of a process group of its own,
// so that the package manager and the server under it end together) and the URL that
// find_dev_server_url gave for it.
struct DevServer {
  Child child;
  std::string url;
};

// The registry of running dev servers by project slug. An entry exists only for a
// server that printed its address in time.
struct DevServerRegistry {
  Mutex mutex;
  std::map<std::string, DevServer> servers GUARDED_BY(mutex);
};

// Process-wide; never destroyed, so detached threads may use it until the process ends.
extern DevServerRegistry& DEV_SERVERS;

// How long ensure_dev_server waits for a new server's address: 90 seconds unless a
// test has set another wait. Any thread may read or set it.
inline constexpr std::chrono::milliseconds DEV_SERVER_URL_WAIT{90'000};
std::chrono::milliseconds dev_server_url_wait();
void set_dev_server_url_wait(std::chrono::milliseconds wait);

// A channel for one URL from a server's output reader to the request that started it.
// The sending end closes the channel when it goes away, so the receiver stops waiting
// as soon as the reader ends without an address.
struct UrlChannelState;
class UrlSender {
 public:
  explicit UrlSender(std::shared_ptr<UrlChannelState> state) : state_(std::move(state)) {}
  UrlSender(UrlSender&&) noexcept = default;
  UrlSender& operator=(UrlSender&&) noexcept = default;
  UrlSender(const UrlSender&) = delete;
  UrlSender& operator=(const UrlSender&) = delete;
  ~UrlSender();
  // Delivers the URL unless one was delivered before; a receiver that has stopped
  // waiting is no error.
  void send(std::string url);

 private:
  std::shared_ptr<UrlChannelState> state_;
};
class UrlReceiver {
 public:
  explicit UrlReceiver(std::shared_ptr<UrlChannelState> state) : state_(std::move(state)) {}
  // The URL once it arrives; none when `wait` passes or the sender closes without one.
  std::optional<std::string> wait_for(std::chrono::milliseconds wait);

 private:
  std::shared_ptr<UrlChannelState> state_;
};
std::pair<UrlSender, UrlReceiver> make_url_channel();

// "bun", "pnpm", "yarn" or "npm": decided by the first of "bun.lockb", "pnpm-lock.yaml"
// and "yarn.lock" that exists in `dir` (any kind of entry); "npm" when none does.
std::string detect_package_manager(const std::filesystem::path& dir);

// True when `dir`/"package.json" is UTF-8 JSON whose "scripts" is an object holding a
// member `name`, whatever its value (null included). False for a missing or
// unreadable file and for text that is not JSON.
bool has_package_script(const std::filesystem::path& dir, std::string_view name);

// The time one install or build of a project's packages may take (a publish's install
// and build, a preview's install): LOOMWISE_BUILD_LIMIT_SECONDS, 600 s when unset.
std::chrono::milliseconds package_step_limit();

// Runs `manager` with `args` ("install", or "run" and a script) in `dir` through the
// sandboxed command, its output where the program's own goes, and waits for it within
// package_step_limit(): past it the step and everything it started are killed, and the
// error is "`<manager> <args>` did not finish within <n> seconds and was stopped."; the
// system's text when it cannot be started. A step stopped at its limit is an error of
// the kind TimeLimit.
Result<Output> run_package_step(const std::string& manager, const std::filesystem::path& dir,
                                const std::vector<std::string>& args);

// For the program's end: ends every run_package_step still running (a publish's install
// and build, a preview's install) with everything it started, found by the mark each
// step is started with: SIGTERM, then SIGKILL to what is left after `grace`. A step
// asked for afterwards is not started. Dev servers are not steps: they run on.
void end_package_steps(std::chrono::milliseconds grace);

// The address of the project's dev server, starting it when needed; none when the
// project has no "dev" script or its server cannot give an address (cannot be started,
// ends without printing one, or prints none within dev_server_url_wait()).
//
// A registered server of `slug` that still runs is answered at once. Otherwise every
// registered server is terminated, the project's packages are installed when it has
// no "node_modules" (run_package_step; one that fails goes on to "run dev", one that
// runs out of time starts no server and says so on standard error), and "run dev" is started through the
// sandboxed command. A project without a "dev" script has its registered server
// terminated. Blocks for the install and the wait; the registry is locked only briefly,
// so concurrent calls may both start a server (the later registration wins). Any
// thread may call it.
std::optional<std::string> ensure_dev_server(const std::string& slug,
                                             const std::filesystem::path& dir);

// The address in one line of a dev server's output: the text between the first
// "http://" and the next "/" (or the line's end), trimmed of white space, must end in
// ":" and a port of ASCII digits; "0.0.0.0" becomes "localhost". Answers "http://" +
// host + "/", none when the first "http://" fails the test.
std::optional<std::string> find_dev_server_url(std::string_view line);

// Body of the thread that reads a dev server's standard output line by line: the first
// address find_dev_server_url finds is sent once, later output is discarded, and lines
// that are not UTF-8 or longer than a few KiB are dropped unsearched (a line without an
// end never grows a buffer, and each read is searched only in its new bytes). Ends only at the end of the output or a
// read error, closing the pipe and the sender.
void read_dev_server_output(UniqueFd out, UrlSender sender);

// Body of the thread that reads a dev server's standard error: every line is discarded
// (standard error is never searched for an address); ends as read_dev_server_output.
void drain_dev_server_errors(UniqueFd err);

// Terminates and removes every registered dev server. The program never calls it (its
// servers outlive it); tests do, so that none is left running.
void stop_all_dev_servers();

}  // namespace loomwise
