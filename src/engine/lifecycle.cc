/*
 * Keeps the engine's child process in Engine. It picks the executable, spawns it sandboxed with
 * its own configuration directories, stops it together with what it started, restarts it and waits
 * until it answers. Two locks work together. The file's `restarting` mutex runs every
 * stop-configure-start sequence one at a time. The Engine's mutex guards its fields and is held
 * only briefly, never across a spawn, a probe or a sleep. Probes run unlocked, so the `starts`
 * counter lets a waiter confirm afterwards that the child it probed is still the stored one.
 */
#include "engine/lifecycle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "base/app_values.h"
#include "base/json.h"
#include "base/listening_sockets.h"
#include "base/proc.h"
#include "base/process_tree.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "engine/engine_config.h"
#include "engine/engine_interface.h"
#include "engine/sandbox.h"

namespace loomwise {

namespace fs = std::filesystem;

namespace {

bool exists_at(const fs::path& path) {
  // stat follows symbolic links, so a link counts only when its target exists; any kind of file
  // counts, a directory included.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string choose_engine_executable(std::string_view configured, const fs::path& program_dir,
                                     const std::vector<fs::path>& fixed_paths) {
  if (!configured.empty()) return std::string(configured);
  std::error_code ec;
  if (!program_dir.empty())
    for (const char* name : {"opencode", "opencode-aarch64-apple-darwin", "opencode-x86_64-apple-darwin"})
      if (fs::is_regular_file(program_dir / name, ec)) return (program_dir / name).string();
  for (const fs::path& path : fixed_paths)
    if (exists_at(path)) return path.string();
  return "opencode";
}

std::string engine_executable() {
  // An OPENCODE_BIN that is set but empty counts as unset. A program directory that cannot be
  // found becomes an empty path, which skips that step of the search.
  return choose_engine_executable(env_or_default("OPENCODE_BIN", ""), own_executable_dir().value_or(fs::path()),
                                  {std::begin(ENGINE_FIXED_PATHS), std::end(ENGINE_FIXED_PATHS)});
}

void start_engine(AppHandle& app, const fs::path& config_dir, const fs::path& engine_data_dir,
                  const fs::path& data_dir) {
  {
    MutexLock lock(engine_of(app).mutex);
    // Checked before spawning, so that no child is made once the program is ending. It is checked
    // again after the spawn, since stop_engine_for_good may set it meanwhile.
    if (engine_of(app).ending) return;
  }
  std::error_code ec;
  fs::create_directories(data_dir / "projects", ec);
  std::string exe = engine_executable();
  Command command = sandboxed_command(exe, data_dir);
  command.args = engine_serve_args();
  command.cwd = data_dir / "projects";
  command.env.emplace_back("XDG_CONFIG_HOME", config_dir.string());
  command.env.emplace_back("XDG_DATA_HOME", engine_data_dir.string());
  for (const auto& [name, value] : ENGINE_ISOLATION_ENV) command.env.emplace_back(name, value);
  command.in = command.out = command.err = Stdio::Inherit;
  // The mark is put on the command before the spawn and kept with the child. The child's
  // descendants can then be found by it later, even after the child itself has ended.
  std::string mark = mark_process_tree(command);
  Result<Child> child = spawn(command);
  if (!child) {
    std::fprintf(stderr, "[loomwise] failed to start engine (%s): %s\n", exe.c_str(), child.error().c_str());
    MutexLock lock(engine_of(app).mutex);
    engine_of(app).start_failure = child.error();
    return;
  }
  std::optional<Child> replaced;
  std::string replaced_mark;
  {
    Engine& engine = engine_of(app);
    MutexLock lock(engine.mutex);
    if (engine.ending) {
      // The program's end came while this one started: it is not kept.
      replaced = std::move(child.value());
      replaced_mark = mark;
    } else {
      // The new child is stored, starts is bumped and answered is cleared in one locked step. A
      // waiter that holds the old start number therefore never credits this child with an earlier
      // answer.
      replaced = std::exchange(engine.child, std::move(child.value()));
      replaced_mark = std::exchange(engine.tree_mark, mark);
      engine.start_failure.reset();
      engine.stopped_until_needed = false;
      ++engine.starts;
      engine.answered = false;
    }
  }
  // An overlapping restart stored its child first: that one must not run on untracked.
  if (replaced) end_child_and_descendants(*replaced, replaced_mark);
}

void stop_engine(Engine& engine) {
  stop_child(engine);
  MutexLock lock(engine.mutex);
  engine.start_failure.reset();
  engine.answered = false;
  engine.stopped_until_needed = false;
}

void stop_engine_until_needed(Engine& engine) {
  stop_engine(engine);
  MutexLock lock(engine.mutex);
  engine.stopped_until_needed = !engine.ending;
}

void stop_engine_for_good(Engine& engine) {
  {
    MutexLock lock(engine.mutex);
    // Set before the stop. A start_engine running at the same time sees it at one of its two
    // checks and ends its own child rather than storing it; a child it stored earlier is ended by
    // the stop below.
    engine.ending = true;
  }
  stop_engine(engine);
}

std::optional<int> ended_engine_status(Engine& engine) {
  MutexLock lock(engine.mutex);
  if (!engine.child) return std::nullopt;
  return engine.child->try_wait();
}

bool end_what_an_ended_engine_started(Engine& engine, std::chrono::milliseconds settle) {
  const auto deadline = std::chrono::steady_clock::now() + settle;
  std::string mark;
  // Polls every 20 ms, so a settle of 100 ms gives about five checks. The deadline is tested only
  // after a check, so a settle of zero still checks once.
  for (;;) {
    {
      MutexLock lock(engine.mutex);
      if (!engine.child) return false;
      if (engine.child->try_wait()) {
        mark = engine.tree_mark;
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  end_until_none_left([&mark] { return process_descendants(0, mark); }, std::chrono::seconds(2));
  return true;
}

void spawn_engine_restart(std::shared_ptr<AppHandle> app) {
  // Counted before the thread runs, so that a chat posted the moment after a sign-in or
  // sign-out waits for the new engine instead of asking the one about to be stopped.
  Engine& engine = engine_of(*app);
  // Captures engine by reference. The thread holds a copy of app, and the Engine lives in that
  // handle, so it outlives the thread's final pending(-1).
  auto pending = [&engine](int change) {
    MutexLock lock(engine.mutex);
    engine.pending_restarts += change;
  };
  pending(+1);
  // std::thread throws std::system_error when no thread can be created. The count is undone, so
  // that no chat waits for a restart that will never run.
  try {
    std::thread([app, pending] {
      restart_engine(app);
      pending(-1);
    }).detach();
  } catch (const std::system_error&) {
    pending(-1);
    throw;
  }
}

namespace {

// Held by every restart, so that two never interleave their stops and starts.
Mutex restarting;

// Stop, configuration and start. False when there is no data directory.
bool restart_engine_locked(AppHandle& app) REQUIRES(restarting) {
  std::optional<fs::path> data = app.data_dir();
  if (!data) return false;
  fs::path config_dir = *data / "engine-config", engine_data_dir = *data / "engine-data";
  // The old child is stopped before the new one is configured and started, so that the fixed port
  // is free for the new one.
  stop_engine(engine_of(app));
  configure_engine(*data, config_dir, engine_data_dir);
  start_engine(app, config_dir, engine_data_dir, *data);
  return true;
}

}  // namespace

void restart_engine(std::shared_ptr<AppHandle> app) {
  MutexLock lock(restarting);
  restart_engine_locked(*app);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds PAUSE = READINESS_PAUSE;

std::string port_in_use(int port) {
  return " (port " + std::to_string(port) + " is in use by another program)";
}

// The port of a base address "http://host:port"; 0 without one.
int port_of(std::string_view base) {
  size_t colon = base.rfind(':');
  if (colon == std::string_view::npos) return 0;
  int port = 0;
  for (char c : base.substr(colon + 1)) {
    if (!is_ascii_digit(c)) return 0;
    port = port * 10 + (c - '0');
  }
  return port;
}

}  // namespace

bool engine_serves(Engine& engine, std::string_view base) { return serving_engine_start(engine, base).has_value(); }

std::optional<std::string> await_engine(AppHandle& app, std::string_view base, Clock::time_point deadline) {
  const std::string failed = "the engine could not be started: ";
  const int port = port_of(base);
  Engine& engine = engine_of(app);
  for (;;) {
    bool pending;
    bool answered = false;
    unsigned start = 0;
    pid_t pid = 0;
    std::string mark;
    {
      MutexLock lock(engine.mutex);
      // While a restart is pending, the stored child is about to be replaced, so it is not
      // examined. The loop only sleeps until the restart is done or the deadline passes.
      pending = engine.pending_restarts > 0;
      if (!pending) {
        if (!engine.child) return engine.start_failure ? std::optional(failed + *engine.start_failure) : std::nullopt;
        if (std::optional<int> status = engine.child->try_wait())
          return failed + "it ended with status " + std::to_string(*status) +
                 (loopback_listeners(port).empty() ? "" : port_in_use(port));
        start = engine.starts;
        pid = engine.child->pid();
        mark = engine.tree_mark;
        answered = engine.answered;
      }
    }
    // Whatever has answered before, the port is asked only while the engine itself
    // still holds it.
    if (answered && port_holder(pid, mark, port) == PortHolder::Child) return std::nullopt;
    // Rounded up, so 0.4 ms left counts as 1 ms and the last fraction is not lost.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      std::string failure = "the engine did not start in time";
      if (!pending && port_holder(pid, mark, port) == PortHolder::Other) failure += port_in_use(port);
      return failure;
    }
    // Nothing is asked on the port until the engine itself listens there: another
    // program's answer is not the engine's, and it is sent nothing.
    if (!pending && port_holder(pid, mark, port) == PortHolder::Child &&
        engine_answers(base, std::min<std::chrono::milliseconds>(std::chrono::seconds(1), left))) {
      MutexLock lock(engine.mutex);
      // The answer is credited only if starts is unchanged and the child still runs, so a child
      // replaced or ended during the unlocked probe gets no credit. continue goes back to the port
      // check above, which then returns.
      if (engine.starts == start && engine.child && !engine.child->try_wait()) engine.answered = true;
      continue;
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(PAUSE, left));
  }
}

std::optional<unsigned> serving_engine_start(Engine& engine, std::string_view base) {
  pid_t pid;
  unsigned start;
  std::string mark;
  {
    MutexLock lock(engine.mutex);
    if (!engine.child || engine.child->try_wait()) return std::nullopt;
    pid = engine.child->pid();
    mark = engine.tree_mark;
    start = engine.starts;
  }
  if (port_holder(pid, mark, port_of(base)) != PortHolder::Child) return std::nullopt;
  return start;
}

std::optional<std::string> restart_silent_engine(AppHandle& app, unsigned start) {
  // `restarting` is held across the check and the restart. Two chats that saw the same silent
  // engine therefore restart it once: the second finds starts changed.
  MutexLock lock(restarting);
  {
    MutexLock engine_lock(engine_of(app).mutex);
    // Replaced meanwhile, or a restart on its way: that engine is the one to wait for.
    if (engine_of(app).starts != start || !engine_of(app).child || engine_of(app).pending_restarts > 0)
      return std::nullopt;
  }
  std::fputs("[loomwise] the engine does not answer: it is started again\n", stderr);
  const std::string failed = "the engine stopped answering and could not be started again: ";
  // Calls restart_engine_locked and not restart_engine, because `restarting` is already held here.
  if (!restart_engine_locked(app)) return failed + "the program's data directory cannot be found";
  MutexLock engine_lock(engine_of(app).mutex);
  if (engine_of(app).start_failure) return failed + *engine_of(app).start_failure;
  return std::nullopt;
}

namespace {

// The start number of a stored engine that has answered since its start and still
// holds the port, and now gives no answer within `limit`; none for any other.
std::optional<unsigned> silent_engine(Engine& engine, std::string_view base, std::chrono::milliseconds limit) {
  {
    MutexLock lock(engine.mutex);
    if (engine.pending_restarts > 0 || !engine.answered) return std::nullopt;
  }
  std::optional<unsigned> start = serving_engine_start(engine, base);
  if (!start || engine_answers(base, limit)) return std::nullopt;
  // Read again after the probe. If the start number changed, the silence came from a child that
  // has since been replaced, and nothing is restarted.
  return serving_engine_start(engine, base) == start ? start : std::nullopt;
}

}  // namespace

std::optional<std::string> engine_for_chat(AppHandle& app, std::string_view base, int attempts,
                                           std::chrono::milliseconds answer_limit) {
  // Taken on entry, so time spent restarting an ended engine comes out of the same budget.
  const Clock::time_point deadline = engine_deadline(attempts);
  {
    MutexLock lock(restarting);
    bool restart = false;
    {
      Engine& engine = engine_of(app);
      MutexLock engine_lock(engine.mutex);
      // A restart on its way replaces the engine anyway.
      if (engine.pending_restarts == 0) {
        if (engine.child) {
          if (std::optional<int> status = engine.child->try_wait()) {
            std::fprintf(stderr, "[loomwise] the engine is not running (it ended with status %d)\n", *status);
            restart = true;
          }
        } else {
          // With no child and neither flag, as before the first start or after a plain stop,
          // nothing is started and await_engine below returns none.
          restart = engine.start_failure.has_value() || engine.stopped_until_needed;
        }
      }
    }
    if (restart) {
      const std::string failed = "the engine could not be started: ";
      if (!restart_engine_locked(app)) return failed + "the program's data directory cannot be found";
      MutexLock engine_lock(engine_of(app).mutex);
      if (engine_of(app).start_failure) return failed + *engine_of(app).start_failure;
    }
  }
  if (std::optional<unsigned> silent = silent_engine(engine_of(app), base, answer_limit)) {
    if (std::optional<std::string> failure = restart_silent_engine(app, *silent)) return failure;
    // A fresh deadline for the new engine, since the probe and the restart used up part of the
    // first.
    if (std::optional<std::string> failure = await_engine(app, base, engine_deadline(attempts)))
      return "the engine stopped answering and was started again, but " + *failure;
    return std::nullopt;
  }
  return await_engine(app, base, deadline);
}

}  // namespace loomwise
