/*
 * Sends a prompt to the engine and reads what comes back. The prompt is wrapped in a JSON body
 * that names the agent model and provider, then posted through curl. Helpers turn tool calls into
 * progress lines, tell the current reply's parts from echoes of the request, and work out what
 * text a growing part has added. None of the functions keeps state.
 */
#include "making/engine_prompt.h"

#include "base/curl.h"
#include "engine/engine_calls.h"

namespace loomwise {

Json EnginePrompt::to_json() const {
  return Json{
      {"model", {{"modelID", std::string(AGENT_MODEL)}, {"providerID", std::string(ENGINE_PROVIDER)}}},
      {"parts", Json::array({Json{{"text", prompt}, {"type", "text"}}})},
  };
}

std::string EnginePrompt::body() const { return json_compact(to_json()); }

// Returns none on success, otherwise one message with a common prefix. The body reaches curl on
// standard input through "--data-binary @-".
std::optional<std::string> send_engine_prompt(const std::string& prompt, std::string_view session_id,
                                              std::string_view engine_base, std::chrono::milliseconds limit) {
  const std::string failed = "could not send the request to the engine: ";
  std::string address = engine_message_url(engine_base, session_id);
  Result<CurlReply> reply =
      curl_call({"-X", "POST", address, "-H", "content-type: application/json", "--data-binary", "@-",
                 "--max-time", curl_seconds(limit)},
                EnginePrompt{prompt}.body());
  // Failures are checked in order: curl could not run, then curl exited non-zero (its own error
  // text if any, else the status), then an HTTP status outside 200-299, with the engine's error
  // message appended when one can be read from the body.
  if (!reply) return failed + reply.error();
  if (reply->exit_code != 0)
    return failed + (reply->error.empty() ? "curl ended with status " + std::to_string(reply->exit_code)
                                          : reply->error);
  if (reply->http_status < 200 || reply->http_status > 299) {
    std::string text = failed + "the engine answered " + std::to_string(reply->http_status);
    if (std::optional<std::string> message = engine_error_message(reply->body)) text += ": " + *message;
    return text;
  }
  return std::nullopt;
}

namespace {

// The text after the last "/" or "\" of a "filePath" member; none when the input has
// no text "filePath".
std::optional<std::string> file_name_of(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("filePath");
  if (it == input.end() || !it->is_string()) return std::nullopt;
  const std::string& path = it->get_ref<const std::string&>();
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string describe_tool_step(std::string_view tool, const Json& input,
                               const std::optional<std::string>& title) {
  // A "filePath" of "src/site/index.html" gives "Editing index.html"; without a text filePath, the
  // fixed phrase is used.
  auto with_file = [&](std::string_view verb, std::string_view otherwise) {
    std::optional<std::string> name = file_name_of(input);
    return name ? std::string(verb) + " " + *name : std::string(otherwise);
  };
  if (tool == "read") return with_file("Reading", "Reading a file");
  if (tool == "edit" || tool == "patch") return with_file("Editing", "Editing the page");
  if (tool == "write") return with_file("Creating", "Creating a file");
  if (tool == "bash") return "Running a command";
  if (tool == "glob" || tool == "grep" || tool == "list") return "Looking through the project";
  if (tool == "task") return "Working on a subtask";
  if (tool == "webfetch") return "Fetching from the web";
  if (tool == "todoread" || tool == "todowrite") return "Planning the work";
  // Known tool names win over the title, which is used only for other tools and only when it is
  // not empty.
  if (title && !title->empty()) return *title;
  return "Working";
}

bool is_current_reply_part(const std::optional<std::string>& current_reply_id,
                           const std::optional<std::string>& part_message_id,
                           std::string_view request_text, std::string_view posted_prompt,
                           std::string_view part_text) {
  // When both ids are known, their match decides. Otherwise a part counts unless its text is
  // exactly the request or the posted prompt, that is, the request echoed back.
  if (current_reply_id && part_message_id) return *current_reply_id == *part_message_id;
  return part_text != request_text && part_text != posted_prompt;
}

// For old "Hel" and new "Hello" the result is "lo". When the new text does not extend the old, as
// "Help" after "Hello", all of it is returned; none when nothing changed.
std::optional<std::string> text_since(std::string_view old_text, std::string_view new_text) {
  if (new_text == old_text) return std::nullopt;
  if (new_text.size() > old_text.size() && new_text.starts_with(old_text))
    return std::string(new_text.substr(old_text.size()));
  return std::string(new_text);
}

}  // namespace loomwise
