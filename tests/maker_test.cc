// The one-page maker through POST "/api/make": the real curl against a scripted fake
// chat-completions server, the real git, pages in the data directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/curl.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "making/core_prompt.h"
#include "making/library.h"
#include "making/maker.h"
#include "making/pdf_text.h"
#include "projects/names.h"
#include "projects/repository.h"
#include "server/control_server.h"
#include "base/base64.h"
#include "making/packs.h"
#include "support/http_client.h"
#include "support/pdf_maker.h"
#include "support/python_fake.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::PythonFake;

constexpr const char* SMALL = "mistral-small-3.2-24b-instruct-2506";
constexpr const char* DONE_TEXT =
    "Done \u2726 It's on the right. Tell me what to change, or hit Publish & share.";
constexpr const char* UPDATED_TEXT =
    "Updated \u2726 Take a look on the right \u2014 anything else to change?";

class Maker : public ::testing::Test {
 protected:
  // The shared data directory is obtained once before the fake server starts. Every test then
  // reads and writes its projects, session and library settings under that one directory, so each
  // test uses its own project slugs to keep clear of the others.
  static void SetUpTestSuite() {
    testing::shared_data_dir();
    // One fake chat-completions server serves the whole suite. Its base() URL prefixes both the
    // control paths ("/_reset", "/_script", "/_core", "/_requests") and the gateway and
    // core-prompt URLs that SetUp exports.
    fake_ = new PythonFake("chat_completions.py");
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // Runs before every test and again inside the failure loop, so each case starts from the same
  // state: no scripted answers or recorded requests, a core prompt host that answers 404, an empty
  // prompt cache, a signed-in session and no library setting.
  void SetUp() override {
    control("/_reset", "{}");
    // With the core prompt URL answering 404, the maker falls back to its built-in core prompt.
    // Tests recognise that prompt by "YOUR USER\r\n". Only tests that post a 200 here see a
    // fetched prompt.
    control("/_core", R"({"status":404,"body":"<html>not found</html>"})");
    // A fetched core prompt is cached across makes, as the second make in
    // FetchedCorePromptEntersTheSystemPrompt shows. Without this clear, a prompt fetched by an
    // earlier test would leak into later system prompts.
    CORE_PROMPT_CACHE.clear();
    ::setenv("LOOMWISE_PROMPT_CORE_URL", (fake_->base() + "/core.txt").c_str(), 1);
    ::setenv("LOOMWISE_GATEWAY_URL", fake_->base().c_str(), 1);
    ::setenv("LOOMWISE_PUBLISH_BASE_URL", "https://pub.test/", 1);
    ::unsetenv("SCALEWAY_API_KEY");
    ::unsetenv("SCALEWAY_SECRET_KEY");
    // The provider keys are unset just above, so this session token is the only credential.
    // Requests are then expected to carry "Bearer tok-session".
    sign_in("tok-session");
    // Drops any library folder chosen by an earlier test. A make without uploads is then only
    // grounded in a library when the test itself writes one.
    fs::remove(data() / "library_path.txt");
  }

  static fs::path data() { return testing::shared_data_dir(); }
  static fs::path project(const std::string& slug) { return data() / "projects" / slug; }

  // With no token the session file is removed, which leaves the maker signed out. With a token it
  // writes the session JSON whose "token" becomes the Bearer value of every model call.
  static void sign_in(std::optional<std::string> token) {
    fs::path file = data() / "auth" / "session.json";
    if (!token) {
      fs::remove(file);
      return;
    }
    testing::write_text(file, json_compact(Json{{"email", "d@x.test"}, {"token", *token}}));
  }

  static void control(const std::string& path, const std::string& body) {
    // ASSERT inside a helper returns only from this helper, not from the calling test. The failure
    // is still recorded, with the control path as its message.
    ASSERT_TRUE(curl_json({"-X", "POST", "-d", body, fake_->base() + path}).has_value()) << path;
  }
  // The answers list is taken by the fake in order, one entry per model call. A test that expects
  // two calls scripts a streamed first answer and a whole second one.
  static void script(const Json& answers) { control("/_script", json_compact(answers)); }
  // Each recorded request has "path", lower-cased "headers" and the raw "body" string, which tests
  // parse again as JSON. If the fetch fails this yields an empty Json, so size checks fail rather
  // than crash.
  static Json requests() { return curl_json({fake_->base() + "/_requests"}).value_or(Json()); }

  // A streamed answer of content deltas followed by "[DONE]".
  static Json streamed(std::vector<std::string> deltas) {
    // The "lines" entry is sent after the deltas. Tests that leave "[DONE]" out, or use "drop",
    // exercise a reply that never said it was complete.
    return Json{{"deltas", deltas}, {"lines", {"data: [DONE]"}}};
  }
  // A non-streamed chat-completions answer with one message.
  static Json whole(const std::string& content) {
    // The message is serialised into a string "body", so the fake answers with one plain JSON
    // document rather than a stream. This matches the edit's second, non-streamed whole-page call.
    return Json{{"body", json_compact(Json{{"choices", {{{"message", {{"content", content}}}}}}})}};
  }

  static HttpResponse post_make(const Json& body) {
    // The route is called through the test helper rather than over a socket. The last test sends
    // the same request over the control server's wire.
    return testing::call_route("POST", "/api/make", json_compact(body));
  }

  // The events of one make request, in order.
  static std::vector<Json> make(const Json& body) {
    // Every test that goes through make() also checks the status, the CORS origin and the
    // event-stream content type, so those checks need not be repeated per test.
    HttpResponse response = post_make(body);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(testing::header_of(response, "Access-Control-Allow-Origin"), "http://127.0.0.1:4272");
    EXPECT_EQ(testing::header_of(response, "Content-Type"), "text/event-stream; charset=utf-8");
    return parse_events(testing::read_stream(response));
  }

  // Each event is "data: " plus one JSON object plus a blank line. For example, "data:
  // {\"t\":\"done\"}\n\n" has its separator at 18, so the JSON is the 12 bytes from 6 and the next
  // event starts at 20.
  static std::vector<Json> parse_events(const std::string& data) {
    std::vector<Json> events;
    for (size_t at = 0; at < data.size();) {
      size_t end = data.find("\n\n", at);
      // A stream that ends without the blank-line separator fails the test and stops parsing. A
      // trailing partial event is never parsed as JSON.
      EXPECT_NE(end, std::string::npos) << data;
      if (end == std::string::npos) break;
      EXPECT_EQ(data.compare(at, 6, "data: "), 0) << data;
      events.push_back(Json::parse(data.substr(at + 6, end - at - 6)));
      at = end + 2;
    }
    return events;
  }

  // Returns the commit subjects, newest first. A folder without a repository, or a git that fails,
  // gives an empty list, which the tests read as "no commit was made".
  static std::vector<std::string> commits(const fs::path& dir) {
    std::vector<std::string> out;
    Result<Output> log = run_git(dir, {"log", "--format=%s"});
    if (!log || log->status != 0) return out;
    std::string_view text = log->out;
    // "--format" ends every subject with a newline, so splitting on '\n' takes each subject and
    // leaves nothing over.
    for (size_t lf; (lf = text.find('\n')) != std::string_view::npos; text.remove_prefix(lf + 1))
      out.emplace_back(text.substr(0, lf));
    return out;
  }

  static PythonFake* fake_;
};
PythonFake* Maker::fake_ = nullptr;

TEST_F(Maker, BuildStreamsSayThenStepsThenDoneAndCommitsThePage) {
  // The deltas split the doctype across two chunks ("<!doc" | "type html"). The delta holding
  // "<!doc" is still said whole. After it come only step events, as the page's parts arrive, and
  // then done.
  script(Json::array({streamed({"Here is ", "your bakery.\n<!doc",
                                "type html><html><head><style>b{}</style></head>",
                                "<body><main><img src='' alt=''>", "<form><input></form>",
                                "</body></html>"})}));
  // The double space and the tab collapse in the slug, which keeps the first four words:
  // "a-bakery-in-utrecht". The commit subject keeps the text exactly as sent.
  const std::string text = "A  bakery\tin Utrecht with opening hours";
  std::vector<Json> events = make({{"text", text}, {"model", "glm-5.2"}});

  std::vector<std::string> kinds;
  for (const Json& e : events)
    kinds.push_back(e["t"].get<std::string>() + (e.contains("v") ? ":" + e["v"].get<std::string>() : ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"say:Here is ", "say:your bakery.\n<!doc", "step:writing",
                                             "step:layout", "step:photos", "step:form",
                                             "step:final", "done"}));
  const std::string slug = "a-bakery-in-utrecht";
  const Json& done = events.back();
  EXPECT_EQ(done, (Json{{"t", "done"}, {"project", slug}, {"dir", project(slug).string()},
                        {"preview", "/preview/" + slug + "/"}, {"text", DONE_TEXT}}));

