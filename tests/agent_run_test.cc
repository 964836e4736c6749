// The agent run against a scripted stand-in of the engine (tests/fakes/scripted_engine.py)
// that answers the session call, records the prompt post and plays an event stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/curl.h"
#include "base/files.h"
#include "base/process.h"
#include "base/url_encode.h"
#include "making/agent_run.h"
#include "making/engine_prompt.h"
#include "projects/dev_servers.h"
#include "projects/names.h"
#include "projects/repository.h"
#include "support/chat_stream.h"
#include "support/python_fake.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PythonFake;
using testing::write_text;

// A run's whole stream, read with a deadline so that a run that never ends fails the
// test instead of hanging it.
struct RunResult {
  // Every frame the job wrote, parsed in order; a frame that fails its checks is reported as a
  // test failure and left out of this list.
  std::vector<Json> events;
  bool ended = false;  // the job closed its pipe before the deadline
};

// Splits a server-sent-event stream at each blank line ("\n\n"). Every frame must be one "data: "
// line whose rest parses as JSON, and whatever follows the last separator is reported as a partial
// frame.
std::vector<Json> parse_events(std::string_view stream) {
  std::vector<Json> events;
  size_t pos = 0;
  // pos steps past each two-byte separator: for "data: {}\n\ndata: {}\n\n" the frames span 0..8
  // and 10..18 and pos ends at 20, the stream's size, so the check below passes.
  for (size_t end; (end = stream.find("\n\n", pos)) != std::string_view::npos; pos = end + 2) {
    std::string_view frame = stream.substr(pos, end - pos);
    EXPECT_TRUE(frame.starts_with("data: ")) << frame;
    // 6 is the length of "data: ".
    std::optional<Json> event = parse_json(frame.substr(6));
    EXPECT_TRUE(event.has_value()) << frame;
    if (event) events.push_back(*event);
  }
  // A stream cut off mid-frame, for instance by the deadline, fails here.
  EXPECT_EQ(pos, stream.size()) << "a partial frame at the end: " << stream.substr(pos);
  return events;
}

// Runs run_chat_job on a thread of its own, writing into a pipe whose read end this thread drains
// until the job closes its end or the limit passes. O_CLOEXEC keeps both ends out of any program
// started with exec.
RunResult run_chat(ChatRequest request, const std::string& engine_base,
                   std::chrono::seconds limit = 30s) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  // The write end is moved into the job, so the pipe closes when the job drops it; that end of
  // file is what read_pipe reports as ended.
  std::thread job(run_chat_job, std::move(request), UniqueFd(ends[1]), engine_base);
  std::string stream;
  RunResult result;
  result.ended = testing::read_pipe(read_end.get(), std::chrono::steady_clock::now() + limit,
                                     [&](std::string_view piece) {
                                       // The pieces are gathered whole and parsed afterwards, so a
                                       // frame split across reads is joined again; returning true
                                       // keeps the reading going.
                                       stream.append(piece);
                                       return true;
                                     });
  // The read end is closed before join: a job still writing after the deadline then gets a failed
  // write instead of blocking on a full pipe, so join can return.
  read_end.reset();
  job.join();
  result.events = parse_events(stream);
  return result;
}

// Compact JSON text of each event, so that whole streams compare as string vectors; the expected
// strings are written with their keys in alphabetical order.
std::vector<std::string> compact(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(json_compact(e));
  return out;
}

// One engine event line: "data: " followed by a compact object holding the event's type and its
// properties.
std::string line(std::string_view type, Json properties) {
  return "data: " + json_compact(Json{{"type", std::string(type)}, {"properties", std::move(properties)}});
}

// Part activity of the session and then its idle event: a turn the engine finished.
std::vector<std::string> worked_then_idle(std::string_view session = "ses_fake") {
  // A step-start part update followed by session.idle; the default "ses_fake" is the id the engine
  // answers the session call with in the first test.
  return {line("message.part.updated", {{"sessionID", session}, {"part", {{"type", "step-start"}}}}),
          line("session.idle", {{"sessionID", session}})};
}

