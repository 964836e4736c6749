#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/proc.h"
#include "base/settings.h"

extern char** environ;

namespace loomwise {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// write(2) that never raises SIGPIPE: a child that ends without reading its input
// must give EPIPE here, not end the whole program (test programs do not ignore the
// signal). SIGPIPE from a write is sent to the writing thread, so blocking it in this
// thread and taking the pending signal back leaves every other thread untouched.
ssize_t write_quietly(int fd, const void* data, size_t size) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool already_pending = sigismember(&pending, SIGPIPE);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  // A write that the reader cuts short raises SIGPIPE although it returns the bytes it
  // did write, so the pending set is looked at whatever the result.
  sigemptyset(&pending);
  ::sigpending(&pending);
  if (!already_pending && sigismember(&pending, SIGPIPE)) {
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return n;
}

bool is_secret_variable(std::string_view name) {
  for (std::string_view secret : SECRET_VARIABLES)
    if (name == secret) return true;
  return false;
}

// Reaps a child that nobody waits for any more, so it does not stay a zombie.
void reap_in_background(pid_t pid) {
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return;  // reaped now, or not ours
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !status_) reap_in_background(pid_);
  pid_ = -1;
  status_.reset();
}

void Child::close_stdin() { close_fd(in_); }
void Child::close_stdout() { close_fd(out_); }
void Child::close_stderr() { close_fd(err_); }
int Child::release_stdout() { return std::exchange(out_, -1); }
int Child::release_stderr() { return std::exchange(err_, -1); }

int Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode_status(raw) : -1;
  return *status_;
}

std::optional<int> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return -1;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  status_ = r == pid_ ? decode_status(raw) : -1;
  return status_;
}

int Child::kill() {
  if (pid_ > 0 && !status_) {
    if (!try_wait()) ::kill(pid_, SIGKILL);
  }
  return wait();
}

int Child::kill_group() {
  // An unreaped child (running or a zombie) keeps its pid, and with it the group id,
  // from being reused, so the signal cannot reach an unrelated group.
  if (pid_ > 0 && !status_) ::kill(-pid_, SIGKILL);
  return wait();
}

void Child::detach() { reset(); }