  // The page is the reply from the doctype on, joined across deltas. The prose before it, "Here is
  // your bakery.\n", is not part of the file.
  EXPECT_EQ(read_file(project(slug) / "index.html"),
            "<!doctype html><html><head><style>b{}</style></head><body><main><img src='' alt=''>"
            "<form><input></form></body></html>");
  EXPECT_EQ(commits(project(slug)), (std::vector<std::string>{text}));

  Json calls = requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer tok-session");
  EXPECT_EQ(calls[0]["headers"]["content-type"], "application/json");
  Json body = Json::parse(calls[0]["body"].get<std::string>());
  EXPECT_EQ(body["model"], "glm-5.2");
  EXPECT_EQ(body["stream"], true);
  // The build call is streamed and capped at 8000 tokens. The user message is the fixed build
  // prefix followed by the raw request text.
  EXPECT_EQ(body["max_tokens"], 8000);
  EXPECT_EQ(body["messages"][1]["content"], "Build this as a single self-contained web page:\n" + text);
  const std::string system = body["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with("You are Loomwise"));
  EXPECT_NE(system.find("YOUR USER\r\n"), std::string::npos);  // the built-in core prompt
  EXPECT_NE(system.find("https://pub.test/_lib/inter.woff2"), std::string::npos);
  EXPECT_EQ(system.find("{LIBS}"), std::string::npos);
}

TEST_F(Maker, FetchedCorePromptEntersTheSystemPrompt) {
  control("/_core", json_compact(Json{{"status", 200},
                                      {"body", "VERSION: 9\nDESIGN SYSTEM fetched, font {LIBS}/f.woff2\n"}}));
  script(Json::array({streamed({"<!doctype html><p>x</p>"}), streamed({"<!doctype html><p>y</p>"})}));
  make({{"text", "core prompt one"}});
  // The host now serves different text, but both system prompts carry the first one, because the
  // first fetch is still cached.
  control("/_core", R"({"status":200,"body":"DESIGN SYSTEM second"})");
  make({{"text", "core prompt two"}});  // cached: no second fetch within ten minutes
  Json calls = requests();
  ASSERT_EQ(calls.size(), 2u);
  for (const Json& call : calls) {
    const std::string system = Json::parse(call["body"].get<std::string>())["messages"][0]["content"];
    // The fetched text sits between blank lines, directly before the section that starts with
    // "ALLOWED".
    EXPECT_NE(system.find("\n\nDESIGN SYSTEM fetched, font https://pub.test/_lib/f.woff2\n\nALLOWED"),
              std::string::npos);
    EXPECT_EQ(system.find("VERSION"), std::string::npos);
  }
}

// The highest resident memory this process has had so far.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A core prompt host that streams without end (here 256 MiB, without a length) is cut
// off after a few MiB: the make goes on with the built-in prompt, and what the host sent
// never piles up in memory.
TEST_F(Maker, CorePromptHostThatStreamsWithoutEndIsCutOff) {
  // 256 << 20 is 268435456 bytes, sent without a length. The assertion below lets the peak grow by
  // at most 64 MiB, a quarter of that.
  control("/_core", json_compact(Json{{"status", 200},
                                      {"body", "VERSION: 9\nDESIGN SYSTEM endless "},
                                      {"stream_bytes", 256 << 20}}));
  script(Json::array({streamed({"<!doctype html><p>x</p>"})}));
  const long peak_before = peak_resident_kib();
  std::vector<Json> events = make({{"text", "endless core prompt"}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["t"], "done");
  // 64 * 1024 KiB is 64 MiB. The body could only stay under that if the maker stopped reading the
  // host, rather than collecting the whole stream.
  EXPECT_LT(peak_resident_kib() - peak_before, 64 * 1024) << "KiB more at the peak";
  Json calls = requests();
  ASSERT_EQ(calls.size(), 1u);
  const std::string system = Json::parse(calls[0]["body"].get<std::string>())["messages"][0]["content"];
  EXPECT_NE(system.find("YOUR USER\r\n"), std::string::npos);
  // No text of the cut-off fetch reaches the system prompt. The make used the built-in prompt
  // instead.
  EXPECT_EQ(system.find("endless"), std::string::npos);
}

// A build whose reply is words without a document says them, and makes no page and no
// commit of them.
TEST_F(Maker, ReplyWithoutDocumentIsSaidWholeAndMakesNoPage) {
  // The make logs a diagnostic line on stderr. It is captured only to keep the output quiet and is
  // not checked here.
  script(Json::array({streamed({"just ", "words"})}));
  ::testing::internal::CaptureStderr();
  std::vector<Json> events = make({{"text", "plain words page"}});
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Json{{"t", "say"}, {"v", "just "}}));
  EXPECT_EQ(events[1], (Json{{"t", "say"}, {"v", "words"}}));
  // Every delta is still said as it came. Only the final event reports that there is no page, and
  // no index.html is written.
  EXPECT_EQ(events[2], (Json{{"t", "error"}, {"v", "the model returned an empty page"}}));
  EXPECT_FALSE(fs::exists(project("plain-words-page") / "index.html"));
}

