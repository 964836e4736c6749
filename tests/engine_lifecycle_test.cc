// The engine's child process with a stand-in engine program given through
// OPENCODE_BIN: a script that records how it was started and then waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "engine/lifecycle.h"
#include "engine/startup.h"
#include "support/python_fake.h"
#include "support/recording_app.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::RecordingApp;
using testing::TempDir;

// A port on which nothing listens (it was free a moment ago).
int closed_port() { return testing::free_port(); }

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

class EngineLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_environment();
    data_ = root_ / "data";
    fs::create_directories(data_);
    // The stand-in writes its arguments, working directory and the variables the
    // engine relies on to a file named after its pid, then waits to be stopped.
    standin_ = root_ / "bin" / "opencode";
    testing::write_text(standin_,
                        "#!/bin/sh\n"
                        "printf '%s\\n' \"$*\" \"$PWD\" \"$XDG_CONFIG_HOME\" \"$XDG_DATA_HOME\" "
                        "\"$GIT_CONFIG_GLOBAL\" > \"$LW_STANDIN_RECORDS/$$\"\n"
                        "exec sleep 60\n");
    fs::permissions(standin_, fs::perms::owner_all);
    fs::create_directories(root_ / "records");
    ::setenv("LW_STANDIN_RECORDS", (root_ / "records").c_str(), 1);
    ::setenv("OPENCODE_BIN", standin_.c_str(), 1);
  }
  void TearDown() override {
    stop_engine(engine_of(*app_));
    ::unsetenv("OPENCODE_BIN");
  }

  // The stand-in's record of the child with this pid (waits for its five lines).
  std::vector<std::string> record_of(pid_t pid) {
    fs::path file = root_ / "records" / std::to_string(pid);
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
      lines.clear();
      std::ifstream in(file);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= 5) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

  pid_t stored_pid() {
    MutexLock lock(engine_of(*app_).mutex);
    return engine_of(*app_).child ? engine_of(*app_).child->pid() : -1;
  }

  void start() { start_engine(*app_, data_ / "engine-config", data_ / "engine-data", data_); }

  TempDir root_{"lw-lifecycle"};
  fs::path data_;
  fs::path standin_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>(root_ / "data");
};

TEST_F(EngineLifecycle, StartsTheEngineSandboxedInProjectsAndStopsItOnce) {
  start();
  pid_t pid = stored_pid();
  ASSERT_GT(pid, 0);
  std::vector<std::string> record = record_of(pid);
  ASSERT_EQ(record.size(), 5u);
  EXPECT_EQ(record[0], "serve --port 4271 --hostname 127.0.0.1");
  EXPECT_EQ(fs::path(record[1]), data_ / "projects");
  EXPECT_EQ(fs::path(record[2]), data_ / "engine-config");
  EXPECT_EQ(fs::path(record[3]), data_ / "engine-data");
  EXPECT_EQ(fs::path(record[4]), data_ / "sandbox" / "gitconfig");

  stop_engine(engine_of(*app_));
  EXPECT_EQ(stored_pid(), -1);
  EXPECT_FALSE(process_exists(pid));
  stop_engine(engine_of(*app_));  // nothing stored: does nothing
  EXPECT_EQ(stored_pid(), -1);
}

// The pids of the processes whose command line is exactly `argv` (split at NULs).
std::vector<pid_t> processes_running(const std::string& argv) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = read_file(entry.path() / "cmdline").value_or("");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (!line.empty() && line.back() == ' ') line.pop_back();
    if (line == argv) found.push_back(std::stoi(name));
  }
  return found;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What the engine starts runs in sessions of its own, as its shell commands do: one
