#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace loomwise {
namespace {

TEST(Process, RunsWithInputAndCapturesBothStreams) {
  Command cmd{.program = "sh", .args = {"-c", "cat; echo err >&2; exit 3"}};
  cmd.in = cmd.out = cmd.err = Stdio::Pipe;
  Result<Output> out = run_command(cmd, "hello");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out, "hello");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->status, 3);
  EXPECT_TRUE(out->input_complete);
}

TEST(Process, StartFailuresAreErrorValuesWithTheSystemsText) {
  struct Case {
    Command command;
    const char* error;
  } cases[] = {
      {Command{.program = "no-such-program-lw"}, "No such file or directory"},
      {Command{.program = "/no/such/dir/prog"}, "No such file or directory"},
      {Command{.program = "true", .cwd = "/no/such/dir"}, "No such file or directory"},
      {Command{.program = ""}, "No such file or directory"},
  };
  for (const Case& c : cases) {
    Result<Child> child = spawn(c.command);
    ASSERT_FALSE(child.ok()) << c.command.program;
    EXPECT_EQ(child.error(), c.error) << c.command.program;
  }
  Result<Output> run = run_command(Command{.program = "no-such-program-lw"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), "No such file or directory");
}

// A reader that goes away in the middle of a large write cuts the write short; the
// kernel raises SIGPIPE even for that partial write, which must not end the program.
TEST(Process, WriteToAReaderThatLeavesMidWriteFailsQuietly) {
  for (int round = 0; round < 5; ++round) {
    Command cmd{.program = "head", .args = {"-c", "10"}};
    cmd.in = Stdio::Pipe;
    cmd.out = Stdio::Null;
    Result<Child> child = spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_FALSE(write_all(child->stdin_fd(), std::string(4 << 20, 'x')));
    child->close_stdin();
    child->wait();
  }
}

TEST(Process, ChildInheritsNoDescriptorAboveTwo) {
  // A descriptor opened without close-on-exec, at a number no shell uses on its own.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
  Command cmd{.program = "sh", .args = {"-c", "test -e /proc/$$/fd/57 && echo leaked || echo none"}};
  cmd.out = Stdio::Pipe;
  Result<Output> out = run_command(cmd);
  ::close(57);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out, "none\n");
}