// A port that free_port hands out and nothing here listens on, so connecting to it is refused
// (curl's error 7 below).
int closed_port() { return testing::free_port(); }

// Projects live under the shared data directory, one folder per slug, which is where the runs are
// expected to create them.
fs::path project_dir(std::string_view slug) { return testing::shared_data_dir() / "projects" / std::string(slug); }

// One commit subject per line; empty when git fails, as it does in a directory with no repository.
std::string commit_subjects(const fs::path& dir) {
  Result<Output> log = run_git(dir, {"log", "--format=%s"});
  return log.ok() ? log.value().out : "";
}

// One engine process serves the whole suite: each test sets its script first, which also starts a
// fresh request record, and then reads what the run asked of the engine.
class AgentRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Called first, so that the shared data directory is settled before the engine or any run uses
    // it.
    testing::shared_data_dir();
    ::setenv("LOOMWISE_GIT_EMAIL", "maker@loomwise.test", 1);
    engine_ = new PythonFake("scripted_engine.py");
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  // The next event stream the engine plays, and a fresh request record.
  static void script(Json script) {
    // ASSERT_TRUE in a helper returns only from the helper: the test is marked failed but goes on.
    std::optional<Json> ok = curl_json({"-X", "POST", engine_->base() + "/_script", "-d", json_compact(script)});
    ASSERT_TRUE(ok.has_value());
  }
  // An engine that cannot be reached, or an answer that does not parse, reads as no requests at
  // all.
  static Json requests() { return curl_json({engine_->base() + "/_requests"}).value_or(Json::array()); }
  // Matches by path prefix: "/session/" covers the message post, the abort and a session lookup,
  // while "/session?" matches only the create call.
  static std::vector<Json> requests_to(std::string_view prefix) {
    std::vector<Json> found;
    for (const Json& r : requests())
      if (r["path"].get<std::string>().starts_with(prefix)) found.push_back(r);
    return found;
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so a single engine lives across
  // every test of the suite.
  static PythonFake* engine_;
};
PythonFake* AgentRun::engine_ = nullptr;

