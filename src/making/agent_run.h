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

// The project name of a request without one: its first four words (split at runs of
// Unicode white space) joined by single spaces; the empty text when it has none.
std::string project_name_from_text(std::string_view text);

// How long a run waits on the engine. A session request that gets no answer within
// `session_attempt` is sent again (the engine takes connections a moment before it
// serves them, at start-up and after each restart, and drops what it is sent then),
// until `session` has passed: then the run has no session. The reader follows the
// engine's events for at most `events`, and the prompt post is given up after the same
// time, so nothing a run starts outlives it. Tests pass shorter waits.
struct EngineWaits {
  std::chrono::seconds session{60};
  std::chrono::seconds events{600};
  std::chrono::seconds session_attempt{5};
};

// Thread body of one chat job: runs the run against the engine at `engine_base` and
// then closes the pipe's write end, which ends the HTTP answer.
void run_chat_job(ChatRequest request, UniqueFd write_end,
                  std::string engine_base = std::string(ENGINE_BASE));

// The run itself, writing its events to `write_fd` (failed writes are ignored: a
// client that went away does not stop the engine's work, the snapshot or the dev
// server). Projects live under DATA_DIR/"projects". No result: every outcome is told
// as events.
void run_agent_chat(const ChatRequest& request, int write_fd, std::string_view engine_base,
                    EngineWaits waits = {});

// The end steps after the stream: ".gitignore" for a package project that has none,
// the git snapshot with the request text as message, and the "idle" event with the
// dev server's address, else "/preview/" + slug + "/".
void finish_agent_run(const std::string& slug, const std::filesystem::path& dir,
                      std::string_view request_text, int write_fd);

}  // namespace loomwise
