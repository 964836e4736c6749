/*
 * Tests AgentTranslator against hand-built stream lines and against recorded engine streams. The
 * helpers build "data:" lines that carry the event under "properties", and own stamps the run's
 * session id on them. run_cases feeds each case's lines to a fresh translator, expects Continue
 * for every line but the last, and compares the last step and the compact JSON of all events. The
 * recorded tests read fixture files line by line, stop at the first step other than Continue, and
 * compare the events as the UI would show them.
 */
#include "making/agent_translation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "making/engine_prompt.h"

namespace loomwise {
namespace {

// SESSION is the run's own id; lines built without own stand for other sessions or for events that
// carry no id.
const std::string SESSION = "ses_1";
const std::string REQUEST = "make a page";

// One line of the engine's instance stream: the event object under "properties".
std::string line(std::string_view type, Json properties) {
  // Lines put the event under "properties", the instance-stream form; own_event also accepts
  // "data", which one case tests.
  return "data: " + json_compact(Json{{"type", std::string(type)}, {"properties", std::move(properties)}});
}
Json own(Json properties) {
  properties["sessionID"] = SESSION;
  return properties;
}
// A message.updated line of the run's session that makes `id` the current assistant reply.
std::string assistant(std::string_view id) {
  return line("message.updated", own({{"info", {{"role", "assistant"}, {"id", std::string(id)}}}}));
}
// By default a delta is a text piece of message msg_a; passing nullopt as `message` leaves out
// messageID, which the translator treats as belonging to the current reply.
std::string delta(std::string_view part, std::string_view text, std::string_view field = "text",
                  std::optional<std::string> message = "msg_a") {
  Json event = own({{"partID", std::string(part)}, {"delta", std::string(text)}, {"field", std::string(field)}});
  if (message) event["messageID"] = *message;
  return line("message.part.delta", event);
}
// Wraps a part object in a message.part.updated line of the run's session.
std::string part(Json part) { return line("message.part.updated", own({{"part", std::move(part)}})); }
std::string text_part(std::string_view id, std::string_view text, std::string_view message = "msg_a") {
  return part({{"type", "text"}, {"id", std::string(id)}, {"messageID", std::string(message)}, {"text", std::string(text)}});
}
// By default a write call on src/App.jsx; a null input leaves out state.input, so the event's
// detail is null.
std::string tool(std::string_view call, std::string_view status, Json input = {{"filePath", "src/App.jsx"}}) {
  Json state = {{"status", std::string(status)}};
  if (!input.is_null()) state["input"] = input;
  return part({{"type", "tool"}, {"callID", std::string(call)}, {"tool", "write"}, {"state", state}});
}
// The two idle forms that the translator accepts: session.idle, and session.status whose status
// type is idle.
const std::string IDLE = line("session.idle", own(Json::object()));
const std::string STATUS_IDLE = line("session.status", own({{"status", {{"type", "idle"}}}}));

struct Case {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> events;  // compact JSON, in order
  AgentStep end = AgentStep::Continue;  // the step of the last line; all before continue
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Every case posts the scaffold prompt followed by REQUEST, so the cases about the user's own
    // prompt can check both forms.
    AgentTranslator translator(SESSION, REQUEST, std::string(SCAFFOLD_PROMPT) + REQUEST);
    std::vector<Json> events;
    AgentStep step = AgentStep::Continue;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      step = translator.translate_line(c.lines[i], events);
      // Only the last line may end the loop; an earlier Idle or Failed fails the case.
      if (i + 1 < c.lines.size()) {
        EXPECT_EQ(step, AgentStep::Continue) << c.name << ", line " << i;
      }
    }
    EXPECT_EQ(step, c.end) << c.name;
    // The expected strings list members alphabetically, as json_compact writes them.
    std::vector<std::string> seen;
    for (const Json& e : events) seen.push_back(json_compact(e));
    EXPECT_EQ(seen, c.events) << c.name;
  }
}