// One edit scenario: the model's scripted answers, the page expected on disk afterwards, and how
// many model calls the maker should have made.
struct EditCase {
  const char* name;
  Json answers;            // what the fake answers, in order
  const char* page;        // the page written
  size_t calls;            // model calls made
};

TEST_F(Maker, EditOfANamedProject) {
  const std::string original = "<!doctype html>\n<h1>Old title</h1>\n<p>body</p>\n";
  // Prose then one SEARCH/REPLACE block. Splitting at 30 bytes cuts inside the marker, after
  // "<<<<<<< SEARC", since the prose is 17 bytes. The block must therefore be found in the joined
  // reply, not per delta.
  const std::string blocks =
      "Done, new title.\n<<<<<<< SEARCH\n<h1>Old title</h1>\n=======\n<h1>New title</h1>\n>>>>>>> "
      "REPLACE\n";
  // The SEARCH text appears nowhere in the page, so this block cannot apply.
  const std::string missing =
      "<<<<<<< SEARCH\n<h1>Nowhere</h1>\n=======\n<h1>x</h1>\n>>>>>>> REPLACE\n";
  // When the streamed reply neither applies a block nor holds a whole document, one more
  // non-streamed call asks for the full page. The page is then cut out of that reply's prose or
  // code fence. Naming a tag in a sentence does not make a document, while a whole document in the
  // first reply, even with "DOCTYPE" in capitals, is taken at once.
  const EditCase cases[] = {
      {"blocks apply", Json::array({streamed({blocks.substr(0, 30), blocks.substr(30)})}),
       "<!doctype html>\n<h1>New title</h1>\n<p>body</p>\n", 1},
      {"no block applies: one whole-page call",
       Json::array({streamed({missing}),
                    whole("Here.\n<!doctype html><html><body><h1>Whole</h1></body></html>\nAnything else?")}),
       "<!doctype html><html><body><h1>Whole</h1></body></html>", 2},
      {"neither blocks nor a document: one whole-page call",
       Json::array({streamed({"I would rather not."}),
                    whole("```html\n<!doctype html><body><b>W</b></body></html>\n```")}),
       "<!doctype html><body><b>W</b></body></html>", 2},
      {"a whole document instead of blocks",
       Json::array({streamed({"Sure:\n<!DOCTYPE html><html><head></head><body><i>D</i></body></html>\n\n"
                              "The title is new."})}),
       "<!DOCTYPE html><html><head></head><body><i>D</i></body></html>", 1},
      // A sentence that names a tag is no page: the model is asked for the whole page.
      {"a sentence that names <html>",
       Json::array({streamed({"I set the lang attribute on <html> to en, and kept the rest as it was."}),
                    whole("<!doctype html><html lang=en><body>W</body></html>")}),
       "<!doctype html><html lang=en><body>W</body></html>", 2},
      {"a sentence that names <html> and <body>",
       Json::array({streamed({"I set lang on <html> and a class on <body>."}),
                    whole("<!doctype html><body><b>W</b></body></html>")}),
       "<!doctype html><body><b>W</b></body></html>", 2},
      {"a sentence that names <html> and </html>",
       Json::array({streamed({"Added lang to <html> and fixed the closing </html>"}),
                    whole("<html lang=en><body>W</body></html>")}),
       "<html lang=en><body>W</body></html>", 2},
  };
  for (const EditCase& c : cases) {
    // Resetting between cases clears the recorded requests, so the call count and call order
    // checked below belong to this case alone.
    control("/_reset", "{}");
    const std::string name = std::string("Edit ") + c.name;
    const fs::path dir = project(project_slug(name));
    testing::write_text(dir / "index.html", original);
    script(c.answers);
    // The request names "kimi-k2.6", yet the first, streamed edit call is expected to use SMALL.
    // Only the whole-page fallback uses the named model.
    std::vector<Json> events = make({{"text", "a new title"}, {"project", name}, {"model", "kimi-k2.6"}});
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back()["t"], "done") << c.name << events.back().dump();
    EXPECT_EQ(events.back()["text"], UPDATED_TEXT) << c.name;
    EXPECT_EQ(read_file(dir / "index.html"), c.page) << c.name;
    // Whatever path the edit took, exactly one commit is made, with the request text as its
    // subject.
    EXPECT_EQ(commits(dir), (std::vector<std::string>{"a new title"})) << c.name;

    Json calls = requests();
    ASSERT_EQ(calls.size(), c.calls) << c.name;
    Json first = Json::parse(calls[0]["body"].get<std::string>());
    EXPECT_EQ(first["model"], SMALL) << c.name;
    // rfind(prefix, 0) == 0 is a starts-with test. The edit prompt opens with the current page,
    // then the wanted change, then the instruction to reply with short blocks.
    EXPECT_EQ(first["messages"][1]["content"].get<std::string>().rfind(
                  "Here is the current index.html:\n\n" + original + "\n\nThe designer wants this change:\n"
                  "a new title\n\nReply with ONE short",
                  0),
              0u)
        << c.name;
    if (c.calls == 2) {
      Json second = Json::parse(calls[1]["body"].get<std::string>());
      EXPECT_EQ(second["model"], "kimi-k2.6") << c.name;
      // The fallback call is not streamed: its body has no "stream" key. It reuses the first
      // call's system message, asks for the FULL page and carries the same session token.
      EXPECT_FALSE(second.contains("stream")) << c.name;
      EXPECT_EQ(second["messages"][0], first["messages"][0]) << c.name;
      EXPECT_EQ(second["messages"][1]["content"],
                "Here is the current index.html:\n\n" + original +
                    "\n\nApply this change and output the FULL updated index.html:\na new title")
          << c.name;
      EXPECT_EQ(calls[1]["headers"]["authorization"], "Bearer tok-session") << c.name;
    }
  }
}