// The program ignores SIGPIPE and a thread may block signals; a child must still start
// with every signal at its default and none blocked, in its own group only when asked.
// (The two real-time signals below SIGRTMIN belong to the C library, which leaves them
// ignored in a spawned child and takes them over in any program it starts.)
TEST(Process, ChildStartsWithDefaultSignalsAndItsOwnGroupWhenAsked) {
  struct sigaction ignore {}, old_pipe {}, old_usr1 {}, old_rt {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  ::sigaction(SIGRTMIN, &ignore, &old_rt);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  uint64_t ours = 0;  // bit n-1: signal n
  for (int sig = 1; sig < 32; ++sig) ours |= uint64_t{1} << (sig - 1);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ours |= uint64_t{1} << (sig - 1);
  for (bool own_group : {false, true}) {
    // The ignored and blocked masks in hexadecimal, then whether the child's process
    // group is the parent's.
    Command cmd{.program = "sh",
                .args = {"-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status | cut -f2;"
                               "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = "
                               "\"$(cut -d' ' -f5 /proc/$PPID/stat)\" ] && echo same || echo own"}};
    cmd.out = Stdio::Pipe;
    cmd.own_process_group = own_group;
    Result<Output> out = run_command(cmd);
    ASSERT_TRUE(out.ok()) << out.error();
    uint64_t blocked_mask = 0, ignored_mask = 0;
    char group[8] = {};
    ASSERT_EQ(std::sscanf(out->out.c_str(), "%" SCNx64 " %" SCNx64 " %7s", &blocked_mask,
                          &ignored_mask, group),
              3)
        << out->out;
    EXPECT_EQ(blocked_mask, 0u) << out->out;
    EXPECT_EQ(ignored_mask & ours, 0u) << out->out;
    EXPECT_STREQ(group, own_group ? "own" : "same");
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGRTMIN, &old_rt, nullptr);
}

TEST(Process, WorkingDirectoryAndEnvironment) {
  ::setenv("LW_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("LW_PROCESS_TEST_DROP", "dropped", 1);
  ::setenv("LW_PROCESS_TEST_OVER", "old", 1);
  Command cmd{.program = "sh",
              .args = {"-c", "pwd; echo ${LW_PROCESS_TEST_KEEP-unset} ${LW_PROCESS_TEST_DROP-unset} "
                             "$LW_PROCESS_TEST_OVER \"$LW_PROCESS_TEST_NEW\""},
              .cwd = "/",
              .env = {{"LW_PROCESS_TEST_OVER", "new"}, {"LW_PROCESS_TEST_NEW", "a b=c"}},
              .unset_env = {"LW_PROCESS_TEST_DROP"}};
  cmd.out = Stdio::Pipe;
  Result<Output> out = run_command(cmd);
  for (const char* v : {"LW_PROCESS_TEST_KEEP", "LW_PROCESS_TEST_DROP", "LW_PROCESS_TEST_OVER"})
    ::unsetenv(v);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out, "/\nkept unset new a b=c\n");
}

// The program's secret variables stay with the program: a child inherits none of
// them, whatever else it inherits, and gets one only when its command sets it.
TEST(Process, ChildInheritsNoSecretVariable) {
  const std::string names[] = {"SCALEWAY_API_KEY", "SCALEWAY_SECRET_KEY", "LOOMWISE_GITLAB_CLIENT_SECRET"};
  for (const std::string& name : names) ::setenv(name.c_str(), ("secret-" + name).c_str(), 1);
  ::setenv("LW_PROCESS_TEST_PLAIN", "plain", 1);
  auto child_env = [](Command cmd) {
    cmd.program = "env";
    cmd.out = Stdio::Pipe;
    Result<Output> out = run_command(cmd);
    return out ? out->out : "env failed: " + out.error();
  };
  const std::string inherited = child_env({});
  const std::string given = child_env({.env = {{"SCALEWAY_API_KEY", "given"}}});
  for (const std::string& name : names) ::unsetenv(name.c_str());
  ::unsetenv("LW_PROCESS_TEST_PLAIN");

  EXPECT_NE(inherited.find("\nLW_PROCESS_TEST_PLAIN=plain\n"), std::string::npos) << inherited;
  for (const std::string& name : names) {
    EXPECT_EQ(inherited.find(name), std::string::npos) << name;
    EXPECT_EQ(given.find("secret-" + name), std::string::npos) << name;
  }
  EXPECT_NE(given.find("\nSCALEWAY_API_KEY=given\n"), std::string::npos) << given;
}

TEST(Process, RelativeProgramPathSurvivesTheChangeOfDirectory) {
  std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path("/bin");
  Command cmd{.program = "./echo", .args = {"ok"}, .cwd = "/tmp"};
  cmd.out = Stdio::Pipe;
  Result<Output> out = run_command(cmd);
  std::filesystem::current_path(here);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out, "ok\n");
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
  // More than a pipe buffer each way: writing all input before reading would block.
  std::string input(4 << 20, 'x');
  Command cmd{.program = "cat"};
  cmd.in = cmd.out = Stdio::Pipe;
  Result<Output> out = run_command(cmd, input);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out.size(), input.size());
  EXPECT_TRUE(out->input_complete);
}

TEST(Process, ChildThatIgnoresItsInputGivesIncompleteInputNotASignal) {
  // The test program does not ignore SIGPIPE: a raised one would end it here.
  Command cmd{.program = "sh", .args = {"-c", "exec 0<&-; echo done"}};
  cmd.in = cmd.out = Stdio::Pipe;
  Result<Output> out = run_command(cmd, std::string(1 << 20, 'y'));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out, "done\n");
  EXPECT_FALSE(out->input_complete);

  Result<Child> child = spawn(Command{.program = "true", .in = Stdio::Pipe});
  ASSERT_TRUE(child.ok());
  child->wait();
  EXPECT_FALSE(write_all(child->stdin_fd(), "into a closed pipe"));
}

TEST(Process, TimeLimitKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  Command cmd{.program = "sleep", .args = {"30"}};
  Result<Output> out = run_command(cmd, {}, std::chrono::milliseconds(100));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Process, OutputBoundKillsTheChild) {
  // A child that writes without end is stopped at the bound; one within it is whole.
  Command endless{.program = "yes", .out = Stdio::Pipe};
  Result<Output> cut = run_command(endless, {}, std::chrono::seconds(20), 1 << 20);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "output too large");
  Command loud{.program = "sh", .args = {"-c", "yes | head -c 4096 >&2"},
               .err = Stdio::Pipe};
  EXPECT_FALSE(run_command(loud, {}, std::nullopt, 4095).ok());
  Result<Output> whole = run_command(loud, {}, std::nullopt, 4096);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole.value().err.size(), 4096u);
}