// Lines of another session, or without a text sessionID, are dropped in full, idle included; a
// part update without a session gives no event, although its text would otherwise be sent.
// Malformed lines, a non-text type, an uppercase "DATA:" and one event split over two data lines
// give nothing. The last case shows that "data" is taken over an empty "properties" and that white
// space around the JSON is trimmed.
TEST(AgentTranslation, KeepsOnlyTheRunsOwnSessionAndWellFormedLines) {
  // An event of another session: it must neither add reply text nor count as activity.
  std::string other = line("message.part.delta", {{"sessionID", "ses_2"}, {"partID", "p"}, {"delta", "x"}, {"field", "text"}});
  run_cases({
      {"other sessions and a missing id change nothing, idle included",
       {assistant("msg_a"),
        line("message.updated", {{"sessionID", "ses_2"}, {"info", {{"role", "assistant"}, {"id", "msg_b"}}}}),
        other, line("message.part.updated", {{"part", {{"type", "text"}, {"id", "p"}, {"text", "hi"}}}}),
        line("session.idle", {{"sessionID", "ses_2"}}), line("session.idle", Json::object()),
        line("session.idle", {{"sessionID", 1}})},
       {}},
      {"lines that are not events are ignored",
       {"", ": heartbeat", "event: message", "data:", "data: {not json",
        "data: [1,2]", "data: " + json_compact({{"type", 3}, {"properties", own(Json::object())}}),
        "data: " + json_compact({{"type", "session.idle"}}),
        "DATA: " + json_compact({{"type", "session.error"}, {"properties", own(Json::object())}}),
        // One event spread over two "data:" lines is not joined.
        "data: {\"type\":\"session.error\",", "data: \"properties\":{\"sessionID\":\"ses_1\"}}"},
       {}},
      {"the member \"data\" is the event object before \"properties\", and white space around the "
       "JSON is allowed",
       {"data:   " + json_compact({{"type", "session.error"},
                                   {"data", own({{"error", {{"data", {{"message", "quota"}}}}}})},
                                   {"properties", Json::object()}}) + " \t"},
       {R"({"message":"quota","type":"error"})"},
       AgentStep::Failed},
  });
}

// Deltas reach the UI only while an assistant reply is current and their messageID matches or is
// missing. A part's announced kind overrides the delta's field, so a reasoning piece labelled text
// goes out as reasoning. The tool part x1 gives its own event, while its delta gives nothing; r2
// and t2, never announced, go by their fields. The delta "b" is dropped because it names msg_a
// while msg_b is current, and an assistant id of 5 clears the reply.
TEST(AgentTranslation, DeltasFollowTheCurrentReply) {
  run_cases({
      {"text and reasoning deltas of the current reply",
       {assistant("msg_a"), delta("p1", "Hel"), delta("p1", "lo"), delta("p2", "think", "reasoning"),
        delta("p1", "!", "text", std::nullopt)},
       {R"({"delta":"Hel","type":"text"})", R"({"delta":"lo","type":"text"})",
        R"({"delta":"think","type":"reasoning"})", R"({"delta":"!","type":"text"})"}},
      {"before any assistant message deltas are dropped and do not count as activity",
       {delta("p1", "early"), IDLE, STATUS_IDLE}, {}},
      {"a user message does not make a reply current",
       {line("message.updated", own({{"info", {{"role", "user"}, {"id", "msg_u"}}}})), delta("p1", "x", "text", "msg_u")},
       {}},
      {"another message's delta and an empty delta are dropped and do not count as activity",
       {assistant("msg_a"), delta("p1", "x", "text", "msg_b"), delta("p1", ""), IDLE}, {}},
      {"a delta of another field sends nothing but counts as activity",
       {assistant("msg_a"), delta("p1", "x", "summary"), IDLE}, {}, AgentStep::Idle},
      {"a delta goes by the announced kind of its part, whatever its field; before the "
       "announcement by its field",
       {assistant("msg_a"), part({{"type", "reasoning"}, {"id", "r1"}, {"messageID", "msg_a"}, {"text", ""}}),
        delta("r1", "Think"), delta("r1", "ing"),
        part({{"type", "reasoning"}, {"id", "r1"}, {"messageID", "msg_a"}, {"text", "Thinking"}}),
        part({{"type", "text"}, {"id", "t1"}, {"messageID", "msg_a"}, {"text", ""}}), delta("t1", "Hi", "reasoning"),
        part({{"type", "tool"}, {"id", "x1"}, {"callID", "c1"}, {"tool", "bash"}, {"state", {{"status", "running"}}}}),
        delta("x1", "output"), delta("r2", "early", "reasoning"), delta("t2", "plain")},
       {R"({"delta":"Think","type":"reasoning"})", R"({"delta":"ing","type":"reasoning"})",
        R"({"delta":"Hi","type":"text"})",
        R"({"callId":"c1","detail":null,"name":"Running a command","state":"running","type":"tool"})",
        R"({"delta":"early","type":"reasoning"})", R"({"delta":"plain","type":"text"})"}},
      {"a later assistant message replaces the reply; one without a text id clears it",
       {assistant("msg_a"), delta("p1", "a"), assistant("msg_b"), delta("p1", "b"),
        delta("p2", "c", "text", "msg_b"),
        line("message.updated", own({{"info", {{"role", "assistant"}, {"id", 5}}}})), delta("p3", "d", "text", std::nullopt)},
       {R"({"delta":"a","type":"text"})", R"({"delta":"c","type":"text"})"}},
  });
}

