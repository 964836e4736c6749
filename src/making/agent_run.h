// The agent run: one chat request turned into changes of a multi-file project by the
// engine, told to the UI as AgentEvents on the job's event pipe.
//
// The run opens (or reuses) an engine session for the project directory, follows the
// engine's event stream through a curl child, posts the prompt on a detached thread,
// translates the stream, and at the end saves a version in git, finds the preview
// address and sends a final "idle". Every run that is not stopped abnormally ends with
// exactly one "error" or one "idle". The route "/api/chat" (handle_chat, declared in
// server/routes.h) starts one run per request.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unique_fd.h"
#include "engine/engine_calls.h"
#include "engine/engine_interface.h"

namespace loomwise {

// One chat request as the route hands it over. `session_id` and `project` are present
// only when the request named a non-empty one.
struct ChatRequest {
  std::string text;
  std::optional<std::string> session_id;
  std::optional<std::string> project;
};

// The request of a "/api/chat" body: "text" (a string, else the empty text), and
// "sessionId" and "project" when each is a non-empty string.
ChatRequest chat_request_from_body(const Json& body);


// A run's time limit: LOOMWISE_AGENT_LIMIT_SECONDS (a decimal number of seconds) when
// set to a number of zero or more, else 600 seconds. Read when each run starts.
std::chrono::milliseconds agent_time_limit();

// Thread body of one chat job: runs the run against the engine at `engine_base` and
// then closes the pipe's write end, which ends the HTTP answer.
void run_chat_job(ChatRequest request, UniqueFd write_end,
                  std::string engine_base = std::string(ENGINE_BASE));

// The run itself, writing its events to `write_fd` (failed writes are ignored: a
// client that went away does not stop the engine's work, the snapshot or the dev
// server). Projects live under DATA_DIR/"projects". No result: every outcome is told
// as events.
//
// An engine that the program started and that has ended by itself is started again
// first, and one that is starting is waited for (engine_for_chat). A given session is asked of the engine: the run works
// in the session's own project, whatever project the request names, and an unknown
// session ends the run with an "error". A run ends with "idle" only when the engine
// reports the session idle. When the time limit passes, the event stream ends (the
// engine stopped) or it cannot be read, the session is stopped on the engine, what the
// engine wrote is saved, and the run ends with one "error" that says why.
void run_agent_chat(const ChatRequest& request, int write_fd, std::string_view engine_base,
                    EngineWaits waits = {});

// What the engine wrote is kept: ".gitignore" for a package project that has none,
// and the git snapshot with the request text as message.
void save_agent_work(const std::filesystem::path& dir, std::string_view request_text);

// The end steps after the session went idle: save_agent_work, then the "idle" event
// with the dev server's address, else "/preview/" + slug + "/".
void finish_agent_run(const std::string& slug, const std::filesystem::path& dir,
                      std::string_view request_text, int write_fd);

}  // namespace loomwise
