// Translation of the engine's event stream into the AgentEvents of one chat run.
//
// The engine reports every session of its instance on one stream; a run keeps only its
// own session's events and turns the reply text, reasoning, tool steps and patches of
// the engine's current reply into events for the UI. Deltas and whole-part updates
// feed the same maps, so a text that first streams in as deltas and then arrives whole
// reaches the UI once. The engine announces each part ("message.part.updated", with its
// "type") before it streams the part's pieces, and names the field of every piece
// "text", reasoning included: a delta goes by the kind of its part once that is known.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace loomwise {

// One event of a chat run as the UI receives it: a JSON object whose member "type"
// ("session", "text", "step", "error", "idle", ...) says which others it has.
using AgentEvent = Json;

// What one line of the stream means for the run.
enum class AgentStep {
  Continue,  // read on
  Idle,      // the session went idle after part activity: do the end steps
  Failed,    // the session reported an error (already among the events): stop
};

// The state of one run's translation. Not shared between threads.
class AgentTranslator {
 public:
  // `request_text` is the request as it came; `posted_prompt` is the prompt as it was
  // posted (the scaffold instruction included when it was used).
  AgentTranslator(std::string session_id, std::string request_text, std::string posted_prompt);

  // Translates one line of the stream (without its line break) and appends the events
  // it gives to `events`. Lines that are not "data:" + one JSON object, events of other
  // sessions and unknown kinds give nothing.
  AgentStep translate_line(std::string_view line, std::vector<AgentEvent>& events);

  // Whether the line reports the session idle ("session.idle", or "session.status" with
  // "type" "idle"), part activity or not: how a run that stopped the session's work
  // learns that the engine has let go of it. Changes nothing.
  bool reports_idle(std::string_view line) const;

  // The id of the engine's latest assistant message, none before the first.
  const std::optional<std::string>& current_reply_id() const { return current_reply_id_; }
  // Whether any part activity of the session has been seen.
  bool seen() const { return seen_; }

 private:
  // The kind and event object of a line that is one of the session's own events.
  struct OwnEvent {
    std::string type;
    Json event;
  };
  std::optional<OwnEvent> own_event(std::string_view line) const;
  AgentStep translate_event(const std::string& type, const Json& event, std::vector<AgentEvent>& events);
  void translate_part(const Json& part, std::vector<AgentEvent>& events);

  std::string session_id_;
  std::string request_text_;
  std::string posted_prompt_;
  std::optional<std::string> current_reply_id_;
  std::map<std::string, std::string> text_;       // part id -> reply text sent so far
  std::map<std::string, std::string> reasoning_;  // part id -> reasoning sent so far
  std::map<std::string, std::string> tool_status_;  // call id -> last status sent
  std::map<std::string, std::string> part_kind_;    // part id -> its announced "type"
  bool seen_ = false;
};

// The message of a "session.error" event object: "error"."data"."message" when it is a
// text, else "the agent hit an error".
std::string session_error_message(const Json& event);

}  // namespace loomwise
