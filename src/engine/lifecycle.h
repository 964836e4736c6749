// The engine's child process: start, restart and stop, and the wait for the stored
// engine (the probes are in readiness.h, the start-up thread in startup.h). The window
// is reached only through the AppHandle.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "engine/engine_interface.h"
#include "engine/engine_state.h"
#include "engine/models.h"
#include "engine/readiness.h"
#include "server/control_server.h"

namespace loomwise {

// The engine executable: OPENCODE_BIN, the names beside the program, the fixed paths,
// else the plain name "opencode".
std::string engine_executable();

// Where an engine installed by hand is looked for, in this order.
inline constexpr const char* ENGINE_FIXED_PATHS[] = {
    "/opt/homebrew/bin/opencode", "/usr/local/bin/opencode", "/usr/bin/opencode"};

// The choice behind engine_executable: `configured` when it is not empty (unchecked);
// else the first of "opencode", "opencode-aarch64-apple-darwin" and
// "opencode-x86_64-apple-darwin" in `program_dir` that is a file (a directory of that
// name does not count); else the first of `fixed_paths` at which anything exists; else
// the plain name "opencode".
std::string choose_engine_executable(std::string_view configured, const std::filesystem::path& program_dir,
                                     const std::vector<std::filesystem::path>& fixed_paths);

// Starts the engine (sandboxed, in "projects", with XDG_CONFIG_HOME / XDG_DATA_HOME and
// ENGINE_ISOLATION_ENV)
// and stores it in engine_of(app); a replaced child is terminated. A failure is one line
// on standard error; its reason stays in engine_of(app) until the next start or stop.
void start_engine(AppHandle& app, const std::filesystem::path& config_dir,
                  const std::filesystem::path& engine_data_dir, const std::filesystem::path& data_dir);

// Terminate and forget the stored child, if any; a no-op when none is stored. The
// processes that the child started (the engine's shell commands lead sessions of their
// own, which neither its end nor its group reaches) end with it: SIGTERM after the
// child's forced end, SIGKILL to what is left after two seconds
// (end_child_and_descendants). A replaced child of an overlapping start ends the same
// way. The mark that the child was started with is kept beside it, so the commands of a
// child that has ended by itself are still found.
void stop_engine(Engine& engine);
// A window was closed: the engine stops as stop_engine has it, and the next chat that
// needs it starts it again (engine_for_chat), so that closing a side window costs that
// chat a start and nothing more.
void stop_engine_until_needed(Engine& engine);
// The program ends: the engine stops, and no start after this one starts one (a chat
// or a restart that comes later ends the child it would have stored).
void stop_engine_for_good(Engine& engine);

// The exit status of a stored child that has ended by itself, none while it runs or
// when none is stored. An ended child is reaped (so it is no zombie) but stays stored
// until the next stop, which then only forgets it.
std::optional<int> ended_engine_status(Engine& engine);

// When the stored engine has ended by itself, or ends within `settle` (a stream that
// its end closed is seen a moment before its process has ended), ends at once what it
// started, found by its mark, as a stop does. The ended child stays stored, so that
// the next chat finds it ended, says so and starts it again. True when it had ended.
bool end_what_an_ended_engine_started(Engine& engine, std::chrono::milliseconds settle);

// Starts a detached thread that runs restart_engine, and returns at once. The restart
// is counted as pending from before the thread runs until it has started the engine.
void spawn_engine_restart(std::shared_ptr<AppHandle> app);
// Stops, reconfigures and starts the engine on the calling thread, and returns once the
// new child is started (not once it answers; await_engine waits for that). Restarts of
// every kind (these and engine_for_chat's) run one at a time: a call that finds another
// under way blocks until that one is done. Nothing when the handle has no data
// directory.
void restart_engine(std::shared_ptr<AppHandle> app);

// Waits until the stored engine answers at `base`, until `deadline`. An answer counts
// only from the engine itself: nothing is sent on the port until every socket that
// listens there is held by the stored child or by what it started, so another
// program that holds the port is never asked, and its answers are not taken for the
// engine's. While a restart is on its way (spawn_engine_restart) the wait is for the
// engine that it starts. None when the engine answers, or has answered since its start
// already and still holds the port, and when no engine is stored and none is on its way (before the first
// start, after a stop). Else why not: the start failed ("the engine could not be
// started: " and the reason), the engine ended ("...: it ended with status N"), or the
// deadline passed ("the engine did not start in time"); when another program holds the
// port, the text says so.
std::optional<std::string> await_engine(AppHandle& app, std::string_view base,
                                        std::chrono::steady_clock::time_point deadline);

// True while the stored engine runs and it (or what it started) holds every socket that
// a connection to the port of `base` ("http://127.0.0.1:port") reaches: only then is a
// request sent there the engine's. False with no engine stored, an ended one, or another
// program on the port.
bool engine_serves(Engine& engine, std::string_view base = ENGINE_BASE);

// For a caller that needs the engine now (a chat). When the stored engine has ended by
// itself (it crashed or was killed), or the last start could not start one, writes a
// line saying so and starts it again as a restart does (configuration included); then,
// and also when it finds the engine started and not answering yet (at start-up, after a
// sign-in or sign-out), waits for it as await_engine does, with the start-up's budget
// of `attempts`. None when the engine answers (or none is stored, as after a stop);
// else why it could not be had. Restarts of every kind run one at a time, so chats that
// find the same ended engine start it once.
//
// An engine that has answered since its start, still runs and holds the port, and yet
// does not answer a readiness request within `answer_limit` (it hangs, or was stopped
// with SIGSTOP) is started again once, and the new one is waited for in the same way;
// the failure then says that it was started again.
std::optional<std::string> engine_for_chat(AppHandle& app, std::string_view base, int attempts = 100,
                                           std::chrono::milliseconds answer_limit = std::chrono::seconds(5));

// The start number of the stored engine while it runs and serves the port of `base`
// (engine_serves), none otherwise: what a caller passes to restart_silent_engine after a
// request that got no answer.
std::optional<unsigned> serving_engine_start(Engine& engine, std::string_view base = ENGINE_BASE);

// The engine of start number `start` did not answer a request in time: unless it has
// been replaced since (another chat restarted it first), it is started again as a
// restart does, with a line on standard error; the new one is not waited for. None
// when an engine is on its way; else why the start failed.
std::optional<std::string> restart_silent_engine(AppHandle& app, unsigned start);

}  // namespace loomwise