// However the model answers an edit, a reply without a whole document never becomes the
// page: the page stays as it was and the edit ends in one error.
TEST_F(Maker, ProseNeverReplacesThePage) {
  // Every case scripts two answers, and neither holds a single whole document. The edit must use
  // both calls, end in the empty-page error, and leave the page and history untouched.
  const std::string original = "<!doctype html>\n<h1>Old title</h1>\n";
  const std::string missing = "<<<<<<< SEARCH\n<h1>Nowhere</h1>\n=======\n<h1>x</h1>\n>>>>>>> REPLACE\n";
  const struct {
    const char* name;
    Json answers;
  } cases[] = {
      {"a sentence, then a sentence for the whole page",
       Json::array({streamed({"I set the lang attribute on <html> to en."}),
                    whole("I set the lang attribute on <html> to en, and kept the rest as it was.")})},
      {"blocks that do not apply, then prose", Json::array({streamed({missing}), whole("Sorry, no.")})},
      {"a sentence that names <html> and </html>, twice",
       Json::array({streamed({"Added lang to <html> and fixed the closing </html>"}),
                    whole("Added lang to <html> and fixed the closing </html>")})},
      {"a fenced snippet, twice",
       Json::array({streamed({"```html\n<html lang=\"en\">\n</html>\n```"}),
                    whole("```html\n<html lang=\"en\">\n</html>\n```")})},
      {"a snippet of a body, then tags quoted in a sentence",
       Json::array({streamed({"The new body:\n```html\n<body class=\"dark\">\n<main>x</main>\n</body>\n```"}),
                    whole("I wrapped it all in <html><body> ... </body></html> as you asked.")})},
      {"two documents, then a document inside a sentence",
       Json::array({streamed({"Before:\n```html\n<!doctype html><html><body>old</body></html>\n```\n"
                              "After:\n```html\n<!doctype html><html><body>new</body></html>\n```"}),
                    whole("Sure! Wrap it like <html><body> ... </body>\n</html>")})},
  };
  for (const auto& c : cases) {
    control("/_reset", "{}");
    const std::string name = std::string("Prose ") + c.name;
    const fs::path dir = project(project_slug(name));
    testing::write_text(dir / "index.html", original);
    script(c.answers);
    ::testing::internal::CaptureStderr();
    std::vector<Json> events = make({{"text", "set the language"}, {"project", name}});
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back(), (Json{{"t", "error"}, {"v", "the model returned an empty page"}})) << c.name;
    // Besides ending in the error, no event in the stream may claim the edit was done.
    for (const Json& e : events) EXPECT_NE(e["t"], "done") << c.name;
    EXPECT_EQ(read_file(dir / "index.html"), original) << c.name;
    EXPECT_EQ(requests().size(), 2u) << c.name;
    EXPECT_TRUE(commits(dir).empty()) << c.name;
  }
}

TEST_F(Maker, NamedProjectWithoutAPageIsBuilt) {
  const fs::path dir = project("blank-project");
  // A page of only whitespace counts as no page. The named project is built from scratch with the
  // requested model and the build prompt. Its done text is still the one for an updated project.
  testing::write_text(dir / "index.html", " \n\t");
  script(Json::array({streamed({"<!doctype html><p>new</p>"})}));
  std::vector<Json> events = make({{"text", "fill it"}, {"project", "Blank project"}, {"model", "glm-5.2"}});
  EXPECT_EQ(events.back()["text"], UPDATED_TEXT);
  EXPECT_EQ(read_file(dir / "index.html"), "<!doctype html><p>new</p>");
  Json body = Json::parse(requests()[0]["body"].get<std::string>());
  EXPECT_EQ(body["model"], "glm-5.2");
  EXPECT_EQ(body["messages"][1]["content"], "Build this as a single self-contained web page:\nfill it");
}