TEST(Process, WaitTryWaitAndKill) {
  Result<Child> started = spawn(Command{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(started.ok()) << started.error();
  Child child = std::move(started.value());
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.try_wait(), std::nullopt);
  EXPECT_EQ(child.kill(), 128 + SIGKILL);
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.try_wait(), 128 + SIGKILL);
  EXPECT_EQ(child.wait(), 128 + SIGKILL) << "waiting again gives the same status";
  EXPECT_EQ(child.kill(), 128 + SIGKILL) << "killing an ended child only reports it";

  Result<Child> quick = spawn(Command{.program = "sh", .args = {"-c", "exit 7"}});
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->wait(), 7);
}

TEST(Process, DroppedChildIsReapedNotLeftAZombie) {
  pid_t pid = -1;
  {
    Result<Child> started = spawn(Command{.program = "sh", .args = {"-c", "exit 0"}});
    ASSERT_TRUE(started.ok());
    pid = started->pid();
  }
  // Looked at without reaping (WNOWAIT): a zombie is still our child; once reaped by
  // the runner, the pid is not ours any more and waitid fails with ECHILD.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  siginfo_t info{};
  int r = 0;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    ::usleep(1000);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, PipesAreClosedOnceAndMovedSafely) {
  Result<Child> started = spawn(Command{.program = "cat", .in = Stdio::Pipe, .out = Stdio::Pipe});
  ASSERT_TRUE(started.ok());
  Child a = std::move(started.value());
  int in = a.stdin_fd();
  EXPECT_TRUE(write_all(in, "abc"));
  a.close_stdin();
  a.close_stdin();  // a second close is a no-op, not a close of a reused number
  EXPECT_EQ(a.stdin_fd(), -1);
  Child b = std::move(a);
  EXPECT_EQ(a.stdout_fd(), -1);
  EXPECT_EQ(read_all(b.stdout_fd()), "abc");
  EXPECT_EQ(b.wait(), 0);
}

// Runs `check` in a forked copy of this process whose descriptors in `closed_mask`
// (bit n: descriptor n) are closed; true when it returned true.
template <typename F>
bool with_closed_std_fds(int closed_mask, F check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd = 0; fd < 3; ++fd)
      if (closed_mask & (1 << fd)) ::close(fd);
    ::_exit(check() ? 0 : 1);
  }
  int raw = 0;
  return pid > 0 && ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

TEST(Process, ParentWithClosedStandardDescriptors) {
  // Pipe ends then land on 0, 1 and 2, the very numbers the child's streams move to.
  for (int mask : {0b001, 0b010, 0b011, 0b111, 0b110}) {
    EXPECT_TRUE(with_closed_std_fds(mask, [] {
      Command cmd{.program = "sh", .args = {"-c", "cat; echo e >&2"}};
      cmd.in = cmd.out = cmd.err = Stdio::Pipe;
      Result<Output> out = run_command(cmd, "abc");
      return out.ok() && out->out == "abc" && out->err == "e\n" && out->status == 0;
    })) << "all piped, closed mask " << mask;
  }
  // The error pipe's child end sits on 1, where standard output is about to go.
  EXPECT_TRUE(with_closed_std_fds(0b011, [] {
    Command cmd{.program = "sh", .args = {"-c", "echo e >&2"}};
    cmd.out = Stdio::Null;
    cmd.err = Stdio::Pipe;
    Result<Output> out = run_command(cmd);
    return out.ok() && out->err == "e\n";
  }));
  // With every standard descriptor closed, a start failure still comes back as an error.
  EXPECT_TRUE(with_closed_std_fds(0b111, [] {
    Command cmd{.program = "true", .cwd = "/no/such/dir", .out = Stdio::Null, .err = Stdio::Null};
    Result<Child> child = spawn(cmd);
    return !child.ok() && child.error() == "No such file or directory";
  }));
}

TEST(Process, FindProgram) {
  EXPECT_EQ(find_program("sh").value_or("").back(), 'h');
  EXPECT_TRUE(find_program("/bin/sh").has_value());
  EXPECT_FALSE(find_program("no-such-program-lw").has_value());
  EXPECT_FALSE(find_program("/tmp").has_value()) << "a directory is not a program";
  EXPECT_FALSE(find_program("").has_value());
}

}  // namespace
}  // namespace loomwise
