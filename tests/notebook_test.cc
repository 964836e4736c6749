// The notebook kernel and its window: the interpreter lookup, the kernel start with its
// probe, and "Open Notebook" with a window present, a kernel answering and none.
#include "app/notebook.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "base/unique_fd.h"
#include "engine/lifecycle.h"
#include "support/recording_shell_app.h"
#include "support/scoped_env.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::RecordingShellApp;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// A socket listening on a free port of 127.0.0.1; close() leaves that port closed.
class Listener {
 public:
  // Port 0 is left in addr by its value-initialisation, so bind takes a free port, which
  // getsockname then writes back into addr. If a step fails, the test is marked failed but goes
  // on; when bind or listen failed, port_ is 0.
  Listener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  // Resetting fd_ closes the socket, so connects to port() are refused from then on while port()
  // still names that port.
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

bool holds_kernel(RecordingShellApp& app) {
  MutexLock lock(kernel_of(app).mutex);
  return kernel_of(app).child.has_value();
}

// The two fixed paths are tried before a PATH lookup; with neither present and no python3 on PATH,
// the bare name is returned.
std::string system_python() {
  for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (fs::exists(p)) return p;
  return find_program("python3").value_or("python3");
}

class Notebook : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_environment();
    app = std::make_shared<RecordingShellApp>();
    work = dir.path() / "work";
    fs::create_directories(work);
  }
  // Stops whatever kernel a test left held, so the kernel scripts, which sleep 60 s, do not
  // outlive the test.
  void TearDown() override { stop_kernel(kernel_of(*app)); }

  // An interpreter whose "--version" prints noise and fails, and that otherwise runs
  // the system's python with its arguments.
  fs::path failing_probe_interpreter() {
    // With --version the script writes noise to both streams and exits 3; with any other arguments
    // it execs the system python with them unchanged, so only the probe fails.
    fs::path path = dir.path() / "python-with-failing-probe";
    write_text(path, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo probe-noise; echo probe-noise >&2; exit 3; fi\n"
                     "exec " + system_python() + " \"$@\"\n");
    // owner_all includes the execute bit, without which the script could not be run as an
    // interpreter.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // A kernel script that writes its arguments, port and working directory, then stays.
  fs::path recording_kernel() {
    fs::path path = dir.path() / "notebook-kernel" / "kernel.py";
    // The record is written under a .tmp name and then renamed, so wait_for_file never reads it
    // half written; the closing sleep keeps the process alive for the running() check.
    write_text(path, "import os, sys, time\n"
                     "with open(os.environ['LW_TEST_KERNEL_RECORD'] + '.tmp', 'w') as f:\n"
                     "    f.write('%s|%s|%s' % (sys.argv, os.environ.get('LW_NB_PORT'), os.getcwd()))\n"
                     "os.rename(os.environ['LW_TEST_KERNEL_RECORD'] + '.tmp', os.environ['LW_TEST_KERNEL_RECORD'])\n"
                     "time.sleep(60)\n");
    return path;
  }

  std::optional<std::string> wait_for_file(const fs::path& path) {
    // 200 polls 50 ms apart give the kernel about 10 s to write its record before nullopt is
    // returned.
    for (int i = 0; i < 200; ++i) {
      if (std::optional<std::string> text = read_file(path)) return *text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  TempDir dir{"lw-notebook"};
  fs::path work;
  std::shared_ptr<RecordingShellApp> app;
};

TEST_F(Notebook, FindPythonTakesLwPythonThenTheFixedPaths) {
  // The expected default is the first of these paths that stat finds, else the bare name; e.g.
  // with only /usr/bin/python3 present, the first two cases expect that path.
  std::string fixed = "python3";
  for (const char* p : {"/opt/homebrew/bin/python3", "/usr/local/bin/python3", "/usr/bin/python3"}) {
    struct stat st {};
    if (::stat(p, &st) == 0) {
      fixed = p;
      break;
    }
  }
  struct Case {
    std::optional<std::string> lw_python;
    std::string expected;
  } cases[] = {
      {std::nullopt, fixed},
      {"", fixed},  // empty: ignored
      {"/opt/custom/bin/python3.12", "/opt/custom/bin/python3.12"},
      {"py thon", "py thon"},  // taken as it stands, not split
  };
  for (const Case& c : cases) {
    ScopedEnv env("LW_PYTHON", c.lw_python);
    EXPECT_EQ(find_python(), c.expected) << (c.lw_python ? "\"" + *c.lw_python + "\"" : "unset");
  }
}

TEST_F(Notebook, KernelStartsDespiteAFailingProbe) {
  ScopedEnv python("LW_PYTHON", failing_probe_interpreter().string());
  fs::path record = dir.path() / "record";
  ScopedEnv record_env("LW_TEST_KERNEL_RECORD", record.string());
  fs::path script = recording_kernel();

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  start_notebook_kernel(app, script, work);
  std::optional<std::string> seen = wait_for_file(record);
  // Both captures are read only after the record exists, so the kernel has already been started by
  // then.
  std::string out = ::testing::internal::GetCapturedStdout(), err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(seen) << err;
  // The record holds Python's list form of argv, the LW_NB_PORT value and the working directory,
  // e.g. ['<dir>/notebook-kernel/kernel.py']|8799|<dir>/work: the script is the only argument and
  // work is the working directory.
  EXPECT_EQ(*seen, "['" + script.string() + "']|8799|" + work.string());
  // The probe's output is captured and dropped; its status does not matter.
  EXPECT_EQ(out.find("probe-noise"), std::string::npos);
  EXPECT_EQ(err.find("probe-noise"), std::string::npos);
  {
    MutexLock lock(kernel_of(*app).mutex);
    ASSERT_TRUE(kernel_of(*app).child);
    EXPECT_TRUE(kernel_of(*app).child->running());
  }
  // stop_kernel must leave the slot empty, which holds_kernel checks under the lock.
  stop_kernel(kernel_of(*app));
  EXPECT_FALSE(holds_kernel(*app));
}

TEST_F(Notebook, AKernelHeldBeforeDoesNotRunOnUntracked) {
  ScopedEnv python("LW_PYTHON", system_python());
  fs::path record = dir.path() / "record";
  ScopedEnv record_env("LW_TEST_KERNEL_RECORD", record.string());
  // A sleep child is put into the kernel slot before the start, as a kernel from an earlier start
  // would be held.
  Result<Child> earlier = spawn(Command{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(earlier.ok());
  pid_t earlier_pid = earlier->pid();
  {
    MutexLock lock(kernel_of(*app).mutex);
    kernel_of(*app).child = std::move(earlier.value());
  }

  start_notebook_kernel(app, recording_kernel(), work);
  ASSERT_TRUE(wait_for_file(record));
  MutexLock lock(kernel_of(*app).mutex);
  ASSERT_TRUE(kernel_of(*app).child);
  EXPECT_NE(kernel_of(*app).child->pid(), earlier_pid);
  // Signal 0 only checks that the pid exists; a child that was killed but not waited for would
  // still exist as a zombie, so a failure here shows it was also reaped.
  EXPECT_NE(::kill(earlier_pid, 0), 0);  // terminated and reaped
}

TEST_F(Notebook, FailuresToStartAreOneLineAndNoKernel) {
  struct Case {
    const char* what;
    std::string python;
    fs::path work_dir;
    std::string expected_start;
  } cases[] = {
      {"no interpreter", (dir.path() / "missing" / "python3").string(), work,
       "[loomwise] python3 not found \u2014 notebook disabled\n"},
      {"working directory missing", system_python(), dir.path() / "no-such-dir",
       "[loomwise] failed to start notebook kernel: No such file or directory"},
  };
  for (const Case& c : cases) {
    ScopedEnv python("LW_PYTHON", c.python);
    ::testing::internal::CaptureStderr();
    start_notebook_kernel(app, recording_kernel(), c.work_dir);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Only the start of the message is fixed, so the second case may carry more text after it; the
    // next check still requires a single line.
    EXPECT_EQ(err.substr(0, c.expected_start.size()), c.expected_start) << c.what << ": " << err;
    // Exactly one newline: each failure is reported as one line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
    EXPECT_FALSE(holds_kernel(*app)) << c.what;
  }
}

TEST_F(Notebook, OpenNotebookBringsAnExistingWindowToTheFront) {
  Listener closed;
  closed.close();
  app->add_window("notebook");
  open_notebook(app, closed.port(), 10);
  // No wait for the kernel (it would end in the dialog) and no second window.
  EXPECT_EQ(app->log(), std::vector<std::string>{"focus notebook"});
}

TEST_F(Notebook, OpenNotebookOpensTheWindowOnceTheKernelAnswers) {
  // The port is taken from a listener and freed again so that the python child below can bind it.
  Listener free_port;
  const int port = free_port.port();
  free_port.close();
  Result<Child> kernel = spawn(Command{
      .program = system_python(),
      .args = {"-c", "import socket, sys, time\n"
                     "s = socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen()\n"
                     "time.sleep(60)\n",
               std::to_string(port)}});
  ASSERT_TRUE(kernel.ok()) << kernel.error();
  {
    MutexLock lock(kernel_of(*app).mutex);
    kernel_of(*app).child = std::move(kernel.value());
  }
  open_notebook(app, port, 20);
  EXPECT_FALSE(app->window("notebook")) << "windows are made on the main thread only";
  // Running the queued tasks makes the window; the open queued exactly one task.
  EXPECT_EQ(app->run_main_thread_tasks(), 1u);
  std::optional<WindowSpec> window = app->window("notebook");
  ASSERT_TRUE(window) << ::testing::PrintToString(app->log());
  EXPECT_EQ(window->url, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(window->title, "Loomwise Notebook \u2014 on-device");
  EXPECT_EQ(std::pair(window->width, window->height), std::pair(1120, 840));
  EXPECT_FALSE(window->min_size);
  // A second creation (two quick choices) fails on the taken label and is ignored.
  open_notebook_window(*app, port);
  EXPECT_EQ(app->count("create notebook"), 2u);
  EXPECT_EQ(app->count("message"), 0u);
}

// The window shows the port's page only when the program's own kernel serves it;
// another program there is never shown as the notebook, and the dialog says it holds
// the port.
TEST_F(Notebook, AnotherProgramOnTheKernelPortGetsNoWindow) {
  // The dialog's text; the cases below expect it followed by a sentence naming the port.
  const std::string missing =
      "message Loomwise Notebook: The notebook kernel isn't running. It needs python3 with pandas, numpy and "
      "matplotlib \u2014 install those, then restart Loomwise.";
  struct Case {
    const char* what;
    const char* kernel;  // the held child's program, or none
  } cases[] = {
      {"no kernel", nullptr},
      {"a kernel that ended", "true"},
      {"a kernel that runs and does not listen", "sleep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh app per case, so the log holds only this case's entries.
    app = std::make_shared<RecordingShellApp>();
    if (c.kernel) {
      // "true" ignores its argument and exits at once, while "sleep 30" runs without listening;
      // either way the held child does not serve the port.
      Result<Child> child = spawn(Command{.program = c.kernel, .args = {"30"}});
      ASSERT_TRUE(child.ok()) << child.error();
      MutexLock lock(kernel_of(*app).mutex);
      kernel_of(*app).child = std::move(child.value());
    }
    // This listener stays open during the call, so the port answers, but not from the held child.
    Listener other;
    open_notebook(app, other.port(), 3);
    // No main-thread task means no window was queued.
    EXPECT_EQ(app->run_main_thread_tasks(), 0u);
    EXPECT_EQ(app->log(), std::vector<std::string>{missing + " Port " + std::to_string(other.port()) +
                                                   " is in use by another program."});
    stop_kernel(kernel_of(*app));
  }
}

TEST_F(Notebook, OpenNotebookWithoutAKernelShowsTheDialog) {
  Listener closed;
  closed.close();
  // No child is held and nothing listens on the port, so the dialog comes without the sentence
  // about the port.
  open_notebook(app, closed.port(), 1);
  EXPECT_EQ(app->log(), std::vector<std::string>{
                            "message Loomwise Notebook: The notebook kernel isn't running. It needs python3 with "
                            "pandas, numpy and matplotlib \u2014 install those, then restart Loomwise."});
}

}  // namespace
}  // namespace loomwise
