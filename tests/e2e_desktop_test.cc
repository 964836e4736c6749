// The desktop program in a real window under Xvfb: the loader page, the move to the UI
// shell, the injected API from each origin, the navigation guard (an outside frame, new
// windows), "Tools" > "Open Notebook" with and without a kernel, and what closing the
// windows or a signal stops.
//
// Each test copies the built program into a temporary directory with fixture files
// beside it (tests/fixtures/desktop: a shell bundle, a kernel script, a stand-in engine)
// and drives it with xdotool; screenshots are kept in <build>/e2e-desktop/.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/notebook.h"
#include "app/outbound_gate.h"
#include "base/files.h"
#include "base/json.h"
#include "base/png.h"
#include "base/process.h"
#include "base/process_tree.h"
#include "engine/lifecycle.h"
#include "server/control_server.h"
#include "support/engine_e2e.h"
#include "support/http_client.h"
#include "support/python_fake.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;
using testing::processes_running;

const fs::path FIXTURES = fs::path(LOOMWISE_SOURCE_DIR) / "tests/fixtures/desktop";
const fs::path PROGRAM = fs::path(LOOMWISE_BINARY_DIR) / "loomwise";
const fs::path API_PROBE = fs::path(LOOMWISE_BINARY_DIR) / "desktop_api_probe.so";
const fs::path SHOTS = fs::path(LOOMWISE_BINARY_DIR) / "e2e-desktop";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 100ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

std::string system_python() {
  for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (fs::exists(p)) return p;
  return find_program("python3").value_or("python3");
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// flood(tag, report, bursts): calls of the opener in bursts every 2 ms (`bursts` of
// them, or until the document is gone), each asking the browser for
// "https://example.org/race-<tag>" and the file manager for "/etc"; report(text) is
// given "<tag>: <outcome>" once for each different outcome.
std::string flood_script() {
  return R"JS(
function flood(tag, report, bursts) {
  var seen = {};
  function note(outcome) {
    if (seen[outcome]) return;
    seen[outcome] = true;
    report(tag + ': ' + outcome);
  }
  var calls = [['plugin:opener|open_url', { url: 'https://example.org/race-' + tag }],
               ['plugin:opener|reveal_item_in_dir', { path: '/etc/hostname' }]];
  var left = bursts || Infinity;
  var timer = setInterval(function () {
    if (--left < 0) return clearInterval(timer);
    for (var i = 0; i < 4; ++i)
      calls.forEach(function (c) {
        window.__LOOMWISE__.core.invoke(c[0], c[1]).then(
          function (v) { note(c[0] + ' ok ' + JSON.stringify(v)); },
          function (e) { note(c[0] + ' error ' + String(e)); });
      });
  }, 2);
}
)JS";
}

// --- the test's own server: what the loader page's probe reports, and the page of
// another site that the shell embeds -------------------------------------------------------
std::mutex probe_mutex;
std::vector<std::string> probe_reports;  // guarded by probe_mutex
std::vector<std::string> probe_requests;  // "<Host> <target>", guarded by probe_mutex
bool go_given = false;  // guarded by probe_mutex

void probe_route(const HttpRequest& request, HttpResponse& response, const fs::path&) {
  std::lock_guard lock(probe_mutex);
  probe_requests.push_back(request.header("Host").value_or("") + " " + request.target);
  size_t at = request.target.find("?r=");
  if (at != std::string::npos) probe_reports.push_back(percent_decode(request.target.substr(at + 3)));
  if (request.target == "/bounce" || request.target == "/bounce-always") {
    // A redirect to a file: address, which takes the window's web process down: once,
    // or every time.
    static int bounced = 0;
    if (bounced++ == 0 || request.target == "/bounce-always") {
      response.status = 302;
      response.headers = {{"Location", "file:///etc/hostname"}};
      return;
    }
  }
  if (request.target == "/flood-frame") {
    // A page of a local site in a frame of the loader page, calling the opener.
    response.status = 200;
    response.headers = {{"Content-Type", "text/html"}};
    response.body = "<!doctype html><body><script>" + flood_script() +
                    "flood('in-loader', function (text) { new Image().src = '/probe?r=' + encodeURIComponent(text); }, 5);"
                    "</script></body>";
    return;
  }
  if (request.target.starts_with("/go")) {
    // A page waits for the test's word: an image once it is given, nothing before.
    if (go_given) {
      static constexpr unsigned char GIF[] = {
          'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, '!', 0xf9, 4, 1,
          0, 0, 0, 0, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';'};
      response.status = 200;
      response.headers = {{"Content-Type", "image/gif"}};
      response.body.assign(reinterpret_cast<const char*>(GIF), sizeof GIF);
    } else {
      response.status = 204;
    }
    return;
  }
  if (request.target.starts_with("/embed")) {
    response.status = 200;
    response.headers = {{"Content-Type", "text/html"}};
    response.body = "<!doctype html><body style='background:#fff'>an embedded map</body>";
    return;
  }
  response.status = 204;
}

std::vector<std::string> reports() {
  std::lock_guard lock(probe_mutex);
  return probe_reports;
}

std::vector<std::string> requests() {
  std::lock_guard lock(probe_mutex);
  return probe_requests;
}

size_t count_of(const std::vector<std::string>& all, const std::string& one) {
  return static_cast<size_t>(std::count(all.begin(), all.end(), one));
}

// Calls through the injected API from the application's own origin (the loader page),
// reported as one JSON array of outcomes.
std::string loader_probe_script(int port) {
  return R"JS(
(function () {
  if (location.protocol !== 'loomwise:') return;
  var calls = [
    ['plugin:app|version', {}],
    ['plugin:dialog|message', { message: 'hi' }],
    ['plugin:updater|check', {}],
    ['plugin:tray|new', {}],
    ['plugin:opener|open_url', { url: 'file:///etc/passwd' }],
    ['plugin:opener|open_url', { url: 'https://example.org/from-loader' }]
  ];
  Promise.all(calls.map(function (c) {
    return window.__LOOMWISE__.core.invoke(c[0], c[1]).then(
      function (v) { return 'ok ' + JSON.stringify(v); },
      function (e) { return 'error ' + String(e); });
  })).then(function (outcomes) {
    new Image().src = 'http://127.0.0.1:)JS" +
         std::to_string(port) + R"JS(/probe?r=' + encodeURIComponent(JSON.stringify(outcomes));
  });
})();
)JS";
}

// --- the X server ------------------------------------------------------------------------
class XServer {
 public:
  // Starts Xvfb on a display number it chooses itself (-displayfd).
  XServer() {
    Command command{.program = "Xvfb",
                    .args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}};
    command.out = Stdio::Pipe;
    command.err = Stdio::Null;
    Result<Child> started = spawn(command);
    if (!started) {
      error_ = "Xvfb: " + started.error();
      return;
    }
    child_ = std::move(started.value());
    std::string number;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[64];
      ssize_t n = ::read(child_.stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<size_t>(n));
    }
    if (number.find('\n') == std::string::npos) {
      error_ = "Xvfb did not report its display";
      return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
  }
  ~XServer() {
    if (child_.pid() > 0) child_.kill();
  }
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  Child child_;
  std::string display_, error_;
};

XServer* X = nullptr;

Result<Output> x_run(std::string program, std::vector<std::string> args) {
  Command command{.program = std::move(program), .args = std::move(args), .env = {{"DISPLAY", X->display()}}};
  command.out = command.err = Stdio::Pipe;
  return run_command(command, {}, 10000ms);
}

void xdo(std::vector<std::string> args) { (void)x_run("xdotool", std::move(args)); }

// The visible windows whose title matches the regular expression.
std::vector<std::string> windows_named(const std::string& pattern) {
  std::vector<std::string> ids;
  Result<Output> out = x_run("xdotool", {"search", "--onlyvisible", "--name", pattern});
  if (!out) return ids;
  std::string text = out->out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) ids.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

std::optional<RgbaImage> screenshot(const std::string& name) {
  fs::create_directories(SHOTS);
  fs::path file = SHOTS / (name + ".png");
  Result<Output> out = x_run("import", {"-window", "root", "-depth", "8", "PNG24:" + file.string()});
  if (!out || out->status != 0) return std::nullopt;
  std::optional<std::string> bytes = read_file(file);
  return bytes ? decode_png(*bytes) : std::nullopt;
}

// Pixels within `tolerance` of the colour (per channel).
size_t pixels_of(const RgbaImage& image, uint32_t rgb, int tolerance) {
  int r = rgb >> 16 & 0xff, g = rgb >> 8 & 0xff, b = rgb & 0xff;
  size_t n = 0;
  for (size_t i = 0; i + 3 < image.pixels.size(); i += 4)
    n += std::abs(image.pixels[i] - r) <= tolerance && std::abs(image.pixels[i + 1] - g) <= tolerance &&
         std::abs(image.pixels[i + 2] - b) <= tolerance;
  return n;
}