TEST_F(Maker, PageIsReadOnlyFromInsideTheProject) {
  // A private file lives outside every project, and a neighbour project holds the same secret.
  // Neither may reach a model call when a project's index.html links to them.
  testing::TempDir outside("lw-outside");
  testing::write_text(outside / "id_ed25519", "PRIVATE KEY");
  testing::write_text(outside / "index.html", "<!doctype html><p>PRIVATE KEY</p>");
  testing::write_text(project("neighbour") / "index.html", "<!doctype html><p>PRIVATE KEY</p>");
  struct Case {
    std::string slug;
    fs::path page_link;  // where the project's "index.html" leads
    bool page_is_read;
  } cases[] = {
      {"key-page", outside / "id_ed25519", false},
      {"neighbour-page", "../neighbour/index.html", false},
      {"inner-page", "pages/home.html", true},
  };
  // Each case links index.html somewhere different. Only a target inside the project is read as
  // the current page. After the make, index.html is a regular file, so the write replaced the link
  // instead of writing through it.
  for (const Case& c : cases) {
    control("/_reset", "{}");
    const fs::path dir = project(c.slug);
    testing::write_text(dir / "pages" / "home.html", "<!doctype html><p>home</p>");
    fs::create_symlink(c.page_link, dir / "index.html");
    script(Json::array({streamed({"<!doctype html><html><body><p>new</p></body></html>"})}));
    std::vector<Json> events = make({{"text", "make it blue"}, {"project", c.slug}, {"model", "glm-5.2"}});
    ASSERT_FALSE(events.empty()) << c.slug;
    EXPECT_EQ(events.back()["t"], "done") << c.slug << ": " << events.back();
    Json calls = requests();
    ASSERT_FALSE(calls.empty()) << c.slug;
    const std::string body = calls[0]["body"].get<std::string>();
    EXPECT_EQ(body.find("PRIVATE KEY"), std::string::npos) << c.slug;
    EXPECT_EQ(body.find("<p>home</p>") != std::string::npos, c.page_is_read) << c.slug;
    EXPECT_FALSE(fs::is_symlink(dir / "index.html")) << c.slug;
  }
  // The private file the first link pointed at is unchanged, confirming the new page did not
  // follow the link.
  EXPECT_EQ(read_file(outside / "id_ed25519"), "PRIVATE KEY");

  // A project folder that is itself a link is not used at all.
  control("/_reset", "{}");
  // The whole project folder is a link to the outside folder. The make must refuse it before any
  // model call and leave the outside index.html as it was.
  fs::create_directory_symlink(outside.path(), project("linked-folder"));
  std::vector<Json> events = make({{"text", "make it blue"}, {"project", "linked-folder"}, {"model", "glm-5.2"}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["t"], "error");
  EXPECT_EQ(events[0]["v"], "this project's folder is a link to a folder elsewhere, so it is not used");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(read_file(outside / "index.html"), "<!doctype html><p>PRIVATE KEY</p>");
  // Removing a symlink removes only the link, not the outside folder it points at.
  fs::remove(project("linked-folder"));
}

TEST_F(Maker, EditOfAPageTooLongForOneArgument) {
  const fs::path dir = project("big-page");
  // 300 KiB of filler, more than one command-line argument may carry on Linux. The test shows the
  // whole page, filler included, still reaches the model's request body.
  const std::string filler(300 * 1024, 'x');
  testing::write_text(dir / "index.html", "<!doctype html><h1>Big</h1><p>" + filler + "</p>");
  script(Json::array({streamed({"<<<<<<< SEARCH\n<h1>Big</h1>\n=======\n<h1>Huge</h1>\n>>>>>>> REPLACE"})}));
  std::vector<Json> events = make({{"text", "bigger title"}, {"project", "big page"}});
  EXPECT_EQ(events.back()["t"], "done") << events.back().dump();
  EXPECT_EQ(read_file(dir / "index.html"), "<!doctype html><h1>Huge</h1><p>" + filler + "</p>");
  Json calls = requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(Json::parse(calls[0]["body"].get<std::string>())["messages"][1]["content"].get<std::string>().find(filler),
            std::string::npos);
}

// A page larger than any model could take is refused before it is read: one error, no
// model call, the page as it was, and memory that stays small even for a page of 2 GiB
// (a sparse file). A page of the largest size taken still goes to the model whole.
TEST_F(Maker, PageTooLargeForTheModelIsRefusedUnread) {
  // Each page is the short head extended with zero bytes by resize_file. The 2 GiB page is
  // therefore sparse and takes almost no disk space.
  const std::string head = "<!doctype html><h1>Big</h1><p>";
  const struct {
    const char* name;
    uint64_t size;
    bool refused;
  } cases[] = {
      {"at the limit", MAKE_PAGE_LIMIT, false},
      {"a byte more", MAKE_PAGE_LIMIT + 1, true},
      {"a sparse 2 GiB", uint64_t{2} << 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("/_reset", "{}");
    const fs::path dir = project("oversized-page");
    fs::remove_all(dir);
    testing::write_text(dir / "index.html", head);
    // At the limit the page is exactly MAKE_PAGE_LIMIT bytes and still goes to the model. One byte
    // more, or 2 GiB, is refused by size alone.
    fs::resize_file(dir / "index.html", c.size);
    script(Json::array({streamed({"<<<<<<< SEARCH\n<h1>Big</h1>\n=======\n<h1>Huge</h1>\n>>>>>>> REPLACE"})}));
    const long peak_before = peak_resident_kib();
    ::testing::internal::CaptureStderr();
    std::vector<Json> events = make({{"text", "bigger title"}, {"project", "oversized-page"}});
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(events.empty());
    // "Huge" is a byte longer than "Big".
    EXPECT_EQ(fs::file_size(dir / "index.html"), c.refused ? c.size : c.size + 1);
    if (c.refused) {
      EXPECT_EQ(events, (std::vector<Json>{{{"t", "error"},
                                            {"v", "this project's page is larger than 2 MiB, too large to send to "
                                                  "the model, so it was left as it is"}}}));
      EXPECT_TRUE(requests().empty());
      // The page was refused before it was read, so memory grew by less than 64 MiB, even for the
      // 2 GiB page.
      EXPECT_LT(peak_resident_kib() - peak_before, 64 * 1024) << "KiB more at the peak";
      std::ifstream page(dir / "index.html", std::ios::binary);
      std::string start(head.size(), '\0');
      page.read(start.data(), static_cast<std::streamsize>(start.size()));
      EXPECT_EQ(start, head);
    } else {
      EXPECT_EQ(events.back()["t"], "done") << events.back();
      EXPECT_EQ(requests().size(), 1u);
      // The first 28 bytes are the 15 of "<!doctype html>" and the 13 of "<h1>Huge</h1>", so the
      // block applied at the start of the largest accepted page.
      EXPECT_EQ(read_file(dir / "index.html").value_or("").substr(0, 28), "<!doctype html><h1>Huge</h1>");
    }
    EXPECT_EQ(commits(dir).size(), c.refused ? 0u : 1u);
  }
  // The accepted case leaves a page of MAKE_PAGE_LIMIT + 1 bytes and a repository, which later
  // tests should not find.
  fs::remove_all(project("oversized-page"));
}

// Every failure ends the job with exactly one "error" event, after its diagnostic
// line, with no page written and no commit.
struct FailureCase {
  // The request text also fixes the slug whose folder is checked. arrange runs after the answers
  // are scripted and just before the make. message is both the error event's "v" and the end of
  // the diagnostic line.
  const char* name;
  const char* text;
  std::function<void()> arrange;
  Json answers;
  std::string message;
};

TEST_F(Maker, EveryFailureIsOneErrorEventAndNoPage) {
  // One case points PATH nowhere, so the real PATH is saved and restored right after each make.
  // Later cases and tests can then still find curl and git.
  const std::string saved_path = std::getenv("PATH");
  // The blank text includes a no-break space, which must count as blank too. An API key that is
  // set but empty still makes the maker report no key, even though a secret key is present. An
  // error payload inside the stream fails the make even after a doctype was streamed. An HTTP
  // error with no JSON message falls back to the empty-page message.
  const FailureCase cases[] = {
      {"blank text", " \n\t\u00a0", [] {}, Json::array(), "nothing to make yet"},
      {"no session and no key", "no key at all", [] { sign_in(std::nullopt); }, Json::array(),
       "sign in to Loomwise (or set a Scaleway key) to build"},
      {"an empty api key hides the secret key", "empty api key",
       [] {
         sign_in(std::nullopt);
         ::setenv("SCALEWAY_API_KEY", "", 1);
         ::setenv("SCALEWAY_SECRET_KEY", "secret", 1);
       },
       Json::array(), "sign in to Loomwise (or set a Scaleway key) to build"},
      {"curl cannot be started", "no curl here", [] { ::setenv("PATH", "/nonexistent", 1); },
       Json::array(), "curl could not be run (No such file or directory)"},
      {"an error payload in the stream", "stream error page",
       [] {},
       Json::array({Json{{"deltas", {"Starting ", "<!doctype html><main>"}},
                         {"lines", {R"(data: {"error":{"message":"upstream overloaded"}})",
                                    "data: [DONE]"}}}}),
       "upstream overloaded"},
      {"an HTTP error with a JSON error object", "http error page", [] {},
       Json::array({Json{{"status", 401},
                         {"lines", {"{", R"(  "error": {"message": "invalid key", "code": 401})", "}"}}}}),
       "invalid key"},
      {"an HTTP error without a JSON body", "html error page", [] {},
       Json::array({Json{{"status", 502}, {"lines", {"<html>Bad gateway</html>"}}}}),
       "the model returned an empty page"},
      {"an empty reply", "empty reply page", [] {}, Json::array({streamed({})}),
       "the model returned an empty page"},
      {"a page file that cannot be replaced", "cannot write page",
       [] { fs::create_directories(project("cannot-write-page") / "index.html" / "inside"); },
       Json::array({streamed({"<!doctype html><p>x</p>"})}), "Is a directory"},
  };
  for (const FailureCase& c : cases) {
    // SetUp is called again because arrange may sign out, set keys or change PATH. Each case must
    // start signed in, without keys and with a fresh script.
    SetUp();
    script(c.answers);
    c.arrange();
    const fs::path dir = project(project_slug(c.text));
    // Recorded before the make, so the blank case can show that no folder existed before or was
    // created by it.
    const bool existed = fs::exists(dir);
    ::testing::internal::CaptureStderr();
    std::vector<Json> events = make({{"text", c.text}});
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ::setenv("PATH", saved_path.c_str(), 1);

    int errors = 0;
    for (const Json& e : events) {
      errors += e["t"] == "error";
      EXPECT_NE(e["t"], "done") << c.name;
    }
    EXPECT_EQ(errors, 1) << c.name;
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back(), (Json{{"t", "error"}, {"v", c.message}})) << c.name;
    // Each failure is also logged on stderr as "[loomwise] make error: " plus the same message and
    // a newline.
    EXPECT_NE(diagnostics.find("[loomwise] make error: " + c.message + "\n"), std::string::npos)
        << c.name << ": " << diagnostics;
    // is_regular_file is used rather than exists, because the unwritable case leaves a directory
    // named index.html on purpose.
    EXPECT_FALSE(fs::is_regular_file(dir / "index.html")) << c.name;
    EXPECT_FALSE(fs::exists(dir / ".git")) << c.name;
    if (std::string_view(c.name) == "blank text") {
      EXPECT_FALSE(existed || fs::exists(dir)) << "no directory for a blank request";
    }
  }
}

TEST_F(Maker, FailedWriteLeavesTheExistingPageWhole) {
  const fs::path dir = project("full-disk");
  // Both the existing page and the new one are over 40000 bytes, well past the 16 KiB limit set
  // below. The new page's write therefore fails part-way through.
  const std::string existing = "<!doctype html><p>" + std::string(40000, 'o') + "</p>";
  testing::write_text(dir / "index.html", existing);
  script(Json::array(
      {streamed({"Rewritten:\n<!doctype html><body><p>" + std::string(40000, 'n') + "</p></body></html>"})}));
  // Files may grow to 16 KiB only: the new page's write fails part-way, as on a full
  // disk (the signal that the limit raises is ignored, so the write reports EFBIG).
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered, so the saved limits can be set back right after the make. The
  // limit applies to the whole test process while it is in force.
  small.rlim_cur = 16 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::vector<Json> events = make({{"text", "rewrite it"}, {"project", "full disk"}});
  ::setrlimit(RLIMIT_FSIZE, &saved);

  ASSERT_FALSE(events.empty());
  // "File too large" is the system's text for EFBIG, which the write returns once SIGXFSZ is
  // ignored.
  EXPECT_EQ(events.back(), (Json{{"t", "error"}, {"v", "File too large"}}));
  EXPECT_EQ(read_file(dir / "index.html"), existing);
  // One entry, index.html, remains. No temporary file survives, and there is no .git folder, since
  // no commit was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
  EXPECT_TRUE(commits(dir).empty());
}

TEST_F(Maker, ProviderKeyGoesToTheCloudBase) {
  // Signed out with only the secret key set. The maker must then send the key as the Bearer value
  // to the cloud API base, not the session to the gateway.
  sign_in(std::nullopt);
  ::setenv("SCALEWAY_SECRET_KEY", "scw-secret", 1);
  override_cloud_api_base(fake_->base());
  script(Json::array({streamed({"<!doctype html><p>cloud</p>"})}));
  std::vector<Json> events = make({{"text", "cloud page"}});
  // The cloud base is set back before the assertions, so a failing check cannot leave it pointed
  // at the fake for later tests.
  override_cloud_api_base(std::nullopt);
  EXPECT_EQ(events.back()["t"], "done");
  Json calls = requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer scw-secret");
}

TEST_F(Maker, TheKeyNeverAppearsOnACommandLine) {
  // A stand-in for curl, first on PATH, that writes down its arguments and its standard
  // input and then runs the real curl with both.
  testing::TempDir bin("lw-curl-bin");
  // The real curl is found before PATH changes. Otherwise the script would find and run itself.
  const std::string real = find_program("curl").value();
  const fs::path log = bin / "calls.log";
  testing::write_text(bin / "curl",
                      "#!/bin/sh\n"
                      "input=$(mktemp)\ncat > \"$input\"\n"
                      "{ printf 'ARGS'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n';"
                      " printf 'STDIN '; cat \"$input\"; printf '\\n'; } >> '" + log.string() + "'\n"
                      "'" + real + "' \"$@\" < \"$input\"\nstatus=$?\nrm -f \"$input\"\nexit $status\n");
  ::chmod((bin / "curl").c_str(), 0755);
  const std::string key = "sk-very-secret-42";
  sign_in(key);
  const fs::path dir = project("keyed-page");
  testing::write_text(dir / "index.html", "<!doctype html><p>a</p>");
  // The SEARCH text is absent, so the edit needs a second, whole-page call. That gives two model
  // calls, and with them two chances to leak the key.
  script(Json::array({streamed({"<<<<<<< SEARCH\n<p>zzz</p>\n=======\n<p>b</p>\n>>>>>>> REPLACE"}),
                      whole("<!doctype html><body><p>b</p></body></html>")}));
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
  std::vector<Json> events = make({{"text", "keyed change"}, {"project", "keyed page"}});
  ::setenv("PATH", saved_path.c_str(), 1);

  EXPECT_EQ(events.back()["t"], "done");
  std::string calls = read_file(log).value_or("");
  size_t arg_lines = 0;
  // The first match is at the start of the log. Later matches point at the newline before "ARGS
  // [", which is skipped so each argument line is read from its own start.
  for (size_t at = calls.find("ARGS ["); at != std::string::npos; at = calls.find("\nARGS [", at + 1)) {
    if (calls[at] == '\n') ++at;
    ++arg_lines;
    std::string line = calls.substr(at, calls.find('\n', at) - at);
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    if (line.find("/v1/chat/completions") != std::string::npos) {
      // Each model call ends with "--config -", so curl reads its config from standard input. The
      // authorization header travels there, as checked below, instead of in the arguments.
      EXPECT_TRUE(line.ends_with("[--config] [-]")) << line;
    }
  }
  // The streamed call, the whole-page call; the core prompt fetch carries no key.
  EXPECT_EQ(arg_lines, 3u) << calls;
  EXPECT_NE(calls.find("STDIN header = \"Authorization: Bearer " + key + "\"\n"), std::string::npos)
      << calls;
  for (const Json& call : requests())
    EXPECT_EQ(call["headers"]["authorization"], "Bearer " + key);
}

TEST_F(Maker, ClientThatLeavesEarlyDoesNotStopTheJob) {
  // The fake waits 40 ms before each delta, so the client can leave while the job is still
  // streaming.
  script(Json::array({Json{{"delay_ms", 40},
                           {"deltas", {"Working on it. ", "Still going. ", "<!doctype html>",
                                       "<p>kept</p>", "</html>"}},
                           {"lines", {"data: [DONE]"}}}}));
  HttpResponse response = post_make({{"text", "left early page"}});
  ASSERT_TRUE(response.stream.valid());
  char first[64];
  // At least one byte of the first say event arrives before the stream is closed, so the client
  // leaves mid-job rather than before it started.
  ASSERT_GT(::read(response.stream.get(), first, sizeof first), 0);  // the first say event
  response.stream.reset();                                            // the UI goes away

  const fs::path dir = project("left-early-page");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The job goes on without its client. Polling for the commit every 20 ms, for at most 20
  // seconds, waits for it to finish without a fixed sleep.
  while (commits(dir).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(commits(dir), (std::vector<std::string>{"left early page"}));
  EXPECT_EQ(read_file(dir / "index.html"), "<!doctype html><p>kept</p></html>");
}

TEST_F(Maker, ConnectionDroppedMidStreamIsAnErrorAndKeepsThePage) {
  // The stream never said the reply was complete: the half reply is not a page, and an
  // earlier page stays as it was.
  const fs::path dir = project("dropped-stream-page");
  fs::create_directories(dir);
  testing::write_text(dir / "index.html", "<!doctype html><p>earlier</p>");
  // The fake drops the connection after this delta without sending "[DONE]". The half page it held
  // must not replace the earlier one.
  script(Json::array({Json{{"drop", true}, {"deltas", {"Cut.\n<!doctype html><p>half"}}}}));
  std::vector<Json> events = make({{"text", "dropped stream page"}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["t"], "error");
  EXPECT_EQ(events.back()["v"], "the connection to the model was lost before the page was finished");
  EXPECT_EQ(read_file(dir / "index.html"), "<!doctype html><p>earlier</p>");
  EXPECT_TRUE(commits(dir).empty());
}

// A first word too long for a directory name: the slug is cut to the 200 characters
// that the project routes accept, and the page is made there.
TEST_F(Maker, LongFirstWordMakesAProjectTheRoutesAccept) {
  script(Json::array({streamed({"<!doctype html><p>long</p>"})}));
  // 300 capital letters and " page": the slug lower-cases them and is cut to 200 characters,
  // dropping the rest of the word and " page".
  std::vector<Json> events = make({{"text", std::string(300, 'L') + " page"}});
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["t"], "done") << events.back();
  const std::string slug = events.back()["project"];
  EXPECT_EQ(slug, std::string(200, 'l'));
  EXPECT_EQ(read_file(project(slug) / "index.html"), "<!doctype html><p>long</p>");
  HttpResponse history = testing::call_route("GET", "/api/history?project=" + slug, "");
  EXPECT_EQ(history.status, 200) << history.body;
  // The history route accepts the 200-character slug. The history it returns holds the request
  // text with its capital letters.
  EXPECT_NE(history.body.find(std::string(72, 'L')), std::string::npos) << history.body;
  fs::remove_all(project(slug));
}

TEST_F(Maker, RouteFieldsAndDefaults) {
  // Three answers are scripted, but only two model calls are made, because the request that is not
  // JSON fails before any call.
  script(Json::array({streamed({"<!doctype html>1"}), streamed({"<!doctype html>2"}),
                      streamed({"<!doctype html>3"})}));
  // An empty project names no project; a model outside the table becomes the default.
  std::vector<Json> events = make({{"text", "route defaults"}, {"project", ""}, {"model", "GLM-5.2"}});
  EXPECT_EQ(events.back()["text"], DONE_TEXT);
  // A body that is not JSON: every field takes its default, so there is nothing to make.
  HttpResponse response = testing::call_route("POST", "/api/make", "not json");
  std::vector<Json> none = parse_events(testing::read_stream(response));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], (Json{{"t", "error"}, {"v", "nothing to make yet"}}));
  // A project that is not a string names no project either.
  events = make({{"text", "route number project"}, {"project", 7}, {"model", "qwen3.5-397b-a17b"}});
  EXPECT_EQ(events.back()["project"], "route-number-project");

  Json calls = requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Json::parse(calls[0]["body"].get<std::string>())["model"], SMALL);
  EXPECT_EQ(Json::parse(calls[1]["body"].get<std::string>())["model"], "qwen3.5-397b-a17b");
}

