// The process runner: every child process of the program starts here.
//
// Children are started from an explicit argument vector (never through a shell), with
// an optional working directory and extra environment. Each of standard input, output
// and error is inherited, discarded (/dev/null) or a pipe held by the parent. Every
// descriptor the runner opens is close-on-exec, and the child closes every descriptor
// above 2 before it executes the program, so no child inherits another's pipes or the
// server's sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace loomwise {

enum class Stdio { Inherit, Null, Pipe };

// The variable that names the run of the program that started a process. Every child
// that spawn() starts carries this run's name, and what it starts inherits it, so the
// processes that a run left behind are found after its end, however it ended
// (process_tree.h).
inline constexpr const char* RUN_VARIABLE = "LOOMWISE_RUN";

// This run's name: the program's pid and start time ("<pid>-<ticks>"), which no other
// process ever has.
const std::string& this_run();

struct Command {
  // A path, or a plain name looked up on PATH.
  std::string program;
  // The arguments after argv[0] (argv[0] is `program`).
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // A folder's open descriptor that the child makes its working directory (fchdir) in
  // place of `cwd`, so that it starts in that very folder whatever its path names by
  // then; -1 for none. It stays the caller's, and must be open until spawn returns.
  int cwd_fd = -1;
  // Set in the child's environment on top of the inherited one (same name replaces).
  // The inherited environment never carries the program's secret variables
  // (SECRET_VARIABLES in base/settings.h); only a value set here passes one on.
  std::vector<std::pair<std::string, std::string>> env;
  // Names removed from the inherited environment before `env` is applied.
  std::vector<std::string> unset_env;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // The child leads a process group of its own (its id is the child's pid), so that
  // everything it starts can be ended together with Child::kill_group().
  bool own_process_group = false;
  // The child carries this run's name (RUN_VARIABLE above), and so does all
  // that it starts, so that what a run left running is ended at the next start. False
  // for a child that hands its work over to the desktop (the URL opener): what it
  // starts, a browser say, is the user's and outlives the program.
  bool of_this_run = true;
};

// A started child. Owns the parent's ends of its pipes and closes each exactly once.
// Dropping a Child closes its pipes but neither waits for nor stops the process: one
// that is still running is reaped by a background thread when it ends (so it never
// stays a zombie), and its pid must not be used after that. detach() does the same
// explicitly for a child that is left to run.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  // Parent ends of the pipes; -1 when that stream is not a pipe or was closed.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();
  // Takes ownership of a pipe end away from the Child (the caller closes it).
  int release_stdout();
  int release_stderr();

  // Blocks until the child ends. Its exit code, or 128 + the signal number when a
  // signal ended it. Waiting again returns the same status.
  int wait();
  // The status when the child has ended, none while it runs. Never blocks.
  std::optional<int> try_wait();
  // Forced termination (SIGKILL) followed by wait(); a child that already ended is
  // only reaped.
  int kill();
  // For a child started with own_process_group: SIGKILL to its whole group (while the
  // child has not been reaped, so the group id is still its own), then wait().
  int kill_group();
  // Gives up the child: its pipes are closed and a background thread reaps it.
  void detach();

 private:
  void reset();
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

// Starts a child. The error text is the system's ("No such file or directory") when
// the program cannot be found or executed.
Result<Child> spawn(const Command& command);

// The full path of a program name as exec would find it on PATH (a name with a "/"
// is returned as it is when it exists). None when there is no such executable.
std::optional<std::string> find_program(std::string_view name);

// The reason a step that runs the outside program `program` failed, for a message: when
// the program cannot be found or executed, "<program> could not be run (<reason>)", so
// that the message says which one is missing; else `reason` as it is (the program ran
// and failed, timed out, or its working directory is gone).
std::string program_failure_text(std::string_view program, std::string_view reason);

struct Output {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
  // False when the child's standard input closed before all of `input` was written
  // (the child ended or closed it early).
  bool input_complete = true;
};

// Runs a child to its end: writes `input` to its standard input when `in` is Pipe
// (then closes it), and collects standard output and error where they are pipes.
// With a time limit the child is killed when it runs longer (with its whole process
// group when it was started with own_process_group) and the result is an error
// "timed out". With `max_output`, a child whose standard output or error grows past
// that many bytes is killed as soon as it does, and the result is an error "output too
// large": nothing beyond the bound is ever held.
Result<Output> run_command(const Command& command, std::string_view input = {},
                           std::optional<std::chrono::milliseconds> limit = std::nullopt,
                           std::optional<size_t> max_output = std::nullopt);

// Reads everything from a descriptor until end of file or error; retries EINTR.
std::string read_all(int fd);

// Writes all bytes; false when a write fails (a closed pipe included: EPIPE, never a
// SIGPIPE).
bool write_all(int fd, std::string_view data);

}  // namespace loomwise