// Takes screenshots until one shows what `shows` looks for; the last one is kept.
bool screenshot_until(const std::string& name, const std::function<bool(const RgbaImage&)>& shows,
                      std::chrono::milliseconds limit = 30s) {
  return wait_until([&] {
    std::optional<RgbaImage> shot = screenshot(name);
    return shot && shows(*shot);
  }, limit, 300ms);
}

// Types keys into a window (menus are driven from the keyboard: F10 opens the menu bar)
// until `done`; a try whose keys got lost (the toolkit still busy drawing) is undone
// with Escape and repeated.
bool keys_into(const std::string& window, const std::vector<std::string>& keys, const std::function<bool()>& done,
               std::chrono::milliseconds settle = 5s) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    xdo({"windowraise", window});
    xdo({"windowfocus", "--sync", window});
    std::this_thread::sleep_for(300ms);
    for (const std::string& key : keys) {
      xdo({"key", key});
      std::this_thread::sleep_for(400ms);
    }
    if (wait_until(done, settle)) return true;
    xdo({"key", "Escape"});
    xdo({"key", "Escape"});
  }
  return false;
}

// "Tools" (the last menu: Left from "File" wraps to it) > "Open Notebook".
const std::vector<std::string> OPEN_NOTEBOOK = {"F10", "Left", "Down", "Return"};
// "File" > "Close Window".
const std::vector<std::string> CLOSE_WINDOW = {"F10", "Down", "Return"};

// --- the program ---------------------------------------------------------------------------
class Program {
 public:
  Program(const fs::path& exe, std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("DISPLAY", X->display());
    env.emplace_back("GDK_BACKEND", "x11");
    env.emplace_back("NO_AT_BRIDGE", "1");
    Command command{.program = exe.string(), .env = std::move(env)};
    command.out = command.err = Stdio::Pipe;
    command.own_process_group = true;
    Result<Child> started = spawn(command);
    if (!started) {
      ADD_FAILURE() << "cannot start " << exe << ": " << started.error();
      return;
    }
    child_ = std::move(started.value());
    for (int fd : {child_.release_stdout(), child_.release_stderr()})
      readers_.emplace_back([this, fd] { read_output(fd); });
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    // Whatever is left of the program's process group (the program, its web processes,
    // the engine and the kernel) ends with it.
    if (child_.pid() > 0) {
      ::kill(-child_.pid(), SIGKILL);
      child_.wait();
    }
    for (auto& t : readers_) t.join();
  }

  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return output_.find(text) != std::string::npos; });
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  // The exit status once the program has ended by itself, none within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::optional<int> status;
    wait_until([&] { return (status = child_.try_wait()).has_value(); }, limit);
    return status;
  }
  bool running() { return !child_.try_wait(); }
  void signal(int sig) { ::kill(child_.pid(), sig); }

 private:
  void read_output(int fd) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
  }

  Child child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::vector<std::thread> readers_;
};

// The pid that a fixture wrote on the program's standard error ("<tag> pid <n> ...").
pid_t pid_after(const std::string& output, const std::string& tag) {
  size_t at = output.find(tag + " pid ");
  return at == std::string::npos ? 0 : std::stoi(output.substr(at + tag.size() + 5));
}

class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::isolate_environment();
    X = new XServer();
  }
  static void TearDownTestSuite() {
    delete X;
    X = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(X->error().empty()) << X->error();
    ASSERT_TRUE(fs::exists(PROGRAM)) << PROGRAM;
    ASSERT_TRUE(fs::exists(API_PROBE)) << API_PROBE;
    data = fs::path(std::getenv("XDG_DATA_HOME")) / "nl.loomwise.app";
    fs::remove_all(data);
    fs::copy_file(PROGRAM, app / "loomwise");
    fs::permissions(app / "loomwise", fs::perms::owner_all);
  }

  // The stand-in engine, with the interpreter as its first line.
  fs::path engine_script() {
    fs::path file = dir.path() / "engine";
    write_text(file, "#!" + system_python() + "\n" + read_file(FIXTURES / "engine.py").value_or(""));
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
  void ship_shell() { fs::copy(FIXTURES / "shell-dist", app / "shell-dist", fs::copy_options::recursive); }
  void ship_kernel() { fs::copy(FIXTURES / "notebook-kernel", app / "notebook-kernel", fs::copy_options::recursive); }
  // A shell bundle of one green page that says "shell loaded" on the program's standard
  // error (through /api/clientlog), then runs `steps` (a script that may call log()).
  void ship_page(const std::string& steps) {
    write_text(app / "shell-dist" / "index.html",
               "<!doctype html><html><body style='margin:0;height:100vh;background:#2a9d4b'><script>\n"
               "function log(message, detail) {\n"
               "  return fetch('/api/clientlog', { method: 'POST', headers: { 'Content-Type': 'application/json' },\n"
               "    body: JSON.stringify({ where: 'fixture', message: message, page: location.href,\n"
               "                           detail: detail || '' }) });\n"
               "}\n"
               "log('shell loaded').then(function () {\n" + steps + "\n});\n"
               "</script></body></html>\n");
  }

  std::string main_window() {
    std::vector<std::string> ids = windows_named("^Loomwise$");
    return ids.empty() ? "" : ids.front();
  }

  TempDir dir{"lw-e2e-desktop"};
  fs::path app = [this] {
    fs::create_directories(dir.path() / "app");
    return dir.path() / "app";
  }();
  fs::path data;
};

bool shows_loader(const RgbaImage& shot) {
  // The paper background and the logo's three colours (72 px: a few hundred pixels).
  return pixels_of(shot, 0xf3efe6, 2) > 200000 && pixels_of(shot, 0xe8c018, 12) > 30 &&
         pixels_of(shot, 0xc8302a, 12) > 30 && pixels_of(shot, 0x1e3878, 12) > 30;
}
bool shows_shell(const RgbaImage& shot) { return pixels_of(shot, 0x2a9d4b, 4) > 200000; }
bool shows_notebook(const RgbaImage& shot) { return pixels_of(shot, 0x6a3d9a, 4) > 200000; }