// The request holds runs of spaces, a tab and a no-break space; the expected slug keeps only four
// of its words, while the posted prompt is the scaffold prompt followed by the text unchanged.
TEST_F(AgentRun, ANewProjectGetsASessionTheScaffoldPromptTheReplyAndASnapshot) {
  const std::string text = "  make   a landing\tpage for my\u00a0bakery please now";
  const std::string posted = std::string(SCAFFOLD_PROMPT) + text;
  const fs::path dir = project_dir("make-a-landing-page");
  // "hold" keeps the engine's event stream open after its lines, so the run has to end on the idle
  // status rather than at the end of the stream.
  script({{"hold", true},
          {"lines",
           {line("message.updated", {{"sessionID", "ses_fake"}, {"info", {{"role", "user"}, {"id", "msg_u"}}}}),
            // The engine echoes the user's prompt, exactly as posted, before any reply.
            line("message.part.updated",
                 {{"sessionID", "ses_fake"}, {"part", {{"type", "text"}, {"id", "prt_u"}, {"messageID", "msg_u"}, {"text", posted}}}}),
            line("session.status", {{"sessionID", "ses_fake"}, {"status", {{"type", "busy"}}}}),
            line("message.updated", {{"sessionID", "ses_fake"}, {"info", {{"role", "assistant"}, {"id", "msg_a"}}}}),
            line("message.part.delta", {{"sessionID", "ses_fake"}, {"messageID", "msg_a"}, {"partID", "p1"}, {"field", "text"}, {"delta", "Hello"}}),
            "",
            ": a comment line\r",
            line("message.part.delta", {{"sessionID", "ses_fake"}, {"messageID", "msg_a"}, {"partID", "p1"}, {"field", "text"}, {"delta", " there"}}) + "\r",
            line("message.part.updated",
                 {{"sessionID", "ses_fake"}, {"part", {{"type", "text"}, {"id", "p1"}, {"messageID", "msg_a"}, {"text", "Hello there"}}}}),
            line("session.status", {{"sessionID", "ses_fake"}, {"status", {{"type", "idle"}}}}),
            // Never read: the run ended at the idle status although the stream stays open.
            line("message.part.delta", {{"sessionID", "ses_fake"}, {"messageID", "msg_a"}, {"partID", "p1"}, {"field", "text"}, {"delta", "late"}})}}});

  // Neither "package.json" nor "index.html": the directory counts as empty.
  write_text(dir / "notes.txt", "ideas");
  // Neither a session nor a project is given: the run creates the session and names the project
  // itself.
  RunResult run = run_chat({text, std::nullopt, std::nullopt}, engine_->base());
  ASSERT_TRUE(run.ended);
  // Only the session id, the two deltas and the idle event come through: the echoed prompt, the
  // status lines, the blank line, the comment line and the final part update give no events, and
  // the "\r" after one line does not lose its delta.
  EXPECT_EQ(compact(run.events),
            (std::vector<std::string>{R"({"id":"ses_fake","type":"session"})", R"({"delta":"Hello","type":"text"})",
                                      R"({"delta":" there","type":"text"})",
                                      R"({"preview":"/preview/make-a-landing-page/","project":"make-a-landing-page","type":"idle"})"}));

  // The session is created with an empty JSON body, bound to the project by a percent-encoded
  // directory query.
  std::vector<Json> sessions = requests_to("/session?");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["method"], "POST");
  EXPECT_EQ(sessions[0]["path"], "/session?directory=" + url_encode(dir.string()));
  EXPECT_EQ(sessions[0]["body"], "{}");
  EXPECT_EQ(sessions[0]["headers"]["content-type"], "application/json");

  std::vector<Json> streams = requests_to("/event");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["path"], "/event?directory=" + url_encode(dir.string()));

  // Only the prompt post matches, so the run neither looked the session up nor aborted it.
  std::vector<Json> prompts = requests_to("/session/");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["path"], "/session/ses_fake/message");
  EXPECT_EQ(prompts[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(prompts[0]["body"], EnginePrompt{posted}.body());

  // A directory without package.json gets no .gitignore, and the snapshot is exactly one commit.
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / ".gitignore"));
  Result<Output> commits = run_git(dir, {"rev-list", "--count", "HEAD"});
  ASSERT_TRUE(commits.ok());
  EXPECT_EQ(commits.value().out, "1\n");
}

// A given session is asked of the engine, and the run works in the session's own
// project: its event stream, its prompt, its snapshot and its "idle", whatever project
// the request names (or none).
TEST_F(AgentRun, AGivenSessionWorksInItsOwnProject) {
  // The request names a project that slugs to another folder, then names none; both times the
  // session's own directory wins. basket.html changes on each pass, so each run has something to
  // commit.
  const fs::path dir = project_dir("corner-shop");
  write_text(dir / "index.html", "<h1>Shop</h1>");
  for (const std::optional<std::string>& named : {std::optional<std::string>("Somewhere Else"), std::optional<std::string>()}) {
    SCOPED_TRACE(named.value_or("no project named"));
    // Dots, hyphen, underscore and tilde come through url_encode unchanged, as the expected paths
    // show.
    const std::string session = "ses.given-1_~";
    write_text(dir / "basket.html", named.value_or("none"));  // the engine's work
    // "sessions" maps the id to the directory the engine reports for it.
    script({{"sessions", {{session, dir.string()}}}, {"lines", worked_then_idle(session)}});
    RunResult run = run_chat({"add a basket", session, named}, engine_->base());
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(compact(run.events),
              (std::vector<std::string>{R"({"id":"ses.given-1_~","type":"session"})",
                                        R"({"preview":"/preview/corner-shop/","project":"corner-shop","type":"idle"})"}));
    // A given session is looked up, never created.
    EXPECT_TRUE(requests_to("/session?").empty());
    std::vector<std::string> asked;
    for (const Json& r : requests()) asked.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    // Sorted, so the check holds whatever order the three requests arrived in.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"GET /event?directory=" + url_encode(dir.string()),
                                               "GET /session/ses.given-1_~", "POST /session/ses.given-1_~/message"}));
    std::vector<Json> prompts = requests_to("/session/ses.given-1_~/message");
    ASSERT_EQ(prompts.size(), 1u);
    // The directory already holds index.html, so no scaffold prompt is put before the text.
    EXPECT_EQ(prompts[0]["body"], EnginePrompt{"add a basket"}.body()) << "not empty: no scaffold prompt";
    EXPECT_FALSE(fs::exists(project_dir("somewhere-else")));
    EXPECT_FALSE(fs::exists(project_dir("add-a-basket")));
  }
  // Two runs, two commits, each with the request text as its subject.
  EXPECT_EQ(commit_subjects(dir), "add a basket\nadd a basket\n");
}