// Whole-part updates send only the text beyond what was already sent for that part id, or the
// whole text when its start changed. Only a synthetic value of true hides a text part. Before any
// reply, both the posted prompt and the bare request are recognised as the user's own and are not
// sent.
TEST(AgentTranslation, WholePartsSendOnlyWhatTheUiHasNotSeen) {
  run_cases({
      {"an update equal to the streamed deltas sends nothing; an extension sends the rest",
       {assistant("msg_a"), delta("p1", "Hello "), delta("p1", "world"), text_part("p1", "Hello world"),
        text_part("p1", "Hello world, again")},
       {R"({"delta":"Hello ","type":"text"})", R"({"delta":"world","type":"text"})",
        R"({"delta":", again","type":"text"})"}},
      {"a text changed at its beginning is sent whole, and becomes the new base",
       {assistant("msg_a"), text_part("p1", "Draft one"), text_part("p1", "Final one"), delta("p1", "!"),
        text_part("p1", "Final one!")},
       {R"({"delta":"Draft one","type":"text"})", R"({"delta":"Final one","type":"text"})",
        R"({"delta":"!","type":"text"})"}},
      {"synthetic parts are never sent; false or missing is",
       {assistant("msg_a"),
        part({{"type", "text"}, {"id", "s"}, {"messageID", "msg_a"}, {"text", "hidden"}, {"synthetic", true}}),
        part({{"type", "text"}, {"id", "t"}, {"messageID", "msg_a"}, {"text", "shown"}, {"synthetic", false}}),
        part({{"type", "text"}, {"id", "u"}, {"messageID", "msg_a"}, {"text", "also"}, {"synthetic", "true"}})},
       {R"({"delta":"shown","type":"text"})", R"({"delta":"also","type":"text"})"}},
      {"before any reply the user's own prompt, posted or as requested, is not reply text",
       {part({{"type", "text"}, {"id", "u1"}, {"messageID", "msg_u"}, {"text", std::string(SCAFFOLD_PROMPT) + REQUEST}}),
        part({{"type", "text"}, {"id", "u2"}, {"text", REQUEST}}),
        part({{"type", "text"}, {"id", "u3"}, {"text", "Something else"}})},
       {R"({"delta":"Something else","type":"text"})"}},
      {"parts of another message than the current reply are not sent",
       {assistant("msg_a"), text_part("p9", "old reply", "msg_old"), text_part("p1", "new reply")},
       {R"({"delta":"new reply","type":"text"})"}},
      {"reasoning parts feed the reasoning map; empty and missing texts send nothing",
       {assistant("msg_a"), delta("r1", "Let me", "reasoning"),
        part({{"type", "reasoning"}, {"id", "r1"}, {"messageID", "msg_a"}, {"text", "Let me see"}}),
        part({{"type", "reasoning"}, {"id", "r2"}, {"messageID", "msg_a"}, {"text", ""}}),
        part({{"type", "text"}, {"id", "t"}, {"messageID", "msg_a"}})},
       {R"({"delta":"Let me","type":"reasoning"})", R"({"delta":" see","type":"reasoning"})"}},
  });
}

// Tool events follow status changes per call id, with a name built from the tool and its input: a
// write of src/App.jsx reads "Creating App.jsx", a write without input "Creating a file", an
// unknown tool its title, and a part with nothing at all "Working". Patch parts list only their
// string files.
TEST(AgentTranslation, ToolStepsAndPatches) {
  run_cases({
      {"a tool call reported pending, running, running, completed gives three events",
       {tool("c1", "pending"), tool("c1", "running"), tool("c1", "running"), tool("c1", "completed"),
        tool("c2", "running", nullptr)},
       {R"({"callId":"c1","detail":{"filePath":"src/App.jsx"},"name":"Creating App.jsx","state":"pending","type":"tool"})",
        R"({"callId":"c1","detail":{"filePath":"src/App.jsx"},"name":"Creating App.jsx","state":"running","type":"tool"})",
        R"({"callId":"c1","detail":{"filePath":"src/App.jsx"},"name":"Creating App.jsx","state":"completed","type":"tool"})",
        R"({"callId":"c2","detail":null,"name":"Creating a file","state":"running","type":"tool"})"}},
      {"an unknown tool shows its title; missing members count as empty",
       {part({{"type", "tool"}, {"callID", "c3"}, {"tool", "websearch"},
              {"state", {{"status", "running"}, {"title", "Searching docs"}, {"input", {{"q", "vite"}}}}}}),
        part({{"type", "tool"}})},
       {R"({"callId":"c3","detail":{"q":"vite"},"name":"Searching docs","state":"running","type":"tool"})",
        R"({"callId":"","detail":null,"name":"Working","state":"","type":"tool"})"}},
      {"patch files keep their texts in order; without an array they are empty",
       {part({{"type", "patch"}, {"files", Json::array({"src/App.jsx", 3, "index.html"})}}),
        part({{"type", "patch"}}), part({{"type", "patch"}, {"files", "a.txt"}})},
       {R"({"files":["src/App.jsx","index.html"],"type":"patch"})", R"({"files":[],"type":"patch"})",
        R"({"files":[],"type":"patch"})"}},
      {"other part kinds send nothing", {part({{"type", "step-start"}}), part({{"type", "file"}})}, {}},
  });
}

