/*
 * Turns the engine's stream lines into a chat run's UI events. translate_line goes through
 * own_event, which parses one "data:" line and keeps it only when its event object names the run's
 * session; translate_event then dispatches by kind, and translate_part handles whole-part updates.
 * The translator's maps, keyed by part id or call id, are shared by the delta path and the
 * whole-part path, so both send only what the UI has not yet received. reports_idle reuses
 * own_event and changes no state.
 */
#include "making/agent_translation.h"

#include "base/no_destructor.h"
#include "base/text.h"
#include "making/engine_prompt.h"

namespace loomwise {

namespace {

// The member as a JSON value, or nullptr when `object` is not an object or lacks it.
const Json* member(const Json& object, std::string_view key) {
  // The object check comes first, so find is only ever called on an object.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member's text; none when it is missing or not a text.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The member's text, the empty text when it is missing or not a text.
std::string text_or_empty(const Json& object, std::string_view key) {
  return text_member(object, key).value_or(std::string());
}

// A shared null that member_or_null can return by reference; NoDestructor keeps it alive to the
// end of the program, so the returned references stay valid.
const NoDestructor<Json> NULL_JSON(nullptr);

// Like member, but a missing member gives a reference to a JSON null, so nested lookups such as
// error, then data, then message can chain without checks.
const Json& member_or_null(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value ? *value : *NULL_JSON;
}

// Builds a two-member UI event, e.g. event_of("text", "delta", "Hi") gives
// {"type":"text","delta":"Hi"}.
Json event_of(std::string_view type, std::string_view key, std::string value) {
  return Json{{"type", std::string(type)}, {std::string(key), std::move(value)}};
}

}  // namespace

std::string session_error_message(const Json& event) {
  // Each missing level becomes null, so an event without "error" or "data" falls through to the
  // default text; a message that is not a text, such as 42, does too.
  const Json& data = member_or_null(member_or_null(event, "error"), "data");
  return text_member(data, "message").value_or("the agent hit an error");
}

AgentTranslator::AgentTranslator(std::string session_id, std::string request_text,
                                 std::string posted_prompt)
    : session_id_(std::move(session_id)),
      request_text_(std::move(request_text)),
      posted_prompt_(std::move(posted_prompt)) {}

std::optional<AgentTranslator::OwnEvent> AgentTranslator::own_event(std::string_view line) const {
  // substr(5) drops the five characters of "data:". The prefix is case-sensitive, and an event
  // split over two data lines is parsed one line at a time, so both halves are dropped.
  if (!line.starts_with("data:")) return std::nullopt;
  std::optional<Json> parsed = parse_json(trim_white_space(line.substr(5)));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // The event object: "data", else "properties" (the engine's instance stream).
  auto event = parsed->find("data");
  if (event == parsed->end()) event = parsed->find("properties");
  if (event == parsed->end()) return std::nullopt;
  // Every kind, the idle kinds included, counts only for the run's own session.
  if (text_member(*event, "sessionID") != session_id_) return std::nullopt;
  // The kind is read from the outer object, not from the event object; a kind that is not a text
  // drops the line.
  std::optional<std::string> type = text_member(*parsed, "type");
  if (!type) return std::nullopt;
  return OwnEvent{std::move(*type), std::move(*event)};
}

AgentStep AgentTranslator::translate_line(std::string_view line, std::vector<AgentEvent>& events) {
  std::optional<OwnEvent> own = own_event(line);
  if (!own) return AgentStep::Continue;
  return translate_event(own->type, own->event, events);
}

bool AgentTranslator::reports_idle(std::string_view line) const {
  std::optional<OwnEvent> own = own_event(line);
  if (!own) return false;
  // Unlike translate_event, this ignores seen_, so it also finds the idle that follows a stopped
  // session without any part activity.
  return own->type == "session.idle" ||
         (own->type == "session.status" && text_member(member_or_null(own->event, "status"), "type") == "idle");
}

AgentStep AgentTranslator::translate_event(const std::string& type, const Json& event,
                                           std::vector<AgentEvent>& events) {
  if (type == "message.updated") {
    const Json& info = member_or_null(event, "info");
    // A later assistant message replaces the current reply; one without a text id
    // clears it.
    if (text_member(info, "role") == "assistant") current_reply_id_ = text_member(info, "id");
  } else if (type == "message.part.delta") {
    // Without a current assistant reply, deltas are dropped before seen_ is set, so they do not
    // count as activity for Idle.
    if (!current_reply_id_) return AgentStep::Continue;
    std::optional<std::string> message_id = text_member(event, "messageID");
    // A delta without a messageID is taken as part of the current reply; only a differing id drops
    // it.
    if (message_id && *message_id != *current_reply_id_) return AgentStep::Continue;
    std::optional<std::string> delta = text_member(event, "delta");
    if (!delta || delta->empty()) return AgentStep::Continue;
    // A missing partID becomes the empty key, so all such deltas share one map entry.
    std::string part_id = text_or_empty(event, "partID");
    // The kind of the part the delta belongs to; before the part is announced, the
    // delta's own "field".
    auto announced = part_kind_.find(part_id);
    std::optional<std::string> field =
        announced != part_kind_.end() ? std::optional(announced->second) : text_member(event, "field");
    // Any other field or announced kind, e.g. a tool part's output, sends nothing but still sets
    // seen_ below.
    if (field == "text") {
      text_[part_id] += *delta;
      events.push_back(event_of("text", "delta", std::move(*delta)));
    } else if (field == "reasoning") {
      reasoning_[part_id] += *delta;
      events.push_back(event_of("reasoning", "delta", std::move(*delta)));
    }
    seen_ = true;
  } else if (type == "message.part.updated") {
    // Any part update counts as activity, even one without a "part" member or of an unknown kind.
    seen_ = true;
    translate_part(member_or_null(event, "part"), events);
  } else if (type == "session.status") {
    const Json& status = member_or_null(event, "status");
    // An idle that comes before any part activity continues the loop instead of ending it.
    if (text_member(status, "type") == "idle" && seen_) return AgentStep::Idle;
  } else if (type == "session.idle") {
    if (seen_) return AgentStep::Idle;
  } else if (type == "session.error") {
    // An error ends the run whether or not any activity was seen.
    events.push_back(event_of("error", "message", session_error_message(event)));
    return AgentStep::Failed;
  }
  return AgentStep::Continue;
}

void AgentTranslator::translate_part(const Json& part, std::vector<AgentEvent>& events) {
  std::optional<std::string> kind = text_member(part, "type");
  // The kind is recorded before any filtering, so later deltas of this part go by it even when
  // this update sends nothing, e.g. an announcement with an empty text.
  if (std::optional<std::string> id = text_member(part, "id"); id && !id->empty() && kind)
    part_kind_[*id] = *kind;
  if (kind == "text" || kind == "reasoning") {
    std::optional<std::string> text = text_member(part, "text");
    if (!text || text->empty()) return;
    const Json* synthetic = member(part, "synthetic");
    // Only a JSON true hides a text part; false, a missing member or the string "true" do not, and
    // reasoning parts are never hidden this way.
    if (kind == "text" && synthetic && *synthetic == Json(true)) return;
    // The current reply id, the part's message id and both prompt forms decide whether this text
    // belongs to the reply; the tests show that the user's own prompt, posted or as requested, is
    // rejected.
    if (!is_current_reply_part(current_reply_id_, text_member(part, "messageID"), request_text_,
                               posted_prompt_, *text))
      return;
    // These are the same maps that the delta path appends to, kept apart for text and reasoning.
    std::map<std::string, std::string>& seen_text = kind == "text" ? text_ : reasoning_;
    std::string& entry = seen_text[text_or_empty(part, "id")];
    // Per the tests, "Hello world" after the streamed "Hello " and "world" gives nothing, "Hello
    // world, again" then gives ", again", and a text changed at its start is sent whole.
    std::optional<std::string> piece = text_since(entry, *text);
    if (piece && !piece->empty()) events.push_back(event_of(*kind, "delta", std::move(*piece)));
    // The whole text becomes the new base even when nothing was sent, so the next update is
    // compared against it.
    entry = std::move(*text);
  } else if (kind == "tool") {
    std::string call_id = text_or_empty(part, "callID");
    const Json& state = member_or_null(part, "state");
    std::string status = text_or_empty(state, "status");
    auto it = tool_status_.find(call_id);
    // A repeat of the call's last status is dropped, so pending, running, running, completed gives
    // three events.
    if (it != tool_status_.end() && it->second == status) return;
    tool_status_[call_id] = status;
    const Json& input = member_or_null(state, "input");
    // The name is a phrase built by describe_tool_step from the tool, its input and its title; the
    // raw input goes along as detail, null when missing.
    events.push_back(Json{
        {"type", "tool"},
        {"callId", call_id},
        {"name", describe_tool_step(text_or_empty(part, "tool"), input, text_member(state, "title"))},
        {"state", status},
        {"detail", input},
    });
  } else if (kind == "patch") {
    Json files = Json::array();
    const Json& listed = member_or_null(part, "files");
    // Only string entries are kept, in order; a missing or non-array "files" gives an empty list.
    if (listed.is_array())
      for (const Json& file : listed)
        if (file.is_string()) files.push_back(file);
    events.push_back(Json{{"type", "patch"}, {"files", std::move(files)}});
  }
}

}  // namespace loomwise