// A session the engine does not know, or one that works outside the projects, ends the
// run at once: no event stream, no prompt, no project touched.
TEST_F(AgentRun, AGivenSessionWithoutAProjectEndsTheRunAtOnce) {
  // Three ways a session lacks a project: the engine does not know it, its directory lies outside
  // the projects, or it is the projects folder itself, whose trailing slash the message drops.
  const fs::path projects = testing::shared_data_dir() / "projects";
  struct Case {
    const char* what;
    Json sessions;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown to the engine", Json::object(), "Session not found: ses_lost"},
      {"working outside the projects", {{"ses_lost", "/tmp"}}, "it works outside the projects (/tmp)"},
      {"working in the projects folder itself", {{"ses_lost", projects.string() + "/"}},
       "it works outside the projects (" + projects.string() + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script({{"sessions", c.sessions}, {"lines", worked_then_idle("ses_lost")}});
    // The request names the project "lost", which must not be created.
    RunResult run = run_chat({"go on", "ses_lost", "lost"}, engine_->base());
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(compact(run.events),
              std::vector<std::string>{json_compact({{"type", "error"}, {"message", "could not continue the session: " + c.message}})});
    // The session lookup is the only request the engine sees.
    EXPECT_EQ(requests().size(), 1u) << requests().dump();
    EXPECT_FALSE(fs::exists(project_dir("lost")));
  }
}

// "/" and " " in the id become %2F and %20; the lookup and the message post both match the encoded
// prefix, hence two.
TEST_F(AgentRun, ASessionIdIsPercentEncodedInTheEngineAddresses) {
  script({{"sessions", {{"ses/1 a", project_dir("encoded").string()}}}, {"lines", worked_then_idle("ses/1 a")}});
  RunResult run = run_chat({"x", "ses/1 a", std::nullopt}, engine_->base());
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.events.back()["type"], "idle");
  EXPECT_EQ(requests_to("/session/ses%2F1%20a").size(), 2u);
  std::vector<Json> prompts = requests_to("/session/ses%2F1%20a/message");
  ASSERT_EQ(prompts.size(), 1u);
}

// With a message in the error's data that message is reported, otherwise a fixed text. The
// session.idle after the error gives no idle event, and neither a .gitignore nor a repository is
// made.
TEST_F(AgentRun, ASessionErrorEndsTheRunWithoutTheEndSteps) {
  for (bool with_message : {true, false}) {
    Json error = with_message ? Json{{"name", "APIError"}, {"data", {{"message", "quota exceeded"}}}} : Json{{"name", "x"}};
    script({{"hold", true},
            {"lines",
             {line("message.part.updated", {{"sessionID", "ses_fake"}, {"part", {{"type", "step-start"}}}}),
              line("session.error", {{"sessionID", "ses_fake"}, {"error", error}}),
              line("session.idle", {{"sessionID", "ses_fake"}})}}});
    const std::string project = with_message ? "failing one" : "failing two";
    // package.json would earn the project a .gitignore if the end steps ran.
    write_text(project_dir(project_slug(project)) / "package.json", "{}");
    RunResult run = run_chat({"make it", std::nullopt, project}, engine_->base());
    ASSERT_TRUE(run.ended);
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(run.events[0]["type"], "session");
    EXPECT_EQ(json_compact(run.events[1]),
              json_compact({{"type", "error"}, {"message", with_message ? "quota exceeded" : "the agent hit an error"}}));
    const fs::path dir = project_dir(project_slug(project));
    EXPECT_FALSE(fs::exists(dir / ".gitignore"));
    EXPECT_FALSE(fs::exists(dir / ".git"));
  }
}