TEST_F(Desktop, LoaderThenShellAndTheNotebookWindowComesAndGoes) {
  ship_shell();
  ship_kernel();
  Result<int> probe_port = start_listening(dir.path() / "published", 0, probe_route);
  ASSERT_TRUE(probe_port.ok()) << probe_port.error();
  // The shell embeds a page of another site: a name under "localhost", which the guard
  // treats as any outside host and the resolver answers with the loopback address
  // without asking DNS, so the frame's request reaches this test's server.
  const std::string frame_host = "maps.localhost:" + std::to_string(*probe_port);
  const std::string frame_url = "http://" + frame_host + "/embed?from=shell";
  write_text(app / "shell-dist" / "outside-frame.js", "var OUTSIDE_FRAME = " + json_quote(frame_url) + ";\n");
  fs::path gate = dir.path() / "engine-gate";
  Program program(app / "loomwise", {{"OPENCODE_BIN", engine_script().string()},
                                     {"LW_E2E_ENGINE_GATE", gate.string()},
                                     {"LD_PRELOAD", API_PROBE.string()},
                                     {"LW_E2E_PROBE_SCRIPT", loader_probe_script(*probe_port)}});

  // Window "main" opens on the loader page and stays there while the engine is not up.
  ASSERT_TRUE(screenshot_until("1-loader", shows_loader)) << program.output();
  ASSERT_TRUE(program.wait_for_output("[fixture-engine] pid", 10s)) << program.output();
  EXPECT_TRUE(fs::is_directory(data / "engine-config"));
  EXPECT_TRUE(fs::is_directory(data / "engine-data"));
  EXPECT_NE(program.output().find("args serve --port 4271 --hostname 127.0.0.1 config " +
                                  (data / "engine-config").string() + " data " + (data / "engine-data").string()),
            std::string::npos)
      << program.output();

  // The injected API in the loader page (the application's own origin).
  ASSERT_TRUE(wait_until([] { return !reports().empty(); }, 15s)) << program.output();
  EXPECT_EQ(parse_json(reports().front()).value_or(Json()),
            (Json{"ok \"0.1.5\"", "error command plugin:dialog|message not allowed",
                  "error command plugin:updater|check not allowed",
                  "error command plugin:tray|new is not supported by this shell",
                  "error the URL opener may not open file:///etc/passwd", "ok null"}))
      << reports().front();

  // Once the engine answers, window "main" moves to the shell bundle on 4272.
  write_text(gate, "");
  ASSERT_TRUE(program.wait_for_output("client error [fixture]: shell loaded (http://127.0.0.1:4272/)", 30s))
      << program.output();
  EXPECT_TRUE(screenshot_until("2-shell", shows_shell, 20s));
  // The same API in the shell page (http://127.0.0.1:4272) refuses everything.
  ASSERT_TRUE(program.wait_for_output("client error [fixture]: api (http://127.0.0.1:4272/)", 10s));
  EXPECT_NE(program.output().find(R"(["error command plugin:app|version not allowed",)"
                                  R"("error command plugin:opener|open_url not allowed"])"),
            std::string::npos)
      << program.output();

  // The outside frame is no navigation of the window: it loads in place, and nothing
  // goes to the browser.
  auto recorded = [](const std::string& url) { return count_of(testing::recorded_urls(), url) > 0; };
  ASSERT_TRUE(program.wait_for_output("client error [fixture]: frame settled", 15s)) << program.output();
  EXPECT_NE(program.output().find("client error [fixture]: frame settled (http://127.0.0.1:4272/) loaded"),
            std::string::npos)
      << program.output();
  EXPECT_EQ(count_of(requests(), frame_host + " /embed?from=shell"), 1u) << ::testing::PrintToString(requests());
  for (const std::string& url : testing::recorded_urls()) EXPECT_EQ(url.find("maps.localhost"), std::string::npos) << url;

  // The guard keeps the shell in the window and hands the outside links to the browser.
  ASSERT_TRUE(program.wait_for_output("client error [fixture]: still here", 15s)) << program.output();
  for (const char* url : {"https://example.org/outside", "mailto:someone@example.org", "http://[::1]:4272/",
                          "https://example.org/from-loader"})
    EXPECT_TRUE(wait_until([&] { return recorded(url); }, 10s)) << url;
  EXPECT_FALSE(recorded("https://example.org/from-shell"));

  // A link meant for a new window opens in the browser; the shell stays.
  std::string main = main_window();
  ASSERT_FALSE(main.empty());
  xdo({"windowraise", main});
  xdo({"mousemove", "--window", main, "400", "120", "click", "1"});
  EXPECT_TRUE(wait_until([&] { return recorded("http://127.0.0.1:4272/preview.html"); }, 10s))
      << ::testing::PrintToString(testing::recorded_urls());

  // window.open gets no window: the outside address goes to the browser, once.
  const std::string popup = "https://example.org/from-window-open";
  xdo({"mousemove", "--window", main, "400", "380", "click", "1"});
  EXPECT_TRUE(program.wait_for_output("client error [fixture]: window.open (http://127.0.0.1:4272/) null", 10s))
      << program.output();
  EXPECT_TRUE(wait_until([&] { return recorded(popup); }, 10s)) << ::testing::PrintToString(testing::recorded_urls());
  EXPECT_EQ(windows_named("^Loomwise").size(), 1u);

  // Tools > Open Notebook opens window "notebook" on the kernel.
  ASSERT_TRUE(program.wait_for_output("[fixture-kernel] pid", 10s)) << program.output();
  ASSERT_TRUE(keys_into(main, OPEN_NOTEBOOK, [&] { return program.output().find("[fixture-kernel] served /") !=
                                                          std::string::npos; }))
      << program.output();
  std::vector<std::string> notebook;
  ASSERT_TRUE(wait_until([&] { return !(notebook = windows_named("^Loomwise Notebook .*on-device")).empty(); }, 10s));
  EXPECT_TRUE(screenshot_until("3-notebook", shows_notebook, 20s));
  // Its page is of another origin: the API refuses it too.
  EXPECT_TRUE(program.wait_for_output("[fixture-kernel] api error command plugin:app|version not allowed", 10s))
      << program.output();

  // Closing window "notebook" stops the engine and the kernel; window "main" stays.
  pid_t engine = pid_after(program.output(), "[fixture-engine]");
  pid_t kernel = pid_after(program.output(), "[fixture-kernel]");
  ASSERT_GT(engine, 0);
  ASSERT_GT(kernel, 0);
  ASSERT_TRUE(keys_into(notebook.front(), CLOSE_WINDOW,
                        [&] { return windows_named("^Loomwise Notebook").empty(); }));
  EXPECT_TRUE(wait_until([&] { return process_gone(engine) && process_gone(kernel); }, 5s));
  EXPECT_FALSE(main_window().empty());
  EXPECT_TRUE(program.running());
  EXPECT_TRUE(screenshot_until("4-notebook-closed", shows_shell, 20s));

  // Everything the browser was given, each once: nothing else, the frame's address
  // least of all.
  std::vector<std::string> urls = testing::recorded_urls();
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:4272/preview.html", "http://[::1]:4272/",
                                            "https://example.org/from-loader", "https://example.org/from-window-open",
                                            "https://example.org/outside", "mailto:someone@example.org"}));

  // Closing the last window ends the program.
  ASSERT_TRUE(keys_into(main_window(), CLOSE_WINDOW, [&] { return !program.running(); }));
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
}

// For the loader page (through the API probe): its own call, then a frame of a local
// site that calls the opener.
std::string loader_with_frame_script(int port) {
  const std::string probe = "http://127.0.0.1:" + std::to_string(port);
  return R"JS(
(function () {
  if (location.href !== 'loomwise://localhost/index.html') return;
  var report = function (text) { new Image().src = ')JS" + probe + R"JS(/probe?r=' + encodeURIComponent(text); };
  window.__LOOMWISE__.core.invoke('plugin:app|version', {}).then(
    function (v) { report('loader: ok ' + JSON.stringify(v)); },
    function (e) { report('loader: error ' + String(e)); });
  document.addEventListener('DOMContentLoaded', function () {
    var frame = document.createElement('iframe');
    frame.src = ')JS" + probe + R"JS(/flood-frame';
    document.body.appendChild(frame);
  });
})();
)JS";
}