TEST_F(Maker, NewPagesAreGroundedInUploadsElseTheLibrary) {
  testing::TempDir library("lw-library");
  testing::write_text(library / "opening.txt", "The harbour cafe opens at seven.");
  ASSERT_TRUE(write_library_folder(library.path().string()));
  // One upload: a PDF whose text is "Harbour soup", base64 encoded. The library folder holds one
  // text file.
  const Json upload = Json::array(
      {Json{{"name", "menu.pdf"}, {"data", base64_encode(testing::make_text_pdf({{"Harbour soup"}}))}}});
  for (int i = 0; i < 3; ++i) script(Json::array({streamed({"<!doctype html>g"})}));

  make({{"text", "harbour cafe uploads"}, {"docs", upload}});
  // "docs" that is not an array is ignored, so this new page falls back to the library. Its prompt
  // has a "YOUR DOCUMENT LIBRARY" section with "[opening.txt]" entries.
  make({{"text", "harbour cafe library"}, {"docs", "not an array"}});
  testing::write_text(project("harbour-named") / "index.html", "");
  // A named project with an empty page is built from scratch. Its prompt is exactly the build
  // prefix and text, with neither the uploads nor the library added.
  make({{"text", "harbour cafe named"}, {"project", "harbour named"}, {"docs", upload}});

  Json calls = requests();
  ASSERT_EQ(calls.size(), 3u);
  auto user_of = [&](int i) {
    return Json::parse(calls[i]["body"].get<std::string>())["messages"][1]["content"].get<std::string>();
  };
  EXPECT_TRUE(user_of(0).starts_with("Build this as a single self-contained web page:\nharbour cafe "
                                     "uploads\n\nYOUR DOCUMENTS"))
      << user_of(0);
  EXPECT_NE(user_of(0).find("=== menu.pdf ===\nHarbour soup"), std::string::npos);
  EXPECT_TRUE(user_of(1).starts_with("Build this as a single self-contained web page:\nharbour cafe "
                                     "library\n\nYOUR DOCUMENT LIBRARY"))
      << user_of(1);
  EXPECT_NE(user_of(1).find("[opening.txt] The harbour cafe opens at seven."), std::string::npos);
  EXPECT_EQ(user_of(2), "Build this as a single self-contained web page:\nharbour cafe named");
}

