// What the program fixes of the engine: where it listens, how it is started and the
// HTTP calls made to it (each through curl, and each with a time limit: an engine that
// takes a connection may still never answer it).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url_encode.h"
#include "engine/models.h"

namespace loomwise {

// The engine's host and base address: it listens on 127.0.0.1 only.
inline constexpr std::string_view ENGINE_HOST = "127.0.0.1";
inline constexpr std::string_view ENGINE_BASE = "http://127.0.0.1:4271";

// The arguments after the executable: "serve" "--port" "4271" "--hostname" "127.0.0.1".
// Tests pass another port.
inline std::vector<std::string> engine_serve_args(int port = ENGINE_PORT) {
  return {"serve", "--port", std::to_string(port), "--hostname", std::string(ENGINE_HOST)};
}

// Set in the engine's environment, so that it runs with the configuration that the
// program writes. Without them the engine also reads "opencode.json", "opencode.jsonc"
// and ".opencode" folders (agents, commands, tools, plugins) and "AGENTS.md" from the
// session's directory up to its worktree, and skills from ".claude" and ".agents"
// folders there: a project's own file could send the model calls, with the account's
// key, to an address of its choosing, or have the engine load its code. The outside
// plugins that a configuration names are not loaded either (OPENCODE_PURE).
// Plain constants, never destroyed: an engine may be started while the program exits.
inline constexpr std::pair<const char*, const char*> ENGINE_ISOLATION_ENV[] = {
    {"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
    {"OPENCODE_PURE", "1"},
    {"OPENCODE_DISABLE_EXTERNAL_SKILLS", "1"},
    {"OPENCODE_DISABLE_CLAUDE_CODE", "1"},
};

// The provider id under which the engine offers ENGINE_MODELS.
inline constexpr std::string_view ENGINE_PROVIDER = "loomwise";

// The two files the engine reads: "opencode/opencode.json" under XDG_CONFIG_HOME and
// "opencode/auth.json" under XDG_DATA_HOME.
inline constexpr std::string_view ENGINE_CONFIG_FILE = "opencode.json";
inline constexpr std::string_view ENGINE_CREDENTIALS_FILE = "auth.json";
inline constexpr std::string_view ENGINE_FILES_DIR = "opencode";

// The calls. Each takes the engine's base address, so tests point them at a fake.
// POST, body "{}", "content-type: application/json": a new session in `directory`;
// the answer's "id" names it.
inline std::string engine_new_session_url(std::string_view base, std::string_view directory) {
  return std::string(base) + "/session?directory=" + url_encode(directory);
}
// GET: the event stream of the engine's instance for `directory`, lines "data:" + one
// JSON object whose event object is "properties". It carries the assistant's messages,
// parts, deltas and the status of the sessions that work in `directory` (a session's
// events go to its own directory's stream only, whichever directory a request names);
// the engine's global stream "/api/event" carries only a few durable events and none
// of those.
inline std::string engine_instance_events_url(std::string_view base, std::string_view directory) {
  return std::string(base) + "/event?directory=" + url_encode(directory);
}
// The session addresses take the session id as it is and percent-encode it themselves.
// GET: the session `session_id`, whose "directory" is where it works; an engine that
// does not know it answers 404. POST to the same address + "/abort" stops the
// session's work (the answer is "true", for a session that is idle too).
inline std::string engine_session_url(std::string_view base, std::string_view session_id) {
  return std::string(base) + "/session/" + url_encode(session_id);
}
inline std::string engine_abort_url(std::string_view base, std::string_view session_id) {
  return engine_session_url(base, session_id) + "/abort";
}
// POST an engine prompt, "content-type: application/json"; the answer is not read. The
// id is percent-encoded here, as engine_session_url does.
inline std::string engine_message_url(std::string_view base, std::string_view session_id) {
  return engine_session_url(base, session_id) + "/message";
}
// GET: the engine's configuration. Asked only as a readiness probe: the engine takes
// connections a moment before it serves them, and is ready once this is answered.
inline std::string engine_config_url(std::string_view base) { return std::string(base) + "/config"; }
// GET: a JSON array of sessions with "cost" and "tokens" {"input","output","reasoning"}.
inline std::string engine_sessions_url(std::string_view base) {
  return std::string(base) + "/session";
}

}  // namespace loomwise