// The run cannot follow the session past a line that is not UTF-8: it stops the
// session on the engine, keeps what was written and says so.
TEST_F(AgentRun, ALineThatIsNotUtf8StopsTheSessionAndKeepsItsWork) {
  // The third line is raw bytes that are not UTF-8; the delta after it must never arrive.
  script({{"hold", true},
          {"lines",
           {line("message.updated", {{"sessionID", "ses_fake"}, {"info", {{"role", "assistant"}, {"id", "msg_a"}}}}),
            line("message.part.delta", {{"sessionID", "ses_fake"}, {"partID", "p"}, {"field", "text"}, {"delta", "one"}}),
            Json{{"hex", "646174613a207b22c328227d"}},  // data: {"\xC3(\"}
            line("message.part.delta", {{"sessionID", "ses_fake"}, {"partID", "p"}, {"field", "text"}, {"delta", "two"}})}}});
  write_text(project_dir("bad-bytes") / "index.html", "<p>written</p>");
  RunResult run = run_chat({"bad bytes", std::nullopt, std::nullopt}, engine_->base());
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(compact(run.events),
            (std::vector<std::string>{R"({"id":"ses_fake","type":"session"})", R"({"delta":"one","type":"text"})",
                                      R"({"message":"the engine's events could not be read","type":"error"})"}));
  // The run stops the session on the engine with exactly one abort post.
  EXPECT_EQ(requests_to("/session/ses_fake/abort").size(), 1u);
  // The work already on disk is still kept in a snapshot, with the request text as its subject.
  EXPECT_EQ(commit_subjects(project_dir("bad-bytes")), "bad bytes\n");
}

// 100000 bytes followed by a two-byte character, so the line exceeds any small read buffer; the
// delta must come back byte for byte.
TEST_F(AgentRun, LongLinesAreReadWhole) {
  std::string long_delta(100000, 'x');
  long_delta += "\xC3\xA9";  // a character across a buffer boundary is still one character
  script({{"lines",
           {line("message.updated", {{"sessionID", "ses_fake"}, {"info", {{"role", "assistant"}, {"id", "m"}}}}),
            line("message.part.delta", {{"sessionID", "ses_fake"}, {"partID", "p"}, {"field", "text"}, {"delta", long_delta}}),
            line("session.idle", {{"sessionID", "ses_fake"}})}}});
  RunResult run = run_chat({"long", std::nullopt, std::nullopt}, engine_->base());
  ASSERT_TRUE(run.ended);
  // The session event, the one delta and idle.
  ASSERT_EQ(run.events.size(), 3u);
  EXPECT_EQ(run.events[1]["delta"], long_delta);
  EXPECT_EQ(run.events[2]["type"], "idle");
}

// curl's exit code 7 means it could not connect.
TEST_F(AgentRun, AnEngineThatIsNotListening) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
  // Without a session id the run has to create one, and fails with a fixed message.
  RunResult no_session = run_chat({"offline", std::nullopt, std::nullopt}, nowhere);
  ASSERT_TRUE(no_session.ended);
  EXPECT_EQ(compact(no_session.events),
            std::vector<std::string>{R"({"message":"could not start a session","type":"error"})"});

  // A given session cannot be looked up: the run says so, and touches no project.
  RunResult given = run_chat({"offline", "ses_old", std::nullopt}, nowhere);
  ASSERT_TRUE(given.ended);
  ASSERT_EQ(given.events.size(), 1u) << ::testing::PrintToString(compact(given.events));
  EXPECT_EQ(given.events[0]["type"], "error");
  const std::string message = given.events[0].value("message", "");
  // The lookup's error carries curl's own text after its code, so only the start is checked.
  EXPECT_TRUE(message.starts_with("could not continue the session: curl: (7) ")) << message;
  EXPECT_FALSE(fs::exists(project_dir("offline") / ".git"));
}

// The prompt post gets a 404 whose data.message is quoted in the error after "the engine answered
// 404: ".
TEST_F(AgentRun, AFailedPromptPostEndsTheRunAtOnce) {
  // The engine refuses the prompt and keeps its event stream open: the run does not wait
  // for the stream, and does none of its end steps.
  script({{"hold", true},
          {"sessions", {{"ses_gone", project_dir("refused").string()}}},
          {"message_status", 404},
          {"message", R"({"name":"NotFoundError","data":{"message":"Session not found: ses_gone"}})"},
          {"lines", {line("session.status", {{"sessionID", "ses_gone"}, {"status", {{"type", "busy"}}}})}}});
  auto start = std::chrono::steady_clock::now();
  RunResult run = run_chat({"refused", "ses_gone", std::nullopt}, engine_->base());
  ASSERT_TRUE(run.ended);
  // A run that waited for the held stream would hit run_chat's 30-second limit and fail the ended
  // check above; this bound is tighter still.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The session event still comes first: the lookup succeeded before the prompt post failed.
  EXPECT_EQ(compact(run.events),
            (std::vector<std::string>{
                R"({"id":"ses_gone","type":"session"})",
                R"({"message":"could not send the request to the engine: the engine answered 404: Session not found: ses_gone","type":"error"})"}));
  EXPECT_FALSE(fs::exists(project_dir("refused") / ".git"));
}

// The text grows to at least 1 MiB (1 << 20 = 1048576 bytes) of quotes, tabs and newlines that
// JSON must escape; the project named is new, so the scaffold prompt goes in front.
TEST_F(AgentRun, ARequestOfAMegabyteReachesTheEngineWhole) {
  std::string text;
  while (text.size() < (1 << 20)) text += "A line of a long request, with \"quotes\" and a tab\t.\n";
  script({{"lines", worked_then_idle()}});
  RunResult run = run_chat({text, std::nullopt, "long request"}, engine_->base());
  ASSERT_TRUE(run.ended);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back()["type"], "idle");
  std::vector<Json> prompts = requests_to("/session/");
  ASSERT_EQ(prompts.size(), 1u);
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print two bodies of a megabyte
  // each.
  EXPECT_TRUE(prompts[0]["body"] == EnginePrompt{std::string(SCAFFOLD_PROMPT) + text}.body());
}

// A numeric id, no id, an array and text that is not JSON all count as no session: the same error,
// and no event stream is ever opened.
TEST_F(AgentRun, NoSessionIdInTheAnswerIsNoSession) {
  for (const char* answer : {R"({"id":7})", R"({"slug":"x"})", "[]", "not json"}) {
    script({{"session", answer}, {"lines", Json::array()}});
    RunResult run = run_chat({"no id", std::nullopt, std::nullopt}, engine_->base());
    EXPECT_EQ(compact(run.events),
              std::vector<std::string>{R"({"message":"could not start a session","type":"error"})"})
        << answer;
    EXPECT_TRUE(requests_to("/event").empty()) << answer;
  }
}

// The read end is closed before the job starts, so each of its writes fails, yet it still posts
// the prompt and takes the snapshot. join has no deadline, so a job that waited for a reader would
// hang the test here.
TEST_F(AgentRun, TheRunCompletesWhenTheClientClosesTheStream) {
  script({{"lines",
           {line("message.updated", {{"sessionID", "ses_fake"}, {"info", {{"role", "assistant"}, {"id", "m"}}}}),
            line("message.part.delta", {{"sessionID", "ses_fake"}, {"partID", "p"}, {"field", "text"}, {"delta", "hi"}}),
            line("session.idle", {{"sessionID", "ses_fake"}})}}});
  write_text(project_dir("walk-away") / "index.html", "<p>draft</p>");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);  // the client has gone before the first event
  std::thread job(run_chat_job, ChatRequest{"walk away", std::nullopt, std::nullopt}, UniqueFd(ends[1]),
                  engine_->base());
  job.join();
  EXPECT_EQ(requests_to("/session/").size(), 1u);
  EXPECT_EQ(commit_subjects(project_dir("walk-away")), "walk away\n");
}