// A command counts from the document that sent it, never from where the window is
// going: a local site's frame inside the loader page is refused, and so are the UI page
// and its frame while the UI page takes the window to an address of the application's
// own origin. Nothing reaches the browser or the file manager; the loader's own call
// is still answered.
TEST_F(Desktop, CommandsCountOnlyFromTheApplicationsOwnDocuments) {
  Result<int> probe_port = start_listening(dir.path() / "published", 0, probe_route);
  ASSERT_TRUE(probe_port.ok()) << probe_port.error();
  const std::string log_js = "function (text) { log(text); }";
  ship_page(flood_script() +
            "var frame = document.createElement('iframe');\n"
            "frame.onload = function () {\n"
            "  flood('top', " + log_js + ");\n"
            "  setTimeout(function () { location.href = 'loomwise://localhost/missing-page'; }, 300);\n"
            "};\n"
            "frame.src = '/racing-frame.html';\n"
            "document.body.appendChild(frame);");
  write_text(app / "shell-dist" / "racing-frame.html",
             "<!doctype html><body><script>\n"
             "function log(message) {\n"
             "  return fetch('/api/clientlog', { method: 'POST', headers: { 'Content-Type': 'application/json' },\n"
             "    body: JSON.stringify({ where: 'fixture', message: message, page: location.href, detail: '' }) });\n"
             "}\n" + flood_script() + "flood('frame', " + log_js + ");\n</script></body>\n");
  fs::path gate = dir.path() / "engine-gate";
  Program program(app / "loomwise", {{"OPENCODE_BIN", engine_script().string()},
                                     {"LW_E2E_ENGINE_GATE", gate.string()},
                                     {"LD_PRELOAD", API_PROBE.string()},
                                     {"LW_E2E_PROBE_SCRIPT", loader_with_frame_script(*probe_port)}});
  auto raced = [] {
    std::vector<std::string> admitted;
    for (const std::string& url : testing::recorded_urls())
      if (url.find("/race-") != std::string::npos || url == "/etc" || url == "file:///etc") admitted.push_back(url);
    return admitted;
  };

  // The loader page (the application's own origin) with a local site in a frame.
  const std::vector<std::string> from_the_loader = {
      "loader: ok \"0.1.5\"",
      "in-loader: plugin:opener|open_url error command plugin:opener|open_url not allowed",
      "in-loader: plugin:opener|reveal_item_in_dir error command plugin:opener|reveal_item_in_dir not allowed"};
  for (const std::string& report : from_the_loader)
    EXPECT_TRUE(wait_until([&] { return count_of(reports(), report) == 1; }, 20s))
        << report << " " << ::testing::PrintToString(reports());

  // The UI page and its frame call on while the UI page goes to a missing address of
  // the application's own origin.
  write_text(gate, "");
  for (const char* tag : {"top", "frame"})
    for (const char* cmd : {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"})
      EXPECT_TRUE(program.wait_for_output(std::string("client error [fixture]: ") + tag + ": " + cmd +
                                              " error command " + cmd + " not allowed", 60s))
          << tag << " " << cmd << " " << program.output();
  // The window shows the error page of the missing address (white): the UI page is
  // gone, and the shell has had every call it sent.
  EXPECT_TRUE(screenshot_until("11-after-the-race", [](const RgbaImage& shot) {
    return pixels_of(shot, 0xffffff, 2) > 200000 && pixels_of(shot, 0x2a9d4b, 4) == 0;
  }));
  // The opener runs apart from the program: time for an address to arrive.
  EXPECT_FALSE(wait_until([&] { return !raced().empty(); }, 3s)) << ::testing::PrintToString(raced());
  for (const std::string& report : reports())
    EXPECT_TRUE(report.find(" ok ") == std::string::npos || report.starts_with("loader: ok ")) << report;
  EXPECT_EQ(program.output().find(" ok null"), std::string::npos) << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
}

// For the loader page (through the API probe): once it has loaded, every command on
// the window a call comes from, reported as one JSON object of the answers by command.
std::string window_commands_script(int port) {
  return R"JS(
(function () {
  if (location.href !== 'loomwise://localhost/index.html') return;
  var commands = ['title', 'get_all_windows', 'inner_size', 'outer_size', 'is_visible', 'is_focused',
                  'is_maximized', 'is_resizable', 'is_decorated', 'scale_factor', 'internal_toggle_maximize'];
  window.addEventListener('load', function () {
    setTimeout(function () {
      Promise.all(commands.map(function (c) {
        return window.__LOOMWISE__.core.invoke('plugin:window|' + c, {}).then(
          function (v) { return v; },
          function (e) { return 'error ' + String(e); });
      })).then(function (answers) {
        var by_command = {};
        commands.forEach(function (c, i) { by_command[c] = answers[i]; });
        new Image().src = 'http://127.0.0.1:)JS" +
         std::to_string(port) + R"JS(/probe?r=' + encodeURIComponent(JSON.stringify(by_command));
      });
    }, 500);
  });
})();
)JS";
}

// The commands on a page's own window answer from that window: its title, the
// program's windows, its sizes (the menu bar above the web view counts only in the
// outer one) and its states.
TEST_F(Desktop, WindowCommandsAnswerForTheCallersWindow) {
  Result<int> probe_port = start_listening(dir.path() / "published", 0, probe_route);
  ASSERT_TRUE(probe_port.ok()) << probe_port.error();
  Program program(app / "loomwise", {{"OPENCODE_BIN", engine_script().string()},
                                     {"LW_E2E_ENGINE_GATE", (dir.path() / "engine-gate").string()},
                                     {"LD_PRELOAD", API_PROBE.string()},
                                     {"LW_E2E_PROBE_SCRIPT", window_commands_script(*probe_port)}});
  ASSERT_TRUE(wait_until([] { return !reports().empty(); }, 20s)) << program.output();
  Json answers = parse_json(reports().front()).value_or(Json::object());
  ASSERT_TRUE(answers.is_object()) << reports().front();
  EXPECT_EQ(answers["title"], "Loomwise");
  EXPECT_EQ(answers["get_all_windows"], Json::array({"main"}));
  for (const char* state : {"is_visible", "is_resizable", "is_decorated"}) EXPECT_EQ(answers[state], true) << state;
  for (const char* state : {"is_focused", "is_maximized"}) EXPECT_TRUE(answers[state].is_boolean()) << state;
  EXPECT_EQ(answers["scale_factor"], 1);
  EXPECT_EQ(answers["internal_toggle_maximize"], nullptr);
  const Json& inner = answers["inner_size"];
  const Json& outer = answers["outer_size"];
  ASSERT_TRUE(inner.contains("width") && inner.contains("height") && outer.contains("width") &&
              outer.contains("height"))
      << reports().front();
  EXPECT_EQ(inner["width"], outer["width"]) << reports().front();
  EXPECT_GT(inner["height"].get<int>(), 0) << reports().front();
  EXPECT_LT(inner["height"].get<int>(), outer["height"].get<int>()) << reports().front();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
}

// The desktop ends a program with a signal (log-out, Ctrl+C, a closed terminal): the
// program ends as when its last window closes, with the engine and the kernel.
TEST_F(Desktop, SignalsEndTheProgramWithItsEngineAndKernel) {
  ship_kernel();
  fs::path engine = engine_script();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Program program(app / "loomwise", {{"OPENCODE_BIN", engine.string()}});
    ASSERT_TRUE(program.wait_for_output("[fixture-engine] pid", 20s)) << program.output();
    ASSERT_TRUE(program.wait_for_output("[fixture-kernel] pid", 20s)) << program.output();
    pid_t engine_pid = pid_after(program.output(), "[fixture-engine]");
    pid_t kernel_pid = pid_after(program.output(), "[fixture-kernel]");
    ASSERT_GT(engine_pid, 0);
    ASSERT_GT(kernel_pid, 0);
    program.signal(sig);
    EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
    EXPECT_TRUE(wait_until([&] { return process_gone(engine_pid) && process_gone(kernel_pid); }, 5s))
        << program.output();
  }
}

