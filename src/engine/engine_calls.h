// The engine's session calls that a chat run makes: a new session, the project of a
// given one and the stop of its work. Each goes through curl with a time limit (an
// engine that takes a connection may still never answer it); the addresses are those of
// engine_interface.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/curl.h"
#include "base/result.h"

namespace loomwise {

// How long a run waits on the engine. A session request that gets no answer within
// `session_attempt` is sent again (the engine takes connections a moment before it
// serves them, at start-up and after each restart, and drops what it is sent then),
// until `session` has passed: then the run has no session; a given session is looked
// up in the same way. A session that has not gone idle within `limit` of the prompt
// is stopped (the abort, itself bounded by `call`), and the run reads on for at most
// `abort_grace` until the engine reports it idle. The reader and the prompt post are
// bounded a little beyond all of these, so nothing a run starts outlives it. Tests
// pass shorter waits.
struct EngineWaits {
  std::chrono::seconds session{60};
  std::chrono::milliseconds limit{std::chrono::seconds(600)};
  std::chrono::seconds session_attempt{5};
  std::chrono::seconds call{5};
  std::chrono::milliseconds abort_grace{std::chrono::seconds(5)};
};

// The reply to a request of the engine (curl's arguments, without "--max-time"). A
// request without an answer within the attempt's limit is sent again until `waits`'
// session bound has passed; an error when curl cannot start or nothing answered in
// time. Any other outcome (no connection, an error status) is final and is the reply.
Result<CurlReply> ask_engine(const std::vector<std::string>& args, const EngineWaits& waits);

// The error of a request that got no answer within its bound.
inline constexpr const char* ENGINE_DID_NOT_ANSWER = "the engine did not answer";

// A new engine session working in `dir`. An error when the engine gives no text "id":
// why curl could not be run when it is missing, ENGINE_DID_NOT_ANSWER when nothing
// answered in time, else empty.
Result<std::string> create_session(std::string_view engine_base, const std::filesystem::path& dir,
                                   const EngineWaits& waits);

// The project a given session works in, as the engine tells it: the name of the
// session's directory, which must be a project directory (DATA_DIR/"projects"/name).
// An error says why there is none (the engine does not know the session ...).
Result<std::string> session_project(std::string_view engine_base, const std::string& session_id,
                                    const EngineWaits& waits);

// Asks the engine to stop the session's work, within `limit`. A failure other than an
// engine that is gone is told on standard error. False when nothing answered within
// the limit.
bool abort_session(std::string_view engine_base, const std::string& session_id, std::chrono::seconds limit);

// The message of the engine's error answer {"name": ..., "data": {"message": ...}};
// none when the body is not one or has no text message.
std::optional<std::string> engine_error_message(std::string_view body);

}  // namespace loomwise