// Idle ends the loop only after part activity, where even an update without a part counts, and a
// busy status never ends it. session.error ends the loop with Failed whether or not its message is
// a text.
TEST(AgentTranslation, IdleNeedsPartActivityAndErrorsEndTheRun) {
  run_cases({
      {"idle before any part activity is ignored",
       {assistant("msg_a"), IDLE, STATUS_IDLE, line("session.status", own({{"status", {{"type", "busy"}}}}))}, {}},
      {"session.idle after a part update ends the loop",
       {part({{"type", "step-start"}}), IDLE}, {}, AgentStep::Idle},
      {"session.status idle after a part update without a part ends the loop",
       {line("message.part.updated", own(Json::object())), STATUS_IDLE}, {}, AgentStep::Idle},
      {"a busy status never ends the loop",
       {part({{"type", "step-start"}}), line("session.status", own({{"status", {{"type", "busy"}}}}))}, {}},
      {"session.error with a message",
       {line("session.error", own({{"error", {{"name", "APIError"}, {"data", {{"message", "Model refused"}}}}}}))},
       {R"({"message":"Model refused","type":"error"})"}, AgentStep::Failed},
      {"session.error without one",
       {line("session.error", own({{"error", {{"data", {{"message", 42}}}}}}))},
       {R"({"message":"the agent hit an error","type":"error"})"}, AgentStep::Failed},
      {"unknown kinds are ignored",
       {line("session.updated", own({{"info", Json::object()}})), line("server.heartbeat", Json::object())}, {}},
  });
}

// The events of a run, with the pieces of consecutive text or reasoning deltas joined
// and a tool event reduced to its phrase and state, as the UI shows them.
std::vector<std::string> as_shown(const std::vector<Json>& events) {
  std::vector<std::string> shown;
  std::string last_kind;
  for (const Json& e : events) {
    std::string kind = e.value("type", "");
    // Consecutive deltas of one kind are merged into the last shown entry; a text after reasoning
    // starts a new entry.
    if ((kind == "text" || kind == "reasoning") && kind == last_kind) {
      // This branch needs the previous event to be of the same kind, so shown is not empty here;
      // the entry is reparsed to append to its delta.
      Json joined = *parse_json(shown.back());
      joined["delta"] = joined["delta"].get<std::string>() + e.value("delta", "");
      shown.back() = json_compact(joined);
    } else if (kind == "tool") {
      // callId and detail are dropped, so the recordings compare only what the UI displays.
      shown.push_back(json_compact({{"type", kind}, {"name", e["name"]}, {"state", e["state"]}}));
    } else {
      shown.push_back(json_compact(e));
    }
    last_kind = kind;
  }
  return shown;
}