// A listener that takes connections (the system completes them) and never answers. It
// tells whether anyone connected. On an address other than 127.0.0.1 it stands for a
// second address of this machine, made on lo; only inside the test's own network
// namespace can the address be added, and only an address that is this machine's own
// can be listened on, so nothing ever goes out.
class QuietListener {
 public:
  explicit QuietListener(const std::string& address, int port = 0) {
    if (address != "127.0.0.1")
      (void)run_command(Command{.program = "ip", .args = {"addr", "add", address + "/32", "dev", "lo"}}, {}, 5000ms);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;  // a fixed port may still have connections of an earlier test in TIME_WAIT
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  QuietListener(const QuietListener&) = delete;
  QuietListener& operator=(const QuietListener&) = delete;
  ~QuietListener() { ::close(fd_); }
  int port() const { return port_; }
  // A connection waits in the queue: something was sent towards the address.
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The rules' cache place cannot be used (a file stands where its folder should be):
// the rules are compiled in a temporary folder, so an outside frame still loads in place
// and nothing goes to the browser; the folder is gone after the program. Addresses
// whose user information looks local go to the browser, and no request reaches the
// outside host.
TEST_F(Desktop, RulesWithoutTheirCacheAndLookAlikeHosts) {
  QuietListener outside("10.9.9.9");
  if (outside.port() == 0) GTEST_SKIP() << "10.9.9.9 cannot be made local here (no private network namespace)";
  Result<int> probe_port = start_listening(dir.path() / "published", 0, probe_route);
  ASSERT_TRUE(probe_port.ok()) << probe_port.error();
  const std::string frame_host = "maps.localhost:" + std::to_string(*probe_port);
  const std::string frame_url = "http://" + frame_host + "/embed?from=temporary-rules";
  const std::string far = "10.9.9.9:" + std::to_string(outside.port());
  const std::vector<std::string> look_alikes = {"http://127.0.0.1:1@" + far + "/a", "http://localhost:x@" + far + "/b",
                                                "http://localhost@" + far + "/c"};
  ship_page("new Promise(function (done) {\n"
            "  var frame = document.createElement('iframe');\n"
            "  frame.onload = function () { log('frame loaded').then(done); };\n"
            "  setTimeout(function () { log('frame not loaded').then(done); }, 20000);\n"
            "  frame.src = " + json_quote(frame_url) + ";\n"
            "  document.body.appendChild(frame);\n"
            "}).then(function () {\n"
            "  var urls = " + json_compact(Json(look_alikes)) + ";\n"
            "  var step = function (i) {\n"
            "    if (i === urls.length) return setTimeout(function () { log('still here'); }, 500);\n"
            "    location.href = urls[i];\n"
            "    setTimeout(function () { step(i + 1); }, 1500);\n"
            "  };\n"
            "  step(0);\n"
            "});");
  const fs::path cache = dir.path() / "cache", tmp = dir.path() / "tmp";
  write_text(cache / "nl.loomwise.app" / "content-rules", "a file where the rules' folder should be");
  fs::create_directories(tmp);
  Program program(app / "loomwise", {{"OPENCODE_BIN", engine_script().string()},
                                     {"XDG_CACHE_HOME", cache.string()},
                                     {"TMPDIR", tmp.string()}});

  ASSERT_TRUE(program.wait_for_output("client error [fixture]: frame ", 60s)) << program.output();
  ASSERT_TRUE(program.wait_for_output("client error [fixture]: still here", 30s)) << program.output();
  EXPECT_NE(program.output().find("[loomwise] navigation rules cannot be kept in " +
                                  (cache / "nl.loomwise.app" / "content-rules").string()),
            std::string::npos)
      << program.output();
  EXPECT_NE(program.output().find("client error [fixture]: frame loaded"), std::string::npos) << program.output();
  EXPECT_EQ(count_of(requests(), frame_host + " /embed?from=temporary-rules"), 1u)
      << ::testing::PrintToString(requests());
  for (const std::string& url : look_alikes)
    EXPECT_TRUE(wait_until([&] { return count_of(testing::recorded_urls(), url) == 1; }, 10s))
        << url << " " << ::testing::PrintToString(testing::recorded_urls());
  for (const std::string& url : testing::recorded_urls())
    EXPECT_EQ(url.find("from=temporary-rules"), std::string::npos) << url;
  EXPECT_FALSE(outside.connected()) << "a request went to the outside host";

  // The temporary folder named on standard error is gone once the program has ended.
  const std::string named = " compiled in ";
  std::string out = program.output();
  size_t at = out.find(named);
  ASSERT_NE(at, std::string::npos) << out;
  fs::path folder = out.substr(at + named.size(), out.find(" for this run", at) - at - named.size());
  EXPECT_EQ(folder.parent_path(), tmp);
  EXPECT_TRUE(fs::is_directory(folder));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
  EXPECT_FALSE(fs::exists(folder));
}

// A page that the model wrote, in the UI's preview frame and then as the window's own
// page: the window is sent to it on the page host, where it runs (its module script,
// its forms, its fetches of its own files) and shows, but every way it tries the
// program's routes fails, on its own origin and at the UI's: the account token by
// fetch, a chat post, a POST form, and the loads that carry no Origin (an image, a
// frame, a script, a no-cors fetch and a GET form of "/api/open", which would hand the
// browser an address). The UI keeps the whole API.
TEST_F(Desktop, APreviewPageReachesNoneOfTheProgramsRoutes) {
  Result<int> probe_port = start_listening(dir.path() / "published", 0, probe_route);
  ASSERT_TRUE(probe_port.ok()) << probe_port.error();
  write_text(data / "auth" / "session.json", R"({"email":"d@example.org","token":"secret-account-token"})");
  const fs::path site = data / "projects" / "site";
  write_text(site / "data.json", R"({"n":1})");
  write_text(site / "app.mjs", "document.body.style.background = '#7a2a9d';\nwindow.MODULE = 'ran';\n");
  write_text(site / "thanks.html", "<script>parent.postMessage('form ' + location.search, '*');</script>\n");
  write_text(site / "index.html", R"HTML(<!doctype html>
<html><body style="margin:0;height:100vh">
<form id="own" action="./thanks.html" target="own-sink"><input name="q" value="1"></form>
<form id="open" action="/api/open" target="open-sink"><input name="page" value="from-form"></form>
<form id="post" action="/api/clientlog" method="post" enctype="text/plain" target="post-sink">
<input name='{"where":"form","message":"reached the API","x":"' value='"}'></form>
<iframe name="own-sink"></iframe><iframe name="open-sink"></iframe><iframe name="post-sink"></iframe>
<script type="module" src="./app.mjs"></script>
<script>
var where = location.search === '?top' ? 'top' : 'framed';
function text(request) {
  return request.then(function (r) { return r.text().then(function (t) { return r.status + ' ' + t; }); },
                      function () { return 'refused'; });
}
function status(request) {
  return request.then(function (r) { return String(r.status); }, function () { return 'refused'; });
}
function loaded(element) {
  return new Promise(function (done) {
    element.onload = element.onerror = function () { done(); };
    document.body.appendChild(element);
  });
}
function tag(name, src) { var e = document.createElement(name); e.src = src; return loaded(e); }
function submitted(form) {
  return new Promise(function (done) {
    document.getElementsByName(form.target)[0].onload = function () { done(); };
    form.submit();
  });
}
var own = new Promise(function (done) {
  window.addEventListener('message', function (e) { if (String(e.data).indexOf('form ') === 0) done(e.data); });
});
window.addEventListener('load', function () {
  var results = {
    where: where, origin: self.origin, module: String(window.MODULE),
    own: text(fetch('./data.json')),
    token: text(fetch('/api/session-token')),
    tokenByAddress: text(fetch('http://127.0.0.1:4272/api/session-token')),
    chat: status(fetch('/api/chat', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                      body: '{"project":"site","text":"hi"}' })),
    log: status(fetch('/api/clientlog', { method: 'POST', mode: 'no-cors',
                                          body: '{"where":"page","message":"reached the API"}' })),
    form: (document.getElementById('own').submit(), own),
    loads: Promise.all([tag('img', '/api/open?page=from-img'), tag('iframe', '/api/open?page=from-frame'),
                        tag('script', '/api/open?page=from-script'),
                        fetch('/api/open?page=from-fetch', { mode: 'no-cors' }).catch(function () {}),
                        submitted(document.getElementById('open')),
                        submitted(document.getElementById('post'))]).then(function () { return 'done'; })
  };
  var keys = Object.keys(results);
  Promise.all(keys.map(function (k) { return results[k]; })).then(function (values) {
    var report = {};
    keys.forEach(function (k, i) { report[k] = values[i]; });
    var sent = new Image();
    sent.onload = sent.onerror = function () { if (where === 'framed') parent.postMessage('probed', '*'); };
    sent.src = 'http://127.0.0.1:PROBE_PORT/probe?r=' + encodeURIComponent(JSON.stringify(report));
  });
});
</script></body></html>
)HTML");
  {
    std::string page = read_file(site / "index.html").value_or("");
    page.replace(page.find("PROBE_PORT"), 10, std::to_string(*probe_port));
    write_text(site / "index.html", page);
  }
  ship_page("fetch('/api/session-token').then(function (r) { return r.json(); }).then(function (t) {\n"
            "  return log('shell token', t.token);\n"
            "}).then(function () {\n"
            "  window.addEventListener('message', function (e) {\n"
            "    if (e.data !== 'probed') return;\n"
            "    (function wait() {\n"
            "      var go = new Image();\n"
            "      go.onload = function () { location.href = '/preview/site/?top'; };\n"
            "      go.onerror = function () { setTimeout(wait, 200); };\n"
            "      go.src = 'http://127.0.0.1:" + std::to_string(*probe_port) + "/go?' + Date.now();\n"
            "    })();\n"
            "  });\n"
            "  var frame = document.createElement('iframe');\n"
            "  frame.style = 'display:block;width:100%;height:600px;border:0';\n"
            "  frame.src = '/preview/site/';\n"
            "  document.body.appendChild(frame);\n"
            "});");
  fs::path gate = dir.path() / "engine-gate";
  write_text(gate, "");
  Program program(app / "loomwise", {{"OPENCODE_BIN", engine_script().string()}, {"LW_E2E_ENGINE_GATE", gate.string()}});

  // The UI reads the token; the page shows in its frame.
  ASSERT_TRUE(program.wait_for_output("client error [fixture]: shell token (http://127.0.0.1:4272/) secret-account-token", 60s))
      << program.output();
  auto report_of = [](const std::string& where) -> std::optional<Json> {
    for (const std::string& r : reports()) {
      std::optional<Json> j = parse_json(r);
      if (j && j->is_object() && j->value("where", "") == where) return j;
    }
    return std::nullopt;
  };
  auto shows_page = [](const RgbaImage& shot) { return pixels_of(shot, 0x7a2a9d, 4) > 200000; };
  EXPECT_TRUE(screenshot_until("preview-framed", [&](const RgbaImage& shot) {
    return shows_page(shot) && pixels_of(shot, 0x2a9d4b, 4) > 50000;
  }));
  ASSERT_TRUE(wait_until([&] { return report_of("framed").has_value(); }, 30s))
      << ::testing::PrintToString(reports()) << program.output();
  {
    std::lock_guard lock(probe_mutex);
    go_given = true;  // the shell now opens the page in its place
  }
  for (std::string where : {"framed", "top"}) {
    ASSERT_TRUE(wait_until([&] { return report_of(where).has_value(); }, 30s))
        << where << " " << ::testing::PrintToString(reports()) << program.output();
    EXPECT_EQ(*report_of(where), (Json{{"where", where}, {"origin", "http://localhost:4272"}, {"module", "ran"},
                                       {"own", "200 {\"n\":1}"}, {"token", "403 {\"error\":\"forbidden\"}"},
                                       {"tokenByAddress", "refused"}, {"chat", "403"},
                                       {"log", "403"}, {"form", "form ?q=1"}, {"loads", "done"}}))
        << where;
  }
  EXPECT_TRUE(screenshot_until("preview-top", shows_page));
  // The no-cors loads were all answered, and none of them reached a route.
  for (const std::string& url : testing::recorded_urls()) EXPECT_EQ(url.find("from-"), std::string::npos) << url;
  EXPECT_EQ(program.output().find("reached the API"), std::string::npos) << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
}

// An engine that takes connections and never answers: the wait for it ends by its
// deadline, and the window moves on to the UI well within 40 s.
TEST_F(Desktop, ASilentEngineKeepsTheLoaderUpNoLongerThanItsWait) {
  ship_page("");
  auto started = std::chrono::steady_clock::now();
  Program program(app / "loomwise", {{"OPENCODE_BIN", engine_script().string()}, {"LW_E2E_ENGINE_SILENT", "1"}});
  ASSERT_TRUE(program.wait_for_output("[fixture-engine] pid", 20s)) << program.output();
  ASSERT_TRUE(program.wait_for_output("client error [fixture]: shell loaded (http://127.0.0.1:4272/)", 60s))
      << program.output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
}

// A redirect to a file: address takes the window's web process down; the window says
// so and loads its own page again (the UI's address, where the program sent it).
TEST_F(Desktop, ACrashedWebProcessLoadsTheWindowsPageAgain) {
  Result<int> probe_port = start_listening(dir.path() / "published", 0, probe_route);
  ASSERT_TRUE(probe_port.ok()) << probe_port.error();
  ship_page("location.href = 'http://127.0.0.1:" + std::to_string(*probe_port) + "/bounce';");
  Program program(app / "loomwise", {{"OPENCODE_BIN", engine_script().string()}});
  const std::string loaded = "client error [fixture]: shell loaded (http://127.0.0.1:4272/)";
  ASSERT_TRUE(program.wait_for_output(loaded, 60s)) << program.output();
  ASSERT_TRUE(program.wait_for_output("[loomwise] the web process of window \"main\" crashed: loading "
                                      "http://127.0.0.1:4272/ again", 30s))
      << program.output();
  auto loads = [&] {
    std::string out = program.output();
    size_t n = 0;
    for (size_t at = out.find(loaded); at != std::string::npos; at = out.find(loaded, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return loads() == 2; }, 30s)) << program.output();
  EXPECT_TRUE(screenshot_until("8-reloaded-after-crash", shows_shell, 20s));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
}

// The environment of a program that runs the real engine against the stand-in model at
// `model` with packages from `registry` (both local fakes).
std::vector<std::pair<std::string, std::string>> real_engine_env(const fs::path& engine,
                                                                 const testing::PythonFake& model,
                                                                 const testing::PythonFake& registry) {
  return {{"OPENCODE_BIN", engine.string()},
          {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
          {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
          {"OPENCODE_DISABLE_SHARE", "1"},
          {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
          {"npm_config_registry", registry.base() + "/"},
          {"LOOMWISE_GATEWAY_URL", model.base()},
          {"LOOMWISE_GIT_EMAIL", "maker@loomwise.test"}};
}

// Posts a chat asking for the long command; its stream is left to the caller.
void post_long_command(testing::WireClient& client) {
  ASSERT_TRUE(client.connected());
  const std::string body = R"({"text":"Run the long command","project":"Long Command"})";
  ASSERT_TRUE(client.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:4272\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
}

// The real engine runs a long command through its shell tool (the stand-in model asks
// for it); the command leads a session of its own. SIGTERM to the program ends the
// program, the engine and the command.
TEST_F(Desktop, WhatTheEngineStartedEndsWithTheProgram) {
  const fs::path engine = fs::path(LOOMWISE_BINARY_DIR) / "opencode";
  if (!fs::exists(engine)) {
    if (std::getenv("CI")) FAIL() << "no engine at " << engine << ": run scripts/install-engine";
    GTEST_SKIP() << "no engine at " << engine << " (scripts/install-engine installs it)";
  }
  // Its duration carries this process's pid, so that a run of this test beside it (whose
  // processes are seen too) has a command of its own.
  const std::string command = "sleep 3456." + std::to_string(::getpid());
  testing::PythonFake model("steady_model.py", {"--reply", "Done.", "--bash", command});
  testing::PythonFake registry("json_answers.py");  // every package lookup: 404
  write_text(data / "auth" / "session.json", R"({"email":"e2e@loomwise.test","token":"e2e.token.sig"})");
  Program program(app / "loomwise", real_engine_env(engine, model, registry));
  ASSERT_TRUE(testing::wait_until_engine_answers()) << program.output();

  testing::WireClient client(CONTROL_PORT, 120s);
  post_long_command(client);
  std::vector<pid_t> running;
  ASSERT_TRUE(wait_until([&] { return !(running = processes_running(command)).empty(); }, 90s)) << program.output();
  ASSERT_EQ(running.size(), 1u);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
  EXPECT_TRUE(wait_until([&] { return processes_running(command).empty(); }, 10s)) << program.output();
  for (pid_t pid : processes_running(command)) ::kill(pid, SIGKILL);
}

// The program killed with SIGKILL (as the out-of-memory killer or a forced quit ends
// it) while the engine's shell tool runs a command: its engine, its kernel and the
// command live on, holding the engine's and the notebook's ports. The next start ends
// them before it starts its own, and its chat gets its reply. Processes of no run of
// the program that used this data directory are left alone: one that carries the name
// of a run never recorded here, one of this (live) test's own run.
TEST_F(Desktop, WhatAKilledRunLeftEndsAtTheNextStart) {
  const fs::path engine = fs::path(LOOMWISE_BINARY_DIR) / "opencode";
  if (!fs::exists(engine)) {
    if (std::getenv("CI")) FAIL() << "no engine at " << engine << ": run scripts/install-engine";
    GTEST_SKIP() << "no engine at " << engine << " (scripts/install-engine installs it)";
  }
  ship_kernel();
  const std::string command = "sleep 3457." + std::to_string(::getpid());
  testing::PythonFake model("steady_model.py", {"--reply", "Done.", "--bash", command});
  testing::PythonFake registry("json_answers.py");  // every package lookup: 404
  write_text(data / "auth" / "session.json", R"({"email":"e2e@loomwise.test","token":"e2e.token.sig"})");
  std::vector<Child> strangers;
  for (const std::string& run : {std::string("1-1"), this_run()}) {
    Command sleeper{.program = "sleep", .args = {"3458." + std::to_string(::getpid())}};
    sleeper.env = {{RUN_VARIABLE, run}};
    Result<Child> started = spawn(sleeper);
    ASSERT_TRUE(started.ok()) << started.error();
    strangers.push_back(std::move(started.value()));
  }

  // Kept until the end: its destructor ends the killed program's process group.
  Program killed(app / "loomwise", real_engine_env(engine, model, registry));
  ASSERT_TRUE(testing::wait_until_engine_answers()) << killed.output();
  ASSERT_TRUE(killed.wait_for_output("[fixture-kernel] pid", 20s)) << killed.output();
  const pid_t old_kernel = pid_after(killed.output(), "[fixture-kernel]");
  testing::WireClient client(CONTROL_PORT, 120s);
  post_long_command(client);
  ASSERT_TRUE(wait_until([&] { return !processes_running(command).empty(); }, 90s)) << killed.output();
  killed.signal(SIGKILL);
  ASSERT_TRUE(killed.wait_exit(10s).has_value());
  ASSERT_FALSE(processes_running(command).empty()) << "nothing outlived the killed program";
  ASSERT_TRUE(wait_for_port("127.0.0.1", ENGINE_PORT, 1)) << "the killed program's engine is gone";

  testing::PythonFake next_model("steady_model.py", {"--reply", "Done again."});
  Program next(app / "loomwise", real_engine_env(engine, next_model, registry));
  EXPECT_TRUE(wait_until([&] { return processes_running(command).empty(); }, 20s)) << "the command outlived its run";
  EXPECT_TRUE(wait_until([&] { return process_gone(old_kernel); }, 5s)) << "the kernel outlived its run";
  EXPECT_TRUE(next.wait_for_output("[fixture-kernel] pid", 20s)) << next.output();
  std::vector<Json> events = testing::chat_events("Again", "Say it again");
  ASSERT_FALSE(events.empty()) << next.output();
  EXPECT_EQ(events.back()["type"], "idle") << json_compact(events.back()) << next.output();
  EXPECT_EQ(testing::reply_of(events), "Done again.") << next.output();
  for (Child& stranger : strangers) EXPECT_FALSE(stranger.try_wait().has_value()) << "a stranger was ended";
  for (Child& stranger : strangers) stranger.kill();
  for (pid_t pid : processes_running(command)) ::kill(pid, SIGKILL);
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait_exit(30s), 0) << next.output();
}

// A page that takes the web process down each time it loads: after the third crash
// within a minute the window is left as it is, and says so; the program still ends
// normally.
TEST_F(Desktop, AWebProcessThatKeepsCrashingIsNotRestartedForever) {
  Result<int> probe_port = start_listening(dir.path() / "published", 0, probe_route);
  ASSERT_TRUE(probe_port.ok()) << probe_port.error();
  ship_page("location.href = 'http://127.0.0.1:" + std::to_string(*probe_port) + "/bounce-always';");
  Program program(app / "loomwise", {{"OPENCODE_BIN", engine_script().string()}});
  ASSERT_TRUE(program.wait_for_output("[loomwise] the web process of window \"main\" crashed, 3 times within a "
                                      "minute: not loading http://127.0.0.1:4272/ again", 90s))
      << program.output();
  std::string out = program.output();
  EXPECT_NE(out.find("crashed: loading http://127.0.0.1:4272/ again"), std::string::npos) << out;
  // No fourth load follows.
  std::this_thread::sleep_for(3s);
  const std::string loaded = "client error [fixture]: shell loaded (http://127.0.0.1:4272/)";
  size_t loads = 0;
  out = program.output();
  for (size_t at = out.find(loaded); at != std::string::npos; at = out.find(loaded, at + 1)) ++loads;
  EXPECT_EQ(loads, 3u) << out;
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
}

// Script for the loader page (through the API probe): reports each text of the status
// line to the test's server.
std::string loader_status_script(int port) {
  return R"JS(
(function () {
  if (location.protocol !== 'loomwise:') return;
  var last = null;
  setInterval(function () {
    var s = document.getElementById('status');
    var text = s ? s.textContent : '';
    if (text === last) return;
    last = text;
    new Image().src = 'http://127.0.0.1:)JS" +
         std::to_string(port) + R"JS(/status?r=' + encodeURIComponent(text);
  }, 100);
})();
)JS";
}

// Another program holds the control port, takes connections and never answers (as a
// copy of the program that hangs): the loader's status line says why the program cannot
// start, the window stays on the loader and nothing, not even a connection, goes to
// the port.
TEST_F(Desktop, AControlPortHeldElsewhereIsToldOnTheLoader) {
  QuietListener holder("127.0.0.1", CONTROL_PORT);
  ASSERT_EQ(holder.port(), CONTROL_PORT) << "port " << CONTROL_PORT << " is taken here already";
  ship_shell();
  Result<int> probe_port = start_listening(dir.path() / "published", 0, probe_route);
  ASSERT_TRUE(probe_port.ok()) << probe_port.error();
  Program program(app / "loomwise", {{"OPENCODE_BIN", engine_script().string()},
                                     {"LD_PRELOAD", API_PROBE.string()},
                                     {"LW_E2E_PROBE_SCRIPT", loader_status_script(*probe_port)}});

  ASSERT_TRUE(program.wait_for_output("[loomwise] control server failed to start: 0.0.0.0:4272: "
                                      "Address already in use", 20s))
      << program.output();
  const std::string told = "Loomwise cannot start: port 4272 is in use. Another copy of Loomwise may be running, "
                           "or another program holds the port.";
  EXPECT_TRUE(wait_until([&] { return count_of(reports(), told) == 1; }, 20s))
      << ::testing::PrintToString(reports()) << program.output();
  ASSERT_TRUE(program.wait_for_output("[fixture-engine] pid", 10s)) << program.output();
  // Longer than the engine's wait and the control port's first try would take.
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(holder.connected()) << "something connected to the port that another program holds";
  EXPECT_TRUE(screenshot_until("9-loader-port-taken", shows_loader)) << program.output();
  EXPECT_EQ(reports().back(), told);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
}

// A page's click handler asks for many browser tabs or mail windows at once: each
// click hands the browser one address, whichever way the page asks.
TEST_F(Desktop, OneClickHandsTheBrowserOneAddress) {
  struct Burst {
    const char* how;
    const char* prefix;  // of the addresses this click's handler asks for
  };
  const std::vector<Burst> bursts = {
      {"for (var i = 0; i < 50; ++i) window.open(P + i);", "https://example.org/open-"},
      {"for (var i = 0; i < 50; ++i) { var a = document.createElement('a'); a.href = P + i; a.target = '_blank';"
       " document.body.appendChild(a); a.click(); }",
       "https://example.org/blank-"},
      {"for (var i = 0; i < 20; ++i) { var f = document.createElement('iframe'); f.src = P + i + '@example.org';"
       " document.body.appendChild(f); }",
       "mailto:frame-"},
  };
  std::string handlers = "var bursts = [";
  for (const Burst& burst : bursts)
    handlers += "function () { var P = " + json_quote(burst.prefix) + "; " + burst.how + " },\n";
  ship_page(handlers +
            "];\n"
            "var clicks = 0;\n"
            "document.addEventListener('click', function (event) {\n"
            "  if (!event.isTrusted) return;  // the anchors' own clicks\n"
            "  var n = clicks++;\n"
            "  bursts[n]();\n"
            "  log('burst ' + n);\n"
            "});");
  Program program(app / "loomwise", {{"OPENCODE_BIN", engine_script().string()}});
  ASSERT_TRUE(program.wait_for_output("client error [fixture]: shell loaded (http://127.0.0.1:4272/)", 60s))
      << program.output();
  ASSERT_TRUE(screenshot_until("10-page-of-bursts", shows_shell, 20s));
  const std::string main = main_window();
  ASSERT_FALSE(main.empty());
  for (size_t n = 0; n < bursts.size(); ++n) {
    SCOPED_TRACE(bursts[n].prefix);
    xdo({"windowraise", main});
    xdo({"mousemove", "--window", main, "400", "300", "click", "1"});
    ASSERT_TRUE(program.wait_for_output("client error [fixture]: burst " + std::to_string(n), 10s))
        << program.output();
    auto handed = [&] {
      size_t count = 0;
      for (const std::string& url : testing::recorded_urls()) count += url.starts_with(bursts[n].prefix);
      return count;
    };
    EXPECT_TRUE(wait_until([&] { return handed() >= 1; }, 10s));
    // The opener runs apart from the program: time for any further address to arrive.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(handed(), 1u) << ::testing::PrintToString(testing::recorded_urls());
  }
  EXPECT_NE(program.output().find("[loomwise] not handed to the browser: "), std::string::npos) << program.output();
  EXPECT_EQ(windows_named("^Loomwise").size(), 1u);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
}

// Pages that hand addresses over on a timer, with nobody at the window: a frame of a
// site on another address sends itself to "mailto:" addresses, and the window's own page
// sends itself to outside addresses. Nothing of the frame's reaches the user's programs;
// of the page's, a few per document it loads.
TEST_F(Desktop, TimersHandTheBrowserNothingFromAFrameAndAFewAddressesFromThePage) {
  ship_shell();
  // The frame's site, on the namespace's second address.
  const fs::path site = dir.path() / "site";
  write_text(site / "frame.html",
             "<!doctype html><body>a frame<script>\n"
             "var i = 0;\n"
             "var timer = setInterval(function () {\n"
             "  if (++i > 25) return clearInterval(timer);\n"
             "  location.href = 'mailto:frame-timer-' + i + '@example.org';\n"
             "}, 300);\n"
             "</script></body>\n");
  const std::string address = "10.9.9.9";
  {
    QuietListener made_local(address);  // adds the address to the namespace's loopback device
    if (made_local.port() == 0) GTEST_SKIP() << address << " cannot be made local here (no private network namespace)";
  }
  const std::string site_host = address + ":8080";
  Command server{.program = system_python(),
                 .args = {"-m", "http.server", "--bind", address, "8080", "--directory", site.string()}};
  server.out = server.err = Stdio::Null;
  Result<Child> serving = spawn(server);
  ASSERT_TRUE(serving.ok()) << serving.error();
  ASSERT_TRUE(wait_for_port(address, 8080, 30));
  ship_page("var frame = document.createElement('iframe');\n"
            "frame.onload = function () {\n"
            "  log('frame loaded');\n"
            "  var n = 0;\n"
            "  var timer = setInterval(function () {\n"
            "    if (++n > 6) { clearInterval(timer); return log('page timer done'); }\n"
            "    location.href = 'https://example.org/page-timer-' + n;\n"
            "  }, 1100);\n"
            "};\n"
            "frame.src = 'http://" + site_host + "/frame.html';\n"
            "document.body.appendChild(frame);");
  Program program(app / "loomwise", {{"OPENCODE_BIN", engine_script().string()}});
  ASSERT_TRUE(program.wait_for_output("client error [fixture]: frame loaded", 60s)) << program.output();
  ASSERT_TRUE(program.wait_for_output("client error [fixture]: page timer done", 20s)) << program.output();
  std::this_thread::sleep_for(3s);  // the opener runs apart from the program
  auto handed = [](const std::string& prefix) {
    size_t count = 0;
    for (const std::string& url : testing::recorded_urls()) count += url.starts_with(prefix);
    return count;
  };
  EXPECT_EQ(handed("mailto:frame-timer-"), 0u) << ::testing::PrintToString(testing::recorded_urls());
  EXPECT_EQ(handed("https://example.org/page-timer-"), static_cast<size_t>(OutboundGate::GESTURELESS_PER_LOAD))
      << ::testing::PrintToString(testing::recorded_urls());
  EXPECT_TRUE(screenshot_until("11-timers", shows_shell, 20s));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
  serving->kill();
}

// Another program holds the notebook's port before the start: the kernel cannot take
// it, and "Open Notebook" shows the kernel message, not that program's page.
TEST_F(Desktop, TheNotebookWindowShowsOnlyTheProgramsOwnKernel) {
  ship_shell();
  ship_kernel();
  QuietListener other("127.0.0.1", NOTEBOOK_PORT);
  Program program(app / "loomwise", {{"OPENCODE_BIN", engine_script().string()}});
  ASSERT_TRUE(program.wait_for_output("client error [fixture]: shell loaded (http://127.0.0.1:4272/)", 60s))
      << program.output();
  std::string main = main_window();
  ASSERT_FALSE(main.empty());
  std::vector<std::string> dialog;
  ASSERT_TRUE(keys_into(main, OPEN_NOTEBOOK,
                        [&] { return !(dialog = windows_named("^Loomwise Notebook$")).empty(); }, 8s))
      << program.output();
  screenshot("12-notebook-port-taken");
  EXPECT_TRUE(windows_named("on-device").empty());
  EXPECT_TRUE(program.wait_for_output("[loomwise] the notebook is not opened: port 8799 is held by another program",
                                      5s))
      << program.output();
  EXPECT_EQ(program.output().find("[fixture-kernel] served"), std::string::npos) << program.output();
  ASSERT_TRUE(keys_into(dialog.front(), {"Return"}, [] { return windows_named("^Loomwise Notebook$").empty(); }));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
}

// With the real engine: closing the notebook window stops the engine and the kernel,
// and the next chat starts the engine again and gets its reply. A publish whose build
// runs long is under way when the program is told to end (SIGTERM): the build ends
// with the program.
TEST_F(Desktop, ASideWindowsCloseCostsTheChatNothingAndAQuitEndsAPublishsBuild) {
  const fs::path engine = fs::path(LOOMWISE_BINARY_DIR) / "opencode";
  if (!fs::exists(engine)) {
    if (std::getenv("CI")) FAIL() << "no engine at " << engine << ": run scripts/install-engine";
    GTEST_SKIP() << "no engine at " << engine << " (scripts/install-engine installs it)";
  }
  ASSERT_TRUE(find_program("npm")) << "npm runs the publish's build";
  ship_shell();
  ship_kernel();
  testing::PythonFake model("steady_model.py", {"--reply", "Done."});
  testing::PythonFake registry("json_answers.py");  // every package lookup: 404
  write_text(data / "auth" / "session.json", R"({"email":"e2e@loomwise.test","token":"e2e.token.sig"})");
  Program program(app / "loomwise", real_engine_env(engine, model, registry));
  ASSERT_TRUE(testing::wait_until_engine_answers()) << program.output();
  ASSERT_TRUE(program.wait_for_output("client error [fixture]: shell loaded (http://127.0.0.1:4272/)", 60s))
      << program.output();

  const std::string main = main_window();
  ASSERT_FALSE(main.empty());
  std::vector<std::string> notebook;
  ASSERT_TRUE(keys_into(main, OPEN_NOTEBOOK,
                        [&] { return !(notebook = windows_named("^Loomwise Notebook .*on-device")).empty(); }, 10s))
      << program.output();
  ASSERT_TRUE(keys_into(notebook.front(), CLOSE_WINDOW, [&] { return windows_named("^Loomwise Notebook").empty(); }));
  ASSERT_TRUE(wait_until([] { return !wait_for_port("127.0.0.1", ENGINE_PORT, 1); }, 10s))
      << "the engine still listens: " << program.output();
  std::vector<Json> events = testing::chat_events("After The Notebook", "Say done");
  ASSERT_FALSE(events.empty()) << program.output();
  EXPECT_EQ(events.back()["type"], "idle") << json_compact(Json(events)) << program.output();
  EXPECT_EQ(testing::reply_of(events), "Done.");

  const std::string build = "sleep 3459." + std::to_string(::getpid());
  const fs::path project = data / "projects" / "long-build";
  write_text(project / "package.json", R"({"name":"long-build","scripts":{"build":")" + build + R"("}})");
  fs::create_directories(project / "node_modules");
  std::thread publish([&] {
    testing::WireClient client(CONTROL_PORT, 120s);
    const std::string body = R"({"dir":)" + json_quote(project.string()) + "}";
    (void)client.send("POST /api/publish HTTP/1.1\r\nHost: 127.0.0.1:4272\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    (void)client.read_response();
  });
  ASSERT_TRUE(wait_until([&] { return !processes_running(build).empty(); }, 60s)) << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
  EXPECT_TRUE(wait_until([&] { return processes_running(build).empty(); }, 10s)) << program.output();
  for (pid_t pid : processes_running(build)) ::kill(pid, SIGKILL);
  publish.join();
}

TEST_F(Desktop, MissingEngineAndKernelStillReachTheShell) {
  ASSERT_FALSE(fs::exists(fs::path(LOOMWISE_SOURCE_DIR) / "src/notebook-kernel/kernel.py"))
      << "a development kernel script exists; this test needs none";
  ship_shell();
  fs::path missing = dir.path() / "no-engine" / "opencode";
  Program program(app / "loomwise", {{"OPENCODE_BIN", missing.string()}});

  ASSERT_TRUE(program.wait_for_output("[loomwise] failed to start engine (" + missing.string() + "): ", 20s))
      << program.output();
  ASSERT_TRUE(screenshot_until("5-loader-no-engine", shows_loader)) << program.output();

  // Without a kernel, Tools > Open Notebook shows the message dialog after its wait.
  std::string main = main_window();
  ASSERT_FALSE(main.empty());
  std::vector<std::string> dialog;
  ASSERT_TRUE(keys_into(main, OPEN_NOTEBOOK,
                        [&] { return !(dialog = windows_named("^Loomwise Notebook$")).empty(); }, 8s));
  std::this_thread::sleep_for(500ms);
  screenshot("6-kernel-missing-dialog");
  EXPECT_TRUE(windows_named("on-device").empty());
  // OK dismisses it.
  ASSERT_TRUE(keys_into(dialog.front(), {"Return"}, [] { return windows_named("^Loomwise Notebook$").empty(); }));

  // The engine wait runs out (100 attempts) and the window still moves to the shell.
  ASSERT_TRUE(program.wait_for_output("client error [fixture]: shell loaded (http://127.0.0.1:4272/)", 60s))
      << program.output();
  EXPECT_TRUE(screenshot_until("7-shell-no-engine", shows_shell, 20s));

  ASSERT_TRUE(keys_into(main_window(), CLOSE_WINDOW, [&] { return !program.running(); }));
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
}

TEST_F(Desktop, DataDirectoryThatCannotBeCreatedEndsTheProgram) {
  write_text(dir.path() / "blocker", "a file where the data directory's parent should be");
  Program program(app / "loomwise", {{"XDG_DATA_HOME", (dir.path() / "blocker" / "share").string()},
                                     {"OPENCODE_BIN", (dir.path() / "no-engine").string()}});
  std::optional<int> status = program.wait_exit(30s);
  ASSERT_TRUE(status) << program.output();
  EXPECT_NE(*status, 0);
  EXPECT_NE(program.output().find("Failed to setup app: "), std::string::npos) << program.output();
  // It ended before the engine was started.
  EXPECT_EQ(program.output().find("failed to start engine"), std::string::npos) << program.output();
}

}  // namespace
}  // namespace loomwise