// Two makes with documents at once: one upload whose reading takes far longer than the
// time limit (a small file of 2 GiB of content), then a valid one. The valid make goes
// ahead without waiting; the slow document is given up at the limit and skipped with its
// line, and its make goes on without it.
TEST_F(Maker, DocumentsOfTwoMakesNeverWaitForEachOther) {
  using Clock = std::chrono::steady_clock;
  // The slow PDF is small but takes the reader far longer than UPLOAD_READ_LIMIT.
  const Json slow = Json::array(
      {Json{{"name", "slow.pdf"}, {"data", base64_encode(testing::make_slow_pdf({}))}}});
  const Json valid = Json::array(
      {Json{{"name", "menu.pdf"}, {"data", base64_encode(testing::make_text_pdf({{"Harbour soup"}}))}}});
  for (int i = 0; i < 2; ++i) script(Json::array({streamed({"<!doctype html>g"})}));

  ::testing::internal::CaptureStderr();
  const Clock::time_point begin = Clock::now();
  std::vector<Json> slow_events;
  Clock::time_point slow_end;
  // The thread writes slow_events and slow_end. They are read only after the join below, so the
  // two threads never touch them at the same time.
  std::thread slow_make([&] {
    slow_events = make({{"text", "slow document page"}, {"docs", slow}});
    slow_end = Clock::now();
  });
  // The one-second head start means the slow document is already being read when the valid make
  // begins, so the valid make would have to wait if reading were serialised.
  std::this_thread::sleep_for(std::chrono::seconds(1));  // its document is being read
  const Clock::time_point valid_begin = Clock::now();
  std::vector<Json> valid_events = make({{"text", "valid document page"}, {"docs", valid}});
  const Clock::time_point valid_end = Clock::now();
  slow_make.join();
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(valid_events.empty());
  EXPECT_EQ(valid_events.back()["t"], "done");
  // The valid make finishes within 8 seconds and before the slow one, so it never queued behind
  // the slow reading.
  EXPECT_LT(valid_end - valid_begin, std::chrono::seconds(8)) << "the valid make waited";
  EXPECT_LT(valid_end, slow_end);
  ASSERT_FALSE(slow_events.empty());
  EXPECT_EQ(slow_events.back()["t"], "done");
  // The slow make still ends in done, within the read limit plus 20 seconds of slack. The skipped
  // document is logged with the 10 s limit.
  EXPECT_LT(slow_end - begin, UPLOAD_READ_LIMIT + std::chrono::seconds(20)) << "not given up";
  EXPECT_NE(err.find("[loomwise] pdf extract failed for slow.pdf: reading the document took "
                     "longer than 10 s\n"),
            std::string::npos)
      << err;

  Json calls = requests();
  ASSERT_EQ(calls.size(), 2u);
  for (const Json& call : calls) {
    const std::string user =
        Json::parse(call["body"].get<std::string>())["messages"][1]["content"].get<std::string>();
    if (user.find("valid document page") != std::string::npos)
      EXPECT_NE(user.find("=== menu.pdf ===\nHarbour soup"), std::string::npos) << user;
    else
      EXPECT_EQ(user, "Build this as a single self-contained web page:\nslow document page");
  }
}

