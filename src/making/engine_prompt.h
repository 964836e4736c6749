// What the agent run says to the engine about the prompt, and what of the engine's
// work reaches the UI: the prompt post, the instruction put before a request in an
// empty project, the progress phrase of a tool step, the test that keeps only the
// parts of the current reply, and the new end of a text that arrives whole again.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "engine/engine_interface.h"

namespace loomwise {

// Put directly before the request text when the project directory held neither
// "package.json" nor "index.html" at the start of the run. 418 bytes of UTF-8 (the
// long dash is U+2014), ending in two line feeds.
inline constexpr std::string_view SCAFFOLD_PROMPT =
    "You are working in an empty project directory. Scaffold a new web app here using "
    "**Vite + React** (e.g. `npm create vite@latest . -- --template react`), then install "
    "dependencies. The app MUST build to static files in `dist/` via `npm run build` "
    "(don't add a server/backend). Do NOT start a dev server or run `npm run dev` \u2014 "
    "Loomwise runs the live preview for you. After scaffolding, build what the user asked "
    "for:\n\n";

// The model every agent prompt names, under the engine's provider "loomwise".
inline constexpr std::string_view AGENT_MODEL = "glm-5.2";

// The body of a prompt post: the provider and model, and one text part.
struct EnginePrompt {
  std::string prompt;

  // {"model":{"modelID":"glm-5.2","providerID":"loomwise"},
  //  "parts":[{"text": prompt,"type":"text"}]}
  Json to_json() const;
  // The same as compact JSON (sorted keys).
  std::string body() const;
};

// Posts the prompt to the engine's session at `engine_base` + "/session/" +
// url_encode(session id) + "/message". The body reaches curl through its standard
// input, so a prompt of any size is delivered. Blocks until the post returns, at most
// `limit` (the engine answers only when its turn is over, and an engine that never
// answers must not hold the thread for ever); the run calls it on a detached thread of
// its own. None when the engine took the prompt (a 2xx answer, whose body is dropped:
// the engine reports its work on the event stream); else the text of the failure:
// curl could not start, ended with an error (the time limit included), or the engine
// answered another status.
std::optional<std::string> send_engine_prompt(const std::string& prompt, std::string_view session_id,
                                              std::string_view engine_base = ENGINE_BASE,
                                              std::chrono::milliseconds limit = std::chrono::seconds(600));

// The short progress phrase shown for a tool step ("Reading index.html", "Running a
// command"). `input` is the step's input (null when it has none); `title` is the
// engine's own title of the step, used only for tools the program does not know.
std::string describe_tool_step(std::string_view tool, const Json& input,
                               const std::optional<std::string>& title);

// Whether a text or reasoning part belongs to the reply the UI is shown. When both the
// part's message id and the current reply id are known, exactly when they are equal.
// Otherwise, exactly when the part's text is neither the request text nor the prompt
// as it was posted (the scaffold instruction included when it was used): the engine
// echoes the user's own prompt as a part before any reply exists, and that echo is
// never reply text.
bool is_current_reply_part(const std::optional<std::string>& current_reply_id,
                           const std::optional<std::string>& part_message_id,
                           std::string_view request_text, std::string_view posted_prompt,
                           std::string_view part_text);

// The piece of `new_text` that the UI has not been sent when it was last sent
// `old_text`: none when the two are equal, the rest after `old_text` when `new_text`
// extends it, else the whole new text.
std::optional<std::string> text_since(std::string_view old_text, std::string_view new_text);

}  // namespace loomwise
