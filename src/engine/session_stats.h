// GET "/api/session-stats": the usage sums of the engine's sessions, asked only of the
// engine that the program started and only while it holds its port (else zero sums).
#pragma once

#include <string>
#include <string_view>

namespace loomwise {

// {"costEur":…,"tokens":…}: the sums of "cost" and of the "input", "output" and
// "reasoning" tokens over the session list at `engine_base` + "/session". Zero sums
// when the engine does not answer within a few seconds or answers anything but an
// array.
std::string session_stats_json(std::string_view engine_base);

}  // namespace loomwise