// Event streams recorded from the installed engine (tests/fixtures/engine-events/) while
// it served a model that streams its reasoning ("reasoning_content") before its reply:
// the first turn in a new project (the page written, then the reply) and the next turn
// in the same session; and a turn aborted while the model hung. The engine names the
// field of every piece "text", reasoning included; the reasoning must reach the UI only
// as reasoning, and once.
TEST(AgentTranslation, RecordedEngineStreams) {
  // The first two recordings are turns of this one session; the third replays the new-project
  // stream as another session and must give nothing.
  const std::string session = "ses_d81577dceffec9JMZpZ6MLl1aO";
  const std::string reasoning = R"({"delta":"The user wants a club page. A heading first, then the dates.","type":"reasoning"})";
  const std::string reply = R"({"delta":"The page is ready: a heading and a calendar.","type":"text"})";
  // One recorded stream, the run it is replayed as, the events expected as shown, and the last
  // step.
  struct Recording {
    std::string file;
    std::string session;
    std::string request;
    // Whether the prompt was posted with the scaffold instruction in front, which the translator
    // needs to recognise the user's own prompt.
    bool scaffolded;
    std::vector<std::string> shown;
    AgentStep end;
  };
  const std::vector<Recording> recordings = {
      {"reasoning-new-project.txt", session, "Make a page for our garden club", true,
       // The step is announced before its input has streamed in.
       {R"({"name":"Creating a file","state":"pending","type":"tool"})",
        R"({"name":"Creating index.html","state":"running","type":"tool"})",
        R"({"name":"Creating index.html","state":"completed","type":"tool"})", reasoning, reply},
       AgentStep::Idle},
      {"reasoning-next-turn.txt", session, "Add the summer dates", false, {reasoning, reply}, AgentStep::Idle},
      {"reasoning-new-project.txt", "ses_another", "Make a page for our garden club", true, {}, AgentStep::Continue},
      // A model that hangs after its first piece, and the session aborted: the engine
      // reports the abort as a session error before the session goes idle.
      {"aborted-turn.txt", "ses_d7feb8a9cffeJcr2SwlTzNGc0p", "hi", false,
       {R"({"delta":"Hello ","type":"text"})", R"({"message":"Aborted","type":"error"})"}, AgentStep::Failed},
  };
  for (const Recording& r : recordings) {
    SCOPED_TRACE(r.file + " for " + r.session);
    std::ifstream in(std::string(LOOMWISE_SOURCE_DIR) + "/tests/fixtures/engine-events/" + r.file);
    ASSERT_TRUE(in.good());
    // The posted prompt is rebuilt as the run would have posted it.
    AgentTranslator translator(r.session, r.request, r.scaffolded ? std::string(SCAFFOLD_PROMPT) + r.request : r.request);
    std::vector<Json> events;
    AgentStep step = AgentStep::Continue;
    size_t lines = 0;
    // Reading stops at the first Idle or Failed, as a run does; the number of lines read is shown
    // when the step differs.
    for (std::string l; step == AgentStep::Continue && std::getline(in, l); ++lines)
      step = translator.translate_line(l, events);
    EXPECT_EQ(step, r.end) << "after line " << lines;
    // The reasoning and the reply each appear once, merged from their pieces, so a reasoning piece
    // labelled text never also comes out as text.
    EXPECT_EQ(as_shown(events), r.shown);
  }
}

// A run that stopped a session reads on only until the engine lets go of it: the first
// idle report of the session, with or without part activity, and none of another
// session's.
TEST(AgentTranslation, TheIdleAfterAnAbortIsFound) {
  struct Recording {
    std::string file;
    std::string session;
    std::optional<std::string> first_idle;  // the kind of the event just before it
  };
  const std::vector<Recording> recordings = {
      {"aborted-turn.txt", "ses_d7feb8a9cffeJcr2SwlTzNGc0p", "session.error"},
      {"reasoning-next-turn.txt", "ses_d81577dceffec9JMZpZ6MLl1aO", "session.status"},
      {"reasoning-new-project.txt", "ses_another", std::nullopt},
  };
  for (const Recording& r : recordings) {
    SCOPED_TRACE(r.file + " for " + r.session);
    std::ifstream in(std::string(LOOMWISE_SOURCE_DIR) + "/tests/fixtures/engine-events/" + r.file);
    ASSERT_TRUE(in.good());
    // The translator is const because reports_idle only reads; the empty request and prompt play
    // no part in finding idle.
    const AgentTranslator translator(r.session, "", "");
    std::optional<std::string> before;
    std::optional<std::string> found;
    // found records the kind of the session's last event before its first idle report, or the
    // empty text when none came before it.
    for (std::string l; !found && std::getline(in, l);) {
      if (translator.reports_idle(l)) {
        found = before.value_or("");
        break;
      }
      // before tracks only the session's own events under "properties"; substr(5) drops the
      // "data:" prefix, and shorter lines are parsed as empty.
      if (std::optional<Json> e = parse_json(l.size() > 5 ? l.substr(5) : ""); e && e->contains("properties") &&
                                                                                 (*e)["properties"].value("sessionID", "") == r.session)
        before = e->value("type", "");
    }
    // In the aborted turn the idle follows the session error, in the next turn it comes as a
    // session.status, and the other session's id finds none.
    EXPECT_EQ(found, r.first_idle);
  }
}

}  // namespace
}  // namespace loomwise