// command led by its own session, a background job whose shell has already ended, and
// one that ignores SIGTERM. Stopping the engine, replacing it in an overlapping start,
// and stopping it after it ended by itself, end all of them; the last one after its
// grace.
TEST_F(EngineLifecycle, StoppingTheEngineEndsWhatItStarted) {
  // The commands are told apart from those of another run of this test beside it (the
  // processes of every run are seen): their durations carry this process's pid.
  const std::string tag = std::to_string(::getpid());
  const std::vector<std::string> commands = {"sleep 971." + tag + "1", "sleep 971." + tag + "2",
                                             "sleep 971." + tag + "3"};
  auto standin = [&](const std::string& tail) {
    testing::write_text(standin_, "#!/bin/sh\n"
                                  "setsid " + commands[0] + " &\n"
                                  "setsid sh -c '" + commands[1] + " & exit 0' &\n"
                                  "setsid sh -c 'trap \"\" TERM; exec " + commands[2] + "' &\n" +
                                  tail);
  };
  standin("exec sleep 60\n");
  // The pid of each command once all of them run, one of each.
  auto started = [&] {
    std::vector<pid_t> pids;
    wait_for([&] {
      pids.clear();
      for (const std::string& c : commands)
        if (std::vector<pid_t> found = processes_running(c); found.size() == 1) pids.push_back(found[0]);
      return pids.size() == commands.size();
    }, std::chrono::seconds(10));
    return pids;
  };
  // Ended: gone, or a zombie that init has not reaped yet.
  auto ended = [](pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
  };
  auto all_gone = [ended](const std::vector<pid_t>& pids) {
    return [pids, ended] { return std::all_of(pids.begin(), pids.end(), ended); };
  };
  auto end_leftovers = [&] {
    for (const std::string& c : commands)
      for (pid_t pid : processes_running(c)) ::kill(pid, SIGKILL);
  };
  start();
  std::vector<pid_t> first = started();
  ASSERT_EQ(first.size(), commands.size());
  auto before = std::chrono::steady_clock::now();
  start();  // an overlapping start replaces the engine and ends its commands
  EXPECT_TRUE(wait_for(all_gone(first), std::chrono::seconds(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));

  std::vector<pid_t> second = started();
  ASSERT_EQ(second.size(), commands.size());
  before = std::chrono::steady_clock::now();
  stop_engine(engine_of(*app_));
  EXPECT_TRUE(wait_for(all_gone(second), std::chrono::seconds(1))) << [&] {
    std::string states;
    for (pid_t pid : second) states += read_file("/proc/" + std::to_string(pid) + "/stat").value_or("gone") + "\n";
    return states;
  }();
  // Only the one that ignores SIGTERM waits for the grace.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));

  // An engine that ended by itself (its end seen and reaped) has left its commands to
  // init: its mark still finds them at the next stop.
  standin("sleep 0.5\nexit 3\n");
  start();
  std::vector<pid_t> orphaned = started();
  ASSERT_EQ(orphaned.size(), commands.size());
  EXPECT_TRUE(wait_for([&] { return ended_engine_status(engine_of(*app_)).has_value(); }, std::chrono::seconds(10)));
  stop_engine(engine_of(*app_));
  EXPECT_TRUE(wait_for(all_gone(orphaned), std::chrono::seconds(1)));
  end_leftovers();
}

TEST_F(EngineLifecycle, AMissingExecutableIsNamedInOneLineAndNothingIsStored) {
  const std::string missing = (root_ / "no-such-dir" / "opencode").string();
  ::setenv("OPENCODE_BIN", missing.c_str(), 1);
  EXPECT_EQ(engine_executable(), missing);
  ::testing::internal::CaptureStderr();
  start();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[loomwise] failed to start engine (" + missing + "): No such file or directory\n");
  EXPECT_EQ(stored_pid(), -1);
}

TEST(EngineExecutable, TheCandidatesInTheirOrder) {
  TempDir root("lw-engine-exe");
  const fs::path program = root / "program";
  const fs::path fixed = root / "fixed";
  auto file = [](const fs::path& path) { testing::write_text(path, "#!/bin/sh\n"); };
  struct Case {
    const char* what;
    std::string configured;
    std::function<void()> arrange;  // on a fresh program directory and fixed paths
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {"OPENCODE_BIN is used unchecked", (root / "nowhere" / "engine").string(),
       [&] { file(program / "opencode"); }, (root / "nowhere" / "engine").string()},
      {"the first name beside the program", "",
       [&] {
         file(program / "opencode-x86_64-apple-darwin");
         file(program / "opencode");
       },
       (program / "opencode").string()},
      {"the names beside the program in their order", "",
       [&] {
         file(program / "opencode-x86_64-apple-darwin");
         file(program / "opencode-aarch64-apple-darwin");
       },
       (program / "opencode-aarch64-apple-darwin").string()},
      {"a directory named opencode is passed over for the file after it", "",
       [&] {
         fs::create_directories(program / "opencode");
         file(program / "opencode-x86_64-apple-darwin");
       },
       (program / "opencode-x86_64-apple-darwin").string()},
      {"nothing beside the program: the first fixed path at which anything exists", "",
       [&] {
         fs::create_directories(program / "opencode");
         fs::create_directories(fixed / "b" / "opencode");  // a directory counts here
         file(fixed / "c" / "opencode");
       },
       (fixed / "b" / "opencode").string()},
      {"nothing anywhere: the plain name", "", [] {}, "opencode"},
  };
  const std::vector<fs::path> fixed_paths = {fixed / "a" / "opencode", fixed / "b" / "opencode",
                                             fixed / "c" / "opencode"};
  for (const Case& c : cases) {
    fs::remove_all(program);
    fs::remove_all(fixed);
    fs::create_directories(program);
    c.arrange();
    EXPECT_EQ(choose_engine_executable(c.configured, program, fixed_paths), c.chosen) << c.what;
  }
}

TEST_F(EngineLifecycle, AnEmptyOpencodeBinIsPassedOver) {
  ::setenv("OPENCODE_BIN", "", 1);
  std::string chosen = engine_executable();
  EXPECT_FALSE(chosen.empty());
  EXPECT_NE(chosen, standin_.string());
}

TEST_F(EngineLifecycle, RestartReplacesTheChildAndRewritesTheConfiguration) {
  start();
  pid_t first = stored_pid();
  ASSERT_GT(first, 0);
  ASSERT_FALSE(record_of(first).empty());

  restart_engine(app_);
  pid_t second = stored_pid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(process_exists(first));
  EXPECT_TRUE(process_exists(second));
  EXPECT_TRUE(fs::exists(data_ / "engine-config" / "opencode" / "opencode.json"));
  EXPECT_TRUE(fs::exists(data_ / "engine-data" / "opencode" / "auth.json"));

  // An overlapping start finds a child still stored: that one is terminated, not left
  // running untracked.
  start();
  pid_t third = stored_pid();
  EXPECT_NE(third, second);
  EXPECT_FALSE(process_exists(second));
  EXPECT_TRUE(process_exists(third));
}

TEST_F(EngineLifecycle, ARestartWithoutADataDirectoryDoesNothing) {
  auto no_data = std::make_shared<RecordingApp>();
  start_engine(*no_data, data_ / "engine-config", data_ / "engine-data", data_);
  pid_t pid;
  {
    MutexLock lock(engine_of(*no_data).mutex);
    ASSERT_TRUE(engine_of(*no_data).child.has_value());
    pid = engine_of(*no_data).child->pid();
  }
  restart_engine(no_data);
  {
    MutexLock lock(engine_of(*no_data).mutex);
    ASSERT_TRUE(engine_of(*no_data).child.has_value());
    EXPECT_EQ(engine_of(*no_data).child->pid(), pid);
  }
  EXPECT_FALSE(fs::exists(data_ / "engine-config"));
  stop_engine(engine_of(*no_data));
}

TEST_F(EngineLifecycle, StartupMovesTheMainWindowOnceTheControlServerAnswers) {
  testing::SilentListener control;
  ASSERT_GT(control.port(), 0);
  app_->add_window("main", "loomwise://localhost/index.html");
  // The engine never comes up: its wait is used up and the start-up goes on.
  engine_startup_waiting(app_, data_, data_ / "engine-config", data_ / "engine-data",
                 StartupWaits{closed_port(), 2, control.port(), 3});
  EXPECT_GT(stored_pid(), 0);
  EXPECT_TRUE(fs::exists(data_ / "engine-config" / "opencode" / "opencode.json"));
  EXPECT_EQ(app_->window_url("main"), "http://127.0.0.1:" + std::to_string(control.port()) + "/");
  for (const std::string& call : app_->calls()) EXPECT_EQ(call.rfind("eval", 0), std::string::npos) << call;
}

TEST_F(EngineLifecycle, StartupWithoutAMainWindowNavigatesNothing) {
  testing::SilentListener control;
  engine_startup_waiting(app_, data_, data_ / "engine-config", data_ / "engine-data",
                 StartupWaits{closed_port(), 1, control.port(), 1});
  EXPECT_TRUE(app_->calls().empty());
}

TEST_F(EngineLifecycle, StartupShowsTheEngineErrorWhenTheControlServerStaysSilent) {
  app_->add_window("main");
  engine_startup_waiting(app_, data_, data_ / "engine-config", data_ / "engine-data",
                 StartupWaits{closed_port(), 1, closed_port(), 2});
  EXPECT_EQ(app_->calls(),
            std::vector<std::string>{"eval main var s=document.getElementById('status');if(s)s.textContent="
                                     "\"Could not start the Loomwise engine. Is opencode installed?\";"});
  EXPECT_EQ(app_->window_url("main"), "");
}

TEST_F(EngineLifecycle, StartupTellsWhyTheControlServerCouldNotListen) {
  testing::SilentListener other;  // what holds the port in place of the control server
  const std::string port = std::to_string(other.port());
  const std::string script = "eval main var s=document.getElementById('status');if(s)s.textContent=";
  struct Case {
    int code;
    std::string text;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{
           {EADDRINUSE, "0.0.0.0:" + port + ": Address already in use",
            "Loomwise cannot start: port " + port + " is in use. Another copy of Loomwise may be running, or "
            "another program holds the port."},
           {EACCES, "0.0.0.0:" + port + ": Permission denied",
            "Loomwise cannot start: it could not listen on port " + port + " (0.0.0.0:" + port +
                ": Permission denied)."}}) {
    auto app = std::make_shared<RecordingApp>(data_);
    app->add_window("main", "loomwise://localhost/index.html");
    ListenReport report;
    ASSERT_TRUE(report.claim());
    report.failed(c.code, c.text);
    // The port answers, yet the window is not sent there.
    engine_startup_waiting(app, data_, data_ / "engine-config", data_ / "engine-data",
                           StartupWaits{closed_port(), 2, other.port(), 3, &report});
    EXPECT_EQ(app->calls(), std::vector<std::string>{script + json_quote(c.status) + ";"}) << c.text;
    EXPECT_EQ(app->window_url("main"), "loomwise://localhost/index.html");
    stop_engine(engine_of(*app));
  }
}

TEST(LoaderStatus, CarriesAnyTextAsAStringLiteral) {
  const std::string prefix = "eval main var s=document.getElementById('status');if(s)s.textContent=";
  for (std::string text : {"plain", "say \"hi\"", "back\\slash", "two\nlines\r\t", "</script><b>",
                           "caf\xC3\xA9 \xE2\x80\x94 done"}) {
    RecordingApp app;
    set_loader_status(app, text);
    EXPECT_TRUE(app.calls().empty()) << "no main window, no script";
    app.add_window("main");
    set_loader_status(app, text);
    ASSERT_EQ(app.calls().size(), 1u);
    const std::string call = app.calls()[0];
    ASSERT_TRUE(call.starts_with(prefix) && call.ends_with(";")) << call;
    std::string literal = call.substr(prefix.size(), call.size() - prefix.size() - 1);
    EXPECT_EQ(literal.find('\n'), std::string::npos) << literal;
    std::optional<Json> decoded = parse_json(literal);
    ASSERT_TRUE(decoded && decoded->is_string()) << literal;
    EXPECT_EQ(decoded->get<std::string>(), text);
  }
}

TEST(WaitForPort, TriesEachAttemptWithAPauseAfterEveryFailure) {
  testing::SilentListener open;
  EXPECT_TRUE(wait_for_port("127.0.0.1", open.port(), 1));
  EXPECT_FALSE(wait_for_port("127.0.0.1", open.port(), 0));

  int closed = closed_port();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_port("127.0.0.1", closed, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// Ready means answered: an engine that takes connections but does not answer yet (as it
// does for a moment after it starts) is not ready, and each unanswered attempt is given
// up after its limit.
TEST(WaitForEngine, OnlyAnAnswerCounts) {
  testing::PythonFake answering("json_answers.py");  // any HTTP answer counts, 404 included
  EXPECT_TRUE(wait_for_engine(answering.base(), 1));

  // The system completes connections; nothing ever answers. The wait ends by its one
  // deadline, attempts x 300 ms + one answer limit (4 s here), not after every
  // attempt's full limit and pause (13 s).
  testing::SilentListener deaf;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_engine(deaf.base(), 10, std::chrono::seconds(1)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_LT(took, std::chrono::seconds(6));

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_engine("http://127.0.0.1:" + std::to_string(closed_port()), 1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace loomwise