// A library of two PDFs that take the real reader minutes and one quick one: the make
// spends no more than its reading budget on the library (here a short one), grounds
// the page in the quick document, and caches no empty text for the slow ones.
TEST_F(Maker, LibraryReadingOfAMakeIsBoundedByItsBudget) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::seconds budget(6);
  // A 6 s budget replaces the normal library reading budget. The Restore guard sets it back even
  // when an ASSERT leaves the test early.
  override_library_read_budget(budget);
  struct Restore {
    ~Restore() { override_library_read_budget(std::nullopt); }
  } restore;
  testing::TempDir library("lw-slow-library");
  testing::write_text(library / "scan-1.pdf", testing::make_slow_pdf({{"harbour chart one"}}));
  testing::write_text(library / "scan-2.pdf", testing::make_slow_pdf({{"harbour chart two"}}));
  testing::write_text(library / "guide.pdf", testing::make_text_pdf({{"The harbour ferry leaves at noon."}}));
  ASSERT_TRUE(write_library_folder(library.path().string()));
  // The text cache is emptied so the library is really read during this make, rather than served
  // from an earlier test's cache.
  fs::remove_all(data() / "libcache");
  script(Json::array({streamed({"<!doctype html>g"})}));

  const Clock::time_point begin = Clock::now();
  std::vector<Json> events = make({{"text", "harbour ferry page"}});
  const Clock::duration took = Clock::now() - begin;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["t"], "done");
  // Without the budget each slow document alone had a minute.
  EXPECT_LT(took, budget + std::chrono::seconds(30)) << "the library reading was not bounded";

  Json calls = requests();
  ASSERT_EQ(calls.size(), 1u);
  const std::string user =
      Json::parse(calls[0]["body"].get<std::string>())["messages"][1]["content"].get<std::string>();
  EXPECT_NE(user.find("[guide.pdf] The harbour ferry leaves at noon."), std::string::npos) << user;
  // Neither slow document's text reaches the prompt. They were cut off at the budget, while the
  // quick guide was read in full.
  EXPECT_EQ(user.find("harbour chart"), std::string::npos) << user;
  size_t cached = 0;
  // The cache holds exactly one entry, the guide's text. The slow documents leave no empty entry
  // that a later make could take as their real text.
  for (const fs::directory_entry& entry : fs::directory_iterator(data() / "libcache")) {
    EXPECT_EQ(read_file(entry.path()), "The harbour ferry leaves at noon.") << "a slow document was cached";
    ++cached;
  }
  EXPECT_EQ(cached, 1u);
}

TEST_F(Maker, OverTheControlServerEventsArriveAsTheyStreamAndThePreviewServesThePage) {
  // Port 0 lets the system pick a free port, which the result returns. The same server serves
  // "published" and answers the make route.
  Result<int> port = start_listening(data() / "published", 0);
  ASSERT_TRUE(port.ok()) << port.error();
  // The fake waits 150 ms before each delta, so a chunk arriving on its own proves events are sent
  // as they stream, not buffered until the end.
  script(Json::array({Json{{"delay_ms", 150},
                           {"deltas", {"A quiet page. ", "<!doctype html><html><body>", "<p>served</p>",
                                       "</body></html>"}},
                           {"lines", {"data: [DONE]"}}}}));
  testing::WireClient client(*port);
  ASSERT_TRUE(client.connected());
  const std::string body = json_compact(Json{{"text", "served over the wire"}});
  // A raw HTTP/1.1 request with the UI's Origin and "Connection: close". The server then closes
  // the connection after the last chunk, which ends the read loop below.
  ASSERT_TRUE(client.send("POST /api/make HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                          "\r\nOrigin: http://127.0.0.1:4272\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                          body));
  std::optional<testing::WireResponse> head = client.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->chunked);
  EXPECT_EQ(head->header("Access-Control-Allow-Origin"), "http://127.0.0.1:4272");
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");

  // The first say event comes on its own, long before the job is done.
  std::optional<std::string> first = client.read_chunk();
  ASSERT_TRUE(first);
  // The first chunk is exactly one event, the first delta, framed as "data: " JSON and a blank
  // line.
  EXPECT_EQ(*first, "data: {\"t\":\"say\",\"v\":\"A quiet page. \"}\n\n");
  std::string rest;
  while (std::optional<std::string> chunk = client.read_chunk()) rest += *chunk;
  std::vector<Json> events = parse_events(rest);
  ASSERT_FALSE(events.empty());
  const Json& done = events.back();
  ASSERT_EQ(done["t"], "done");
  EXPECT_EQ(done["preview"], "/preview/served-over-the-wire/");

  // The preview path from the done event is fetched from the same server. It returns the page
  // exactly as written.
  std::optional<testing::WireResponse> preview = testing::http_request(*port, "GET", done["preview"].get<std::string>());
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->status, 200);
  EXPECT_EQ(preview->body, "<!doctype html><html><body><p>served</p></body></html>");
}

}  // namespace
}  // namespace loomwise