// The end steps run alone, without an engine; npm is kept offline and without its update check,
// and any dev server started is stopped after the suite.
class AgentRunEndSteps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::shared_data_dir();
    ::setenv("npm_config_offline", "true", 1);
    ::setenv("npm_config_update_notifier", "false", 1);
  }
  static void TearDownTestSuite() { stop_all_dev_servers(); }

  // The events finish_agent_run writes for a project.
  std::vector<Json> finish(const std::string& slug, std::string_view text) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    {
      UniqueFd write_end(ends[1]);
      finish_agent_run(slug, project_dir(slug), text, write_end.get());
    }
    return parse_events(read_all(read_end.get()));
  }
};

// A .gitignore of node_modules/ and dist/ is written only for a project with package.json and no
// .gitignore of its own; an existing one is kept as it is.
TEST_F(AgentRunEndSteps, AGitignoreOnlyForAPackageProjectWithoutOne) {
  write_text(project_dir("pkg") / "package.json", "{}");
  write_text(project_dir("pkg-own") / "package.json", "{}");
  write_text(project_dir("pkg-own") / ".gitignore", "build/\n");
  write_text(project_dir("plain") / "index.html", "<p>hi</p>");
  for (const char* slug : {"pkg", "pkg-own", "plain"}) {
    std::vector<Json> events = finish(slug, "first version");
    ASSERT_EQ(events.size(), 1u) << slug;
    EXPECT_EQ(json_compact(events[0]), json_compact({{"type", "idle"}, {"project", slug}, {"preview", "/preview/" + std::string(slug) + "/"}}));
    EXPECT_EQ(commit_subjects(project_dir(slug)), "first version\n") << slug;
  }
  EXPECT_EQ(read_file(project_dir("pkg") / ".gitignore"), "node_modules/\ndist/\n");
  EXPECT_EQ(read_file(project_dir("pkg-own") / ".gitignore"), "build/\n");
  EXPECT_FALSE(fs::exists(project_dir("plain") / ".gitignore"));
  // The ignored directories stay out of the snapshot.
  write_text(project_dir("pkg") / "node_modules" / "x" / "index.js", "1");
  finish("pkg", "second version");
  Result<Output> files = run_git(project_dir("pkg"), {"ls-files"});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files.value().out, ".gitignore\npackage.json\n");
}

// The project's dev script runs the fixture with node, and node_modules exists beforehand; the
// preview must then be a loopback http address ending in "/" instead of the "/preview/" path.
TEST_F(AgentRunEndSteps, TheDevServerAddressIsThePreviewWhenTheProjectHasOne) {
  const fs::path fixture = fs::path(LOOMWISE_SOURCE_DIR) / "tests" / "fixtures" / "dev-server.js";
  const fs::path dir = project_dir("with-dev");
  write_text(dir / "package.json",
             json_compact({{"name", "with-dev"}, {"scripts", {{"dev", "node " + fixture.string() + " stdout"}}}}));
  fs::create_directories(dir / "node_modules");
  std::vector<Json> events = finish("with-dev", "dev server");
  ASSERT_EQ(events.size(), 1u);
  std::string preview = events[0].value("preview", "");
  EXPECT_TRUE(preview.starts_with("http://127.0.0.1:") && preview.ends_with("/")) << preview;
  EXPECT_NE(preview, "/preview/with-dev/");
}

}  // namespace
}  // namespace loomwise