std::optional<std::string> find_program(std::string_view name) {
  std::string n(name);
  if (n.empty()) return std::nullopt;
  if (n.find('/') != std::string::npos) {
    if (is_executable_file(n)) return n;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? "./" + n : std::string(dir) + "/" + n;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string program_failure_text(std::string_view program, std::string_view reason) {
  if (find_program(program)) return std::string(reason);
  return std::string(program) + " could not be run (" + std::string(reason) + ")";
}

namespace {

// The program to start: `command.program` looked up on PATH, made absolute when the
// child changes directory first (a relative path found here must still name the same
// file after the child's chdir).
std::optional<std::string> program_to_start(const Command& command) {
  std::optional<std::string> program = find_program(command.program);
  if (program && (command.cwd || command.cwd_fd >= 0) && !program->empty() && program->front() != '/') {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(*program, ec);
    if (!ec) *program = absolute.string();
  }
  return program;
}

// Strings handed to the child as a null-terminated array (argv, envp).
struct StringArray {
  std::vector<std::string> items;
  std::vector<char*> pointers;

  char* const* terminated() {
    pointers.clear();
    for (auto& item : items) pointers.push_back(item.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

StringArray child_arguments(const Command& command) {
  StringArray argv;
  argv.items.push_back(command.program);
  argv.items.insert(argv.items.end(), command.args.begin(), command.args.end());
  return argv;
}

// The inherited environment without the secret variables, the names `command` unsets
// or sets, and this run's name; then `command.env`, and this run's name unless the
// command sets it or is not of this run.
StringArray child_environment(const Command& command) {
  StringArray env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool drop = is_secret_variable(key);
    for (auto& u : command.unset_env) drop = drop || key == u;
    for (auto& kv : command.env) drop = drop || key == kv.first;
    if (!drop && key != RUN_VARIABLE) env.items.emplace_back(entry);
  }
  for (auto& kv : command.env) env.items.push_back(kv.first + "=" + kv.second);
  // Every child carries the name of this run (RUN_VARIABLE).
  if (command.of_this_run && std::none_of(command.env.begin(), command.env.end(),
                                          [](const auto& kv) { return kv.first == RUN_VARIABLE; }))
    env.items.push_back(std::string(RUN_VARIABLE) + "=" + this_run());
  return env;
}

// The pipes of a child's piped streams. Every end still held is closed when this goes;
// release() hands the parent's ends over.
struct ChildPipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};

  ChildPipes() = default;
  ChildPipes(const ChildPipes&) = delete;
  ChildPipes& operator=(const ChildPipes&) = delete;
  ~ChildPipes() {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i) close_fd(p[i]);
  }

  // The child's end of each stream, by its descriptor number in the child.
  int* child_end(int target) { return target == 0 ? &in[0] : target == 1 ? &out[1] : &err[1]; }

  // Opens a pipe for each stream of `command` that is one; 0, or the errno.
  int open(const Command& command) {
    if ((command.in == Stdio::Pipe && ::pipe2(in, O_CLOEXEC) != 0) ||
        (command.out == Stdio::Pipe && ::pipe2(out, O_CLOEXEC) != 0) ||
        (command.err == Stdio::Pipe && ::pipe2(err, O_CLOEXEC) != 0))
      return errno;
    // When the parent runs with one of 0, 1, 2 closed, a child end can sit on a
    // standard descriptor number that another stream is about to be moved to. Every
    // child end is lifted above 2 first, so that no move in the child overwrites one
    // still to be placed.
    for (int target = 0; target < 3; ++target) {
      int* end = child_end(target);
      if (*end < 0 || *end >= 3) continue;
      int lifted = ::fcntl(*end, F_DUPFD_CLOEXEC, 3);
      if (lifted < 0) return errno;
      ::close(*end);
      *end = lifted;
    }
    return 0;
  }

  Child release(pid_t pid) {
    return Child(pid, std::exchange(in[1], -1), std::exchange(out[0], -1),
                 std::exchange(err[0], -1));
  }
};

// The child's standard streams (each a pipe's end, /dev/null or inherited), its
// directory, and no inherited descriptor above 2, close-on-exec or not. 0, or the
// error of the first step that could not be added.
int add_file_actions(const Command& command, ChildPipes& pipes,
                     posix_spawn_file_actions_t& actions) {
  const Stdio modes[3] = {command.in, command.out, command.err};
  int failed = 0;
  for (int target = 0; target < 3 && !failed; ++target) {
    if (modes[target] == Stdio::Pipe)
      failed = ::posix_spawn_file_actions_adddup2(&actions, *pipes.child_end(target), target);
    else if (modes[target] == Stdio::Null)
      failed = ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                  target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (!failed && command.cwd_fd >= 0)
    failed = ::posix_spawn_file_actions_addfchdir_np(&actions, command.cwd_fd);
  else if (!failed && command.cwd)
    failed = ::posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  if (!failed) failed = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  return failed;
}

// Default signal handling and an empty mask, as a freshly started program expects:
// handlers are reset by exec anyway, but an ignored signal (SIGPIPE in the program)
// or a blocked one would stay so. And a process group of its own when asked.
int set_attributes(const Command& command, posix_spawnattr_t& attributes) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  int failed = ::posix_spawnattr_setsigdefault(&attributes, &all);
  if (!failed) failed = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (!failed) failed = ::posix_spawnattr_setpgroup(&attributes, 0);
  if (!failed) failed = ::posix_spawnattr_setflags(&attributes, flags);
  return failed;
}

}  // namespace

const std::string& this_run() {
  // Never destroyed: a child may be started on another thread while the program exits.
  static const std::string& run = *new std::string([] {
    std::optional<ProcessStat> self = read_process_stat(::getpid());
    return std::to_string(::getpid()) + "-" + std::to_string(self ? self->start : 0);
  }());
  return run;
}

Result<Child> spawn(const Command& command) {
  std::optional<std::string> program = program_to_start(command);
  if (!program) return make_error(errno_text(ENOENT), ErrorKind::NotFound);
  StringArray argv = child_arguments(command);
  StringArray envp = child_environment(command);
  ChildPipes pipes;
  if (int err = pipes.open(command)) return make_error(errno_text(err));

  // posix_spawn rather than fork: the child shares the parent's memory until it
  // executes the program, so starting one costs the same in a server with hundreds of
  // threads and a large heap as in a small program. A forked copy of such a process
  // has its page tables copied, and every thread of the parent then takes a
  // copy-on-write fault (and a cross-CPU TLB flush) on the next write to each page.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  int failed = add_file_actions(command, pipes, actions);
  if (!failed) failed = set_attributes(command, attributes);
  pid_t pid = -1;
  // The error of a failed step in the child (a missing directory, a program that
  // cannot be executed) comes back as the result.
  if (!failed)
    failed = ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.terminated(),
                           envp.terminated());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (failed) return make_error(errno_text(failed));
  return pipes.release(pid);
}

