// What the end-to-end tests that run the real engine share: its environment and the
// wait for its first answer.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace loomwise::testing {

// The test's environment, which the engine inherits: the engine binary, no fetches or
// updates of its own, packages from `registry_base` and the model at `gateway_base`
// (both local fakes), the git author, no provider keys. Nothing but 127.0.0.1.
void set_engine_environment(const std::filesystem::path& engine, const std::string& registry_base,
                            const std::string& gateway_base);

// The engine accepts connections a moment before it can serve them, and a request sent
// in that moment is never answered: waits (each try with a time limit, 30 s in all)
// until it answers one, as a user's first request, seconds later, finds it.
bool wait_until_engine_answers();

// Posts one chat request (`text` in the project named) to the control server on
// 127.0.0.1:4272 and reads its stream to the end; each event goes to `on_event` as it
// arrives. The events, in order.
std::vector<Json> chat_events(const std::string& project, const std::string& text,
                              const std::function<void(const Json&)>& on_event = {});

// The text of a chat's reply: its "text" events' pieces, joined.
std::string reply_of(const std::vector<Json>& events);

// The pids of the live processes whose command line is exactly `argv` (its words
// joined with spaces): a command that the engine's shell tool runs.
std::vector<pid_t> processes_running(const std::string& argv);

}  // namespace loomwise::testing
