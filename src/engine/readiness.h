// Whether the engine, or a port, is ready: the probes that a start-up and a chat wait on.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace loomwise {

// The pause after every readiness attempt that got no answer.
inline constexpr std::chrono::milliseconds READINESS_PAUSE{300};

// True as soon as a TCP connection to host:port succeeds; a 300 ms pause follows every
// failed attempt.
bool wait_for_port(const std::string& host, int port, int attempts);

// One readiness probe: the engine at `base` ("http://host:port") begins an HTTP answer
// to GET "/config" (any status) within `limit`. It is asked over a socket of the
// program's own, so that whether the engine is up never depends on an outside program:
// a missing curl is said by the step that needs it, not taken for an engine that is down.
bool engine_answers(std::string_view base, std::chrono::milliseconds limit);

// True as soon as the engine at `base` answers an HTTP request (GET "/config", any
// status) within `answer_limit`; a 300 ms pause follows every attempt without an
// answer, refused or unanswered. A connection alone is not enough: the engine takes
// connections a moment before it serves them, and a request sent then is never
// answered. The whole wait ends by one deadline, attempts x 300 ms + `answer_limit`
// from the start, and no attempt or pause runs past it, so an engine that takes
// connections and never answers costs that long and no more.
bool wait_for_engine(std::string_view base, int attempts,
                     std::chrono::milliseconds answer_limit = std::chrono::seconds(1));

// The end of a readiness wait of `attempts` tries, as at start-up: attempts x 300 ms
// and one second for the last answer, from now.
std::chrono::steady_clock::time_point engine_deadline(int attempts);

}  // namespace loomwise