std::string read_all(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write_quietly(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Ends a child that a limit stopped: with its whole process group when it leads one, so
// that what it started goes with it.
void stop_at_limit(Child& child, const Command& command) {
  if (command.own_process_group) child.kill_group();
  else child.kill();
}

// Readies the child's standard input for writes that never block, and closes it at once
// when there is nothing to write.
void begin_input(Child& child, std::string_view input) {
  if (child.stdin_fd() < 0) return;
  ::fcntl(child.stdin_fd(), F_SETFL, ::fcntl(child.stdin_fd(), F_GETFL) | O_NONBLOCK);
  if (input.empty()) child.close_stdin();
}

// Writes what the child's standard input takes now of `input`, and closes it when all is
// written or the child reads no more (then the input is incomplete).
void feed_input(Child& child, std::string_view& input, Output& output) {
  ssize_t n = write_quietly(child.stdin_fd(), input.data(), input.size());
  if (n > 0) input.remove_prefix(static_cast<size_t>(n));
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    // EPIPE: the child closed its standard input (or ended) before reading it all.
    output.input_complete = false;
    child.close_stdin();
  } else if (input.empty()) {
    child.close_stdin();
  }
}

enum class OutputRead { Held, PastBound };

// Reads what is there on the child's standard output or error (`fd`) into its part of
// `output`, or closes that pipe at its end. PastBound, with nothing added, when it would
// grow past `max_output`.
OutputRead read_output(Child& child, int fd, Output& output, std::optional<size_t> max_output) {
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return OutputRead::Held;
  std::string& sink = fd == child.stdout_fd() ? output.out : output.err;
  if (n > 0) {
    if (max_output && static_cast<size_t>(n) > *max_output - sink.size()) return OutputRead::PastBound;
    sink.append(buffer, static_cast<size_t>(n));
  } else if (fd == child.stdout_fd()) {
    child.close_stdout();
  } else {
    child.close_stderr();
  }
  return OutputRead::Held;
}

// The wait for poll() until the deadline, in milliseconds: -1 without one, none once it
// has passed.
std::optional<int> poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return std::nullopt;
  return static_cast<int>(left.count());
}

// Waits for the child's exit (its pipes are closed) until the deadline; false when it
// has not ended by then.
bool ends_by(Child& child, Clock::time_point deadline) {
  while (!child.try_wait()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

Result<Output> run_command(const Command& command, std::string_view input,
                           std::optional<std::chrono::milliseconds> limit,
                           std::optional<size_t> max_output) {
  Result<Child> started = spawn(command);
  if (!started) return make_error(started.error(), started.error_kind());
  Child& child = started.value();
  Output output;
  begin_input(child, input);
  const std::optional<Clock::time_point> deadline =
      limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  while (child.stdin_fd() >= 0 || child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
    pollfd fds[3];
    int count = 0;
    if (child.stdin_fd() >= 0) fds[count++] = {child.stdin_fd(), POLLOUT, 0};
    if (child.stdout_fd() >= 0) fds[count++] = {child.stdout_fd(), POLLIN, 0};
    if (child.stderr_fd() >= 0) fds[count++] = {child.stderr_fd(), POLLIN, 0};
    std::optional<int> timeout = poll_timeout(deadline);
    if (!timeout) {
      stop_at_limit(child, command);
      return make_error("timed out", ErrorKind::TimeLimit);
    }
    int r = ::poll(fds, static_cast<nfds_t>(count), *timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (int i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == child.stdin_fd()) {
        feed_input(child, input, output);
      } else if (read_output(child, fds[i].fd, output, max_output) == OutputRead::PastBound) {
        stop_at_limit(child, command);
        return make_error("output too large", ErrorKind::OutputBound);
      }
    }
  }
  if (deadline && !ends_by(child, *deadline)) {
    stop_at_limit(child, command);
    return make_error("timed out", ErrorKind::TimeLimit);
  }
  output.status = child.wait();
  return output;
}

}  // namespace loomwise
