// Fuzzes the translation of the engine's event stream, line by line as the run reads
// it: every event is one the UI knows, with the members it reads and a text that goes
// out as JSON; a run goes idle only after part activity and fails only with an error
// event as its last; a tool call never repeats the state it last reported.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "making/agent_translation.h"

namespace {

bool is_text(const loomwise::Json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  loomwise::AgentTranslator translator("ses_1", "Make a page", "Make a page\n\nUse the scaffold.");
  std::map<std::string, std::string> tool_states;
  std::vector<loomwise::Json> events;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!loomwise::is_valid_utf8(line)) break;

    events.clear();
    loomwise::AgentStep step = translator.translate_line(line, events);
    // Nothing but an error comes before part activity.
    if (!translator.seen())
      for (const loomwise::Json& event : events)
        if (event["type"] != "error") __builtin_trap();
    if (step == loomwise::AgentStep::Idle && (!translator.seen() || !events.empty()))
      __builtin_trap();
    const bool failed = step == loomwise::AgentStep::Failed;
    if (failed != (!events.empty() && events.back()["type"] == "error")) __builtin_trap();

    for (const loomwise::Json& event : events) {
      if (!event.is_object() || !is_text(event, "type")) __builtin_trap();
      const std::string& type = event["type"].get_ref<const std::string&>();
      if (type == "text" || type == "reasoning") {
        if (!is_text(event, "delta") || event["delta"].get_ref<const std::string&>().empty())
          __builtin_trap();
      } else if (type == "tool") {
        if (!is_text(event, "callId") || !is_text(event, "name") || !is_text(event, "state") ||
            event["name"].get_ref<const std::string&>().empty())
          __builtin_trap();
        const std::string& call = event["callId"].get_ref<const std::string&>();
        const std::string& state = event["state"].get_ref<const std::string&>();
        auto last = tool_states.find(call);
        if (last != tool_states.end() && last->second == state) __builtin_trap();
        tool_states[call] = state;
      } else if (type == "patch") {
        auto files = event.find("files");
        if (files == event.end() || !files->is_array()) __builtin_trap();
        for (const loomwise::Json& file : *files)
          if (!file.is_string()) __builtin_trap();
      } else if (type == "error") {
        if (!is_text(event, "message") || !failed) __builtin_trap();
      } else {
        __builtin_trap();
      }
      // The event as it goes out on the stream: compact JSON whose texts read back the
      // same (a number too large for a double may come back as null).
      std::string frame = loomwise::json_compact(event);
      if (!loomwise::is_valid_utf8(frame)) __builtin_trap();
      std::optional<loomwise::Json> back = loomwise::parse_json(frame);
      if (!back || !back->is_object() || (*back)["type"] != event["type"]) __builtin_trap();
      for (const char* key : {"delta", "name", "state", "message", "files"})
        if (event.contains(key) && (*back)[key] != event[key]) __builtin_trap();
    }
    if (step != loomwise::AgentStep::Continue) break;
  }
  return 0;
}
