// The one-page maker when things around it go wrong: a model endpoint that cuts the
// connection, stalls, answers a proxy's HTML error page or a JSON error; a client that
// leaves the event stream at each stage; two make jobs and a restore on one project at
// the same time. Each ends with a clear last event, the earlier page byte-for-byte (or
// one whole new page), a git history that holds every page written, and no thread,
// descriptor or curl left behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/curl.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "making/core_prompt.h"
#include "making/reader_watch.h"
#include "projects/names.h"
#include "projects/repository.h"
#include "server/control_server.h"
#include "support/http_client.h"
#include "support/python_fake.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::count_entries;
using testing::PythonFake;

constexpr const char* CHANGED_MEANWHILE =
    "the page was changed meanwhile (by another change or a restore), so this change was not "
    "written; the page as it is now was kept";

constexpr const char* EARLIER = "<!doctype html><html><body><h1>earlier page</h1></body></html>";

// The curl processes that this program started and that are still there.
int curl_children() {
  int n = 0;
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line, name, ppid;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) ppid = line.substr(line.find_first_not_of(" \t", 5));
    }
    n += name == "curl" && ppid == parent;
  }
  return n;
}

// Waits (bounded) until the threads, descriptors and curl children are back to
// `threads` and `fds` and none; false when they do not come back.
bool settles_to(size_t threads, size_t fds) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_entries("/proc/self/task") <= threads && count_entries("/proc/self/fd") <= fds &&
        curl_children() == 0)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::vector<Json> parse_events(const std::string& data) {
  std::vector<Json> events;
  for (size_t at = 0; at < data.size();) {
    size_t end = data.find("\n\n", at);
    if (end == std::string::npos || data.compare(at, 6, "data: ") != 0) {
      ADD_FAILURE() << "not an event stream: " << data;
      break;
    }
    events.push_back(Json::parse(data.substr(at + 6, end - at - 6)));
    at = end + 2;
  }
  return events;
}

std::string git_out(const fs::path& dir, std::vector<std::string> args) {
  Result<Output> out = run_git(dir, args);
  return out.ok() && out->status == 0 ? out->out : "";
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (size_t lf; (lf = text.find('\n')) != std::string_view::npos; text.remove_prefix(lf + 1))
    out.emplace_back(text.substr(0, lf));
  return out;
}

// Commit subjects, newest first.
std::vector<std::string> commits(const fs::path& dir) {
  return lines_of(git_out(dir, {"log", "--format=%s"}));
}

class MakeFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::shared_data_dir();
    fake_ = new PythonFake("chat_completions.py");
    port_ = testing::test_server_port();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    control("/_reset", "{}");
    CORE_PROMPT_CACHE.clear();
    ::setenv("LOOMWISE_PROMPT_CORE_URL", (fake_->base() + "/core.txt").c_str(), 1);
    ::setenv("LOOMWISE_GATEWAY_URL", fake_->base().c_str(), 1);
    override_unattended_stall_limit(300ms);
    testing::write_text(data() / "auth" / "session.json",
                        json_compact(Json{{"email", "d@x.test"}, {"token", "tok"}}));
  }

  static fs::path data() { return testing::shared_data_dir(); }
  static fs::path project(const std::string& slug) { return data() / "projects" / slug; }

  static void control(const std::string& path, const std::string& body) {
    ASSERT_TRUE(curl_json({"-X", "POST", "-d", body, fake_->base() + path}).has_value()) << path;
  }
  static void script(const Json& answers) { control("/_script", json_compact(answers)); }
  static int model_calls() {
    return static_cast<int>(curl_json({fake_->base() + "/_requests"}).value_or(Json::array()).size());
  }
  // Waits (bounded) until the model has been asked `n` times; false when it is not.
  static bool model_called(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (model_calls() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // A project whose page is EARLIER, committed once as "earlier".
  static fs::path with_earlier_page(const std::string& slug) {
    const fs::path dir = project(slug);
    fs::remove_all(dir);
    testing::write_text(dir / "index.html", EARLIER);
    git_snapshot(dir, "earlier");
    return dir;
  }

  static std::vector<Json> make(const Json& body) {
    HttpResponse response = testing::call_route("POST", "/api/make", json_compact(body));
    EXPECT_EQ(response.status, 200);
    return parse_events(testing::read_stream(response));
  }

  static Json streamed(std::vector<std::string> deltas) {
    return Json{{"deltas", deltas}, {"lines", {"data: [DONE]"}}};
  }

  static PythonFake* fake_;
  static int port_;
};
PythonFake* MakeFaults::fake_ = nullptr;
int MakeFaults::port_ = 0;

const std::string PROXY_PAGE =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
    "<body><center><h1>502 Bad Gateway</h1></center><hr><center>proxy</center></body></html>\n";

const char* const CUT_OFF = "the model's answer was cut off before the page was finished";

// A chunk that ends the reply with `reason`, as a model's stream does.
std::string finish_chunk(const std::string& reason) {
  return R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":")" + reason + "\"}]}";
}

// Each misbehaving endpoint, once for the edit of a named project and once for a new
// build whose slug names the same project (edit-only cases just for the edit): the job
// ends with exactly one error event, the earlier page stays byte for byte, nothing is
// committed and no curl is left.
TEST_F(MakeFaults, MisbehavingModelEndsWithOneErrorAndKeepsTheEarlierPage) {
  const Json proxy_html = {{"status", 502}, {"content_type", "text/html"}, {"body", PROXY_PAGE}};
  const struct {
    const char* name;
    Json answers;  // the streamed call, then (edit mode) the whole-page call
    const char* message;
    bool edit_only = false;
  } cases[] = {
      // The model reached its max_tokens, or a filter stopped it: the stream ends as
      // usual ("[DONE]"), but what came is only the start of a page.
      {"a reply cut at the model's length limit",
       Json::array({Json{{"deltas", {"On it.\n", "<!doctype html><html><body><h1>ha"}},
                         {"lines", {finish_chunk("length"), "data: [DONE]"}}}}),
       CUT_OFF},
      {"edit blocks stopped by a content filter",
       Json::array({Json{{"deltas", {"<<<<<<< SEARCH\n<h1>earlier page</h1>\n=======\n<h1>cut</h1>\n>>>>>>> REPLACE"}},
                         {"lines", {finish_chunk("content_filter"), "data: [DONE]"}}}}),
       CUT_OFF},
      {"a whole-page answer cut at the model's length limit",
       Json::array({Json{{"deltas", {"Making it blue."}}, {"lines", {"data: [DONE]"}}},
                    Json{{"body", json_compact(Json{{"choices",
                                                     {{{"message", {{"content", "<!doctype html><html><body><h1>ha"}}},
                                                       {"finish_reason", "length"}}}}})}}}),
       CUT_OFF, true},
      {"connection dropped mid-document",
       Json::array({Json{{"drop", true}, {"deltas", {"On it.\n", "<!doctype html><html><body><h1>ha"}}}}),
       "the connection to the model was lost before the page was finished"},
      {"connection dropped mid-edit",
       Json::array({Json{{"drop", true}, {"deltas", {"<<<<<<< SEARCH\n<h1>earlier page</h1>\n===="}}}}),
       "the connection to the model was lost before the page was finished"},
      // curl exits 0 here: only the missing "[DONE]" and finish reason tell.
      {"a stream that ends cleanly mid-document",
       Json::array({Json{{"deltas", {"On it.\n", "<!doctype html><html><body><h1>ha"}}}}),
       "the connection to the model was lost before the page was finished"},
      {"a stream that ends cleanly after whole edit blocks, with null finish reasons",
       Json::array({Json{{"lines",
                          {R"(data: {"choices":[{"index":0,"delta":{"content":"<<<<<<< SEARCH\n<h1>earlier page</h1>\n=======\n<h1>cut</h1>\n>>>>>>> REPLACE"},"finish_reason":null}]})"}}}}),
       "the connection to the model was lost before the page was finished"},
      {"an HTML error page from a proxy", Json::array({proxy_html, proxy_html}),
       "the model returned an empty page"},
      {"a JSON error answer",
       Json::array({Json{{"status", 429},
                         {"body", R"({"error":{"message":"rate limit reached","type":"rate_limit"}})"}}}),
       "rate limit reached"},
      {"a JSON error in the stream after a half document",
       Json::array({Json{{"deltas", {"<!doctype html><html><body>"}},
                         {"lines", {R"(data: {"error":{"message":"model overloaded"}})"}},
                         {"hold", true}}}),
       "model overloaded"},
  };
  const size_t threads = count_entries("/proc/self/task");
  const size_t fds = count_entries("/proc/self/fd");
  for (const auto& c : cases) {
    for (bool named : {true, false}) {
      if (c.edit_only && !named) continue;
      SCOPED_TRACE(std::string(c.name) + (named ? ", edit" : ", build"));
      const std::string text = "misbehaving model page";
      const fs::path dir = with_earlier_page(project_slug(text));
      control("/_reset", "{}");
      script(c.answers);
      Json body = {{"text", text}};
      if (named) body["project"] = project_slug(text);
      std::vector<Json> events = make(body);

      ASSERT_FALSE(events.empty());
      int errors = 0;
      for (const Json& e : events) errors += e["t"] == "error" || e["t"] == "done";
      EXPECT_EQ(errors, 1) << "one last event";
      EXPECT_EQ(events.back(), (Json{{"t", "error"}, {"v", c.message}}));
      EXPECT_EQ(read_file(dir / "index.html"), EARLIER);
      EXPECT_EQ(commits(dir), std::vector<std::string>{"earlier"});
      EXPECT_EQ(git_out(dir, {"status", "--porcelain"}), "") << "nothing half-made beside the page";
    }
  }
  EXPECT_TRUE(settles_to(threads, fds));
}

// A line that is not UTF-8 ends the reading before the reply said it was complete: an
// error, and the earlier page stays. curl is not waited for, since the endpoint may
// hold the connection open for ever after it.
TEST_F(MakeFaults, UnreadableLineEndsTheReadingWithoutWaitingForCurl) {
  const fs::path dir = with_earlier_page("unreadable-line-page");
  script(Json::array({Json{{"deltas", {"<!doctype html><html><body><h1>x"}},
                           {"raw_hex", "646174613a20fffe0a"},  // "data: \xff\xfe\n"
                           {"hold", true}}}));
  std::vector<Json> events = make({{"text", "unreadable line page"}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            (Json{{"t", "error"}, {"v", "the connection to the model was lost before the page was finished"}}));
  EXPECT_EQ(read_file(dir / "index.html"), EARLIER);
  EXPECT_EQ(commits(dir), std::vector<std::string>{"earlier"});
  EXPECT_EQ(curl_children(), 0);
}

// A reply is complete once the stream says so: "[DONE]", or a finish reason that is not
// null, also when the stream then ends without "[DONE]".
TEST_F(MakeFaults, AFinishReasonCompletesTheReply) {
  const std::string chunk_stop =
      R"(data: {"choices":[{"index":0,"delta":{"content":"</p>"},"finish_reason":"stop"}]})";
  const std::string chunk_stop_alone =
      R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
  const struct {
    const char* name;
    Json answer;
    const char* page;
  } cases[] = {
      {"stop with the last delta", Json{{"deltas", {"<!doctype html><p>stop"}}, {"lines", {chunk_stop}}},
       "<!doctype html><p>stop</p>"},
      {"stop in a chunk of its own", Json{{"deltas", {"<!doctype html><p>all"}}, {"lines", {chunk_stop_alone}}},
       "<!doctype html><p>all"},
      {"stop, then the connection drops",
       Json{{"deltas", {"<!doctype html><p>stop"}}, {"lines", {chunk_stop}}, {"drop", true}},
       "<!doctype html><p>stop</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = with_earlier_page("finish-reason-page");
    control("/_reset", "{}");
    script(Json::array({c.answer}));
    std::vector<Json> events = make({{"text", "finish reason page"}});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["t"], "done") << events.back();
    EXPECT_EQ(read_file(dir / "index.html"), c.page);
    EXPECT_EQ(commits(dir), (std::vector<std::string>{"finish reason page", "earlier"}));
  }
}

// A stall while the designer still watches is waited out, however long: the limit for
// a silent model applies only once nobody reads the job's events.
TEST_F(MakeFaults, StallWithAReaderIsWaitedOut) {
  script(Json::array({Json{{"deltas", {"Thinking.", "<!doctype html><p>late</p>"}},
                           {"delay_ms", 700},
                           {"lines", {"data: [DONE]"}}}}));
  std::vector<Json> events = make({{"text", "patient reader page"}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["t"], "done");
  EXPECT_EQ(read_file(project("patient-reader-page") / "index.html"), "<!doctype html><p>late</p>");
}

// A client that leaves the event stream, over the real control server, at each stage:
// before the first event, during the "say" events, during the document. A model that
// goes on sending finishes the job (page written and committed); one that stalls is
// given up once nobody reads. Either way the connection's thread and descriptor, the
// job's thread and curl are all gone afterwards.
TEST_F(MakeFaults, ClientLeavingTheStreamAtEachStage) {
  const struct {
    const char* name;
    Json answer;
    const char* leave_after;  // leave once the stream holds this ("" = at the headers)
    bool finishes;
    Json whole_page = Json();  // the whole-page call's answer, after edit blocks that fail
  } cases[] = {
      {"model silent, before the first event", Json{{"silent", true}}, "", false},
      {"model stalled after its first words", Json{{"deltas", {"Let me think."}}, {"hold", true}},
       "Let me think.", false},
      {"model stalled inside the document",
       Json{{"deltas", {"Here.", "<!doctype html><html><body><main>"}}, {"hold", true}},
       "\"layout\"", false},
      // The whole-page call is silent until its answer is ready: the stall limit is not
      // its limit.
      {"whole-page call slower than the stall limit", Json(), "", true,
       Json{{"delay_ms", 1500},
            {"body", json_compact(Json{{"choices", {{{"message", {{"content", "<!doctype html><body><p>steady</p></body></html>"}}}}}}})}}},
      {"steady model, before the first event",
       Json{{"delay_ms", 150}, {"deltas", {"Sure. ", "<!doctype html><p>steady</p>"}},
            {"lines", {"data: [DONE]"}}},
       "", true},
      {"steady model, during the say events",
       Json{{"delay_ms", 150}, {"deltas", {"Sure. ", "More words. ", "<!doctype html><p>steady</p>"}},
            {"lines", {"data: [DONE]"}}},
       "Sure. ", true},
      {"steady model, during the document",
       Json{{"delay_ms", 150},
            {"deltas", {"Sure. ", "<!doctype html><html><body>", "<main><p>steady</p>", "</body></html>"}},
            {"lines", {"data: [DONE]"}}},
       "\"writing\"", true},
  };
  // Settle once so that the baseline holds the server's own threads.
  ASSERT_TRUE(settles_to(count_entries("/proc/self/task"), count_entries("/proc/self/fd")));
  const size_t threads = count_entries("/proc/self/task");
  const size_t fds = count_entries("/proc/self/fd");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "leaving client page";
    const fs::path dir = with_earlier_page(project_slug(text));
    control("/_reset", "{}");
    const bool whole_page = c.answer.is_null();
    if (whole_page) {
      // Edit blocks that do not apply, then the whole-page call.
      script(Json::array({streamed({"<<<<<<< SEARCH\n<p>absent</p>\n=======\n<p>x</p>\n>>>>>>> REPLACE"}),
                          c.whole_page}));
    } else {
      script(Json::array({c.answer}));
    }
    Json body = {{"text", text}};
    if (whole_page) body["project"] = project_slug(text);
    const std::string json = json_compact(body);
    // A steady model is never silent for long, a stalled one is given up soon; the limit
    // counts from the client's leaving, so a steady job gets it whole before its first
    // word too, however slow the machine. The slow whole-page call gets the short limit,
    // which must not apply to it.
    override_unattended_stall_limit(c.finishes && !whole_page ? std::chrono::milliseconds(30s) : 300ms);
    {
      testing::WireClient client(port_);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send("POST /api/make HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(json.size()) + "\r\n\r\n" + json));
      std::optional<testing::WireResponse> head = client.read_head();
      ASSERT_TRUE(head);
      EXPECT_EQ(head->status, 200);
      std::string seen;
      while (seen.find(c.leave_after) == std::string::npos) {
        std::optional<std::string> chunk = client.read_chunk();
        ASSERT_TRUE(chunk) << "the stream ended before " << c.leave_after << ": " << seen;
        seen += *chunk;
      }
      if (whole_page) {
        // The whole-page call has begun once the model was asked twice.
        ASSERT_TRUE(model_called(2));
        ASSERT_EQ(model_calls(), 2);
      }
    }  // the client goes away
    EXPECT_TRUE(settles_to(threads, fds))
        << "threads " << threads << " -> " << count_entries("/proc/self/task") << ", fds " << fds
        << " -> " << count_entries("/proc/self/fd") << ", curl " << curl_children();
    if (c.finishes) {
      EXPECT_EQ(commits(dir), (std::vector<std::string>{text, "earlier"}));
      EXPECT_NE(read_file(dir / "index.html").value_or("").find("<p>steady</p>"), std::string::npos);
    } else {
      EXPECT_EQ(commits(dir), std::vector<std::string>{"earlier"});
      EXPECT_EQ(read_file(dir / "index.html"), EARLIER);
    }
  }
}

// Two make jobs and a restore of one project at the same time, a few rounds with the
// restore at different moments (and a saved version after it): the page on disk is
// always one whole page. Both jobs rewrite the page they read as a whole, so the first
// of them to write wins, the other (and both, when the restore came first) ends in the
// error that says the page was changed meanwhile; every page written lands in a commit
// of its own that holds exactly that page, and the restore, which comes last, is never
// undone.
TEST_F(MakeFaults, TwoJobsAndARestoreOnOneProject) {
  const std::string slug = "busy-project";
  const fs::path dir = project(slug);
  fs::remove_all(dir);
  const std::string old_page = "<!doctype html><html><body><p>the version restored</p></body></html>";
  testing::write_text(dir / "index.html", old_page);
  git_snapshot(dir, "old");
  const std::string old_hash = lines_of(git_out(dir, {"rev-parse", "HEAD"})).at(0);
  const std::string restored = "Restored " + old_hash.substr(0, 7);
  const std::string page_a = "<!doctype html><html><body><p>" + std::string(30000, 'a') + "</p></body></html>";
  const std::string page_b = "<!doctype html><html><body><p>" + std::string(30000, 'b') + "</p></body></html>";
  const std::set<std::string> whole_pages = {EARLIER, old_page, page_a, page_b};
  // Short names for the pages in messages.
  auto name_of = [&](const std::string& page) -> std::string {
    if (page == EARLIER) return "earlier page";
    if (page == old_page) return "restored page";
    if (page == page_a) return "page a";
    if (page == page_b) return "page b";
    return "another page of " + std::to_string(page.size()) + " bytes";
  };

  std::atomic<bool> running{true};
  std::atomic<int> torn{0};
  std::thread watcher([&] {
    while (running) {
      std::optional<std::string> page = read_file(dir / "index.html");
      if (!page || !whole_pages.count(*page)) ++torn;
    }
  });

  const int rounds = 4;
  size_t total_commits = 1;  // "old"
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round starts from a page that neither job nor the restore writes, so that
    // each of the three changes has something to commit whatever the order.
    ASSERT_TRUE(write_file_atomic(dir / "index.html", EARLIER).ok());
    git_snapshot(dir, "earlier");
    control("/_reset", "{}");
    // Both replies end at about the same moment, so that both jobs write and commit at
    // once; the restore comes after both have asked the model, a little later in each round.
    auto reply = [](const std::string& page) {
      return Json{{"delay_ms", 100}, {"deltas", {"Done.\n", page.substr(0, 1000), page.substr(1000)}},
                  {"lines", {"data: [DONE]"}}};
    };
    script(Json::array({reply(page_a), reply(page_b)}));
    const std::string text_a = "job a round " + std::to_string(round);
    const std::string text_b = "job b round " + std::to_string(round);
    std::vector<Json> events_a, events_b;
    std::thread a([&] { events_a = make({{"text", text_a}, {"project", slug}}); });
    std::thread b([&] { events_b = make({{"text", text_b}, {"project", slug}}); });
    // The restore follows both jobs' reading of the page, which comes before their model
    // calls; whether it comes before or after their writes is the race under test.
    EXPECT_TRUE(model_called(2));
    EXPECT_EQ(model_calls(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * round));
    HttpResponse restore = testing::call_route(
        "POST", "/api/restore", json_compact(Json{{"project", slug}, {"hash", old_hash}}));
    // Saving a version meanwhile finds every change committed by its own writer.
    HttpResponse saved = testing::call_route("POST", "/api/snapshot",
                                             json_compact(Json{{"dir", dir.string()}}));
    a.join();
    b.join();

    EXPECT_EQ(restore.status, 200) << restore.body;
    EXPECT_EQ(saved.body, R"({"status":"clean"})");
    // Which job the fake gave which reply depends on whose call came first.
    std::multiset<std::string> expected_subjects = {"earlier", restored}, expected_pages;
    for (auto [events, text] : {std::pair{&events_a, &text_a}, std::pair{&events_b, &text_b}}) {
      ASSERT_FALSE(events->empty());
      if (events->back()["t"] == "done") {
        expected_subjects.insert(*text);
        expected_pages.insert("page written by a job");
      } else {
        EXPECT_EQ(events->back(), (Json{{"t", "error"}, {"v", CHANGED_MEANWHILE}}));
      }
    }
    EXPECT_LE(expected_pages.size(), 1u) << "both jobs wrote over the page they read";
    const std::vector<std::string> log =
        lines_of(git_out(dir, {"log", "-" + std::to_string(expected_subjects.size()), "--format=%H %s"}));
    ASSERT_EQ(log.size(), expected_subjects.size());
    std::multiset<std::string> subjects, job_pages;
    for (const std::string& line : log) {
      const std::string hash = line.substr(0, line.find(' '));
      const std::string subject = line.substr(line.find(' ') + 1);
      subjects.insert(subject);
      const std::string page = name_of(git_out(dir, {"show", hash + ":index.html"}));
      if (subject == text_a || subject == text_b) {
        EXPECT_TRUE(page == "page a" || page == "page b") << page;
        job_pages.insert("page written by a job");
      } else {
        EXPECT_EQ(page, subject == restored ? "restored page" : "earlier page") << subject;
      }
    }
    EXPECT_EQ(subjects, expected_subjects);
    EXPECT_EQ(job_pages, expected_pages);
    total_commits += expected_subjects.size();
    EXPECT_EQ(log.at(0).substr(log.at(0).find(' ') + 1), restored) << "the restore was undone";
    EXPECT_EQ(name_of(git_out(dir, {"show", "HEAD:index.html"})),
              name_of(read_file(dir / "index.html").value_or("")));
    EXPECT_EQ(git_out(dir, {"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(dir / ".git" / "index.lock"));
  }
  running = false;
  watcher.join();
  EXPECT_EQ(torn, 0) << "the page was read while only part of it was there";
  EXPECT_EQ(commits(dir).size(), total_commits);
}

}  // namespace
}  // namespace loomwise

namespace loomwise {
namespace {

// One edit block as the model writes it.
std::string block(const std::string& search, const std::string& replacement) {
  return "<<<<<<< SEARCH\n" + search + "\n=======\n" + replacement + "\n>>>>>>> REPLACE\n";
}

// A slow model: each of its three pieces comes after `pause_ms`, so that another
// request can change the page while this one waits for its reply.
Json slow(const std::string& reply, int pause_ms = 1300) {
  return Json{{"delay_ms", pause_ms},
              {"deltas", {"On it.\n", reply}},
              {"lines", {"data: [DONE]"}}};
}

// The events of one make request sent over a socket to the test control server.
std::vector<Json> make_over_the_wire(int port, const Json& body) {
  std::optional<testing::WireResponse> answer =
      testing::http_request(port, "POST", "/api/make", json_compact(body),
                            {{"Content-Type", "application/json"}});
  if (!answer) {
    ADD_FAILURE() << "no answer to the make request";
    return {};
  }
  EXPECT_EQ(answer->status, 200);
  return parse_events(answer->body);
}

const std::string FORM_PAGE =
    "<!doctype html>\n<html><head><title>Old name</title></head>\n<body>\n"
    "<form id=\"f\"></form>\n<p>intro</p>\n</body></html>\n";

// Two edits of one page at once: A with a slow model, B a second later with a quick
// one, so that B's change is written while A waits for its reply. Either both changes
// are in the page, or A, whose change is not, ends in the error that says so and the
// page B wrote stays.
TEST_F(MakeFaults, TwoEditsAtOnceKeepBothChangesOrTellWhichWasNotMade) {
  const std::string b_page = [] {
    std::string page = FORM_PAGE;
    page.replace(page.find("<form id=\"f\">"), 13, "<form id=\"f\" name=\"signup\">");
    return page;
  }();
  const std::string renamed = [&] {
    std::string page = b_page;
    page.replace(page.find("Old name"), 8, "New name");
    return page;
  }();
  const struct {
    const char* name;
    Json a_answers;     // A's streamed reply (and its whole-page answer, when it asks)
    std::string page;   // the page in the end
    bool a_done;        // whether A says done
    bool a_builds = false;  // A names no project; its words name this one's slug
  } cases[] = {
      {"A's block applies to the page B left", Json::array({slow(block("<title>Old name</title>",
                                                                        "<title>New name</title>"))}),
       renamed, true},
      {"one of A's blocks finds text that B changed",
       Json::array({slow(block("<title>Old name</title>", "<title>New name</title>") +
                         block("<form id=\"f\">", "<form id=\"f\" class=\"wide\">"))}),
       b_page, false},
      {"A rewrites the whole page it read",
       Json::array({slow("<!doctype html>\n<html><head><title>New name</title></head><body>"
                         "<form id=\"f\"></form></body></html>")}),
       b_page, false},
      {"A's block applies nowhere, so the whole page is asked for",
       Json::array({slow(block("<h1>none</h1>", "<h1>x</h1>")),
                    Json{{"body", json_compact(Json{{"choices", {{{"message", {{"content",
                         "<!doctype html>\n<html><body><h1>whole</h1></body></html>"}}}}}}})}}}),
       b_page, false},
      {"A builds a new page over the page B changed",
       Json::array({slow("<!doctype html>\n<html><body><h1>two edits</h1></body></html>")}), b_page,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = project("two-edits");
    fs::remove_all(dir);
    testing::write_text(dir / "index.html", FORM_PAGE);
    git_snapshot(dir, "first page");
    control("/_reset", "{}");
    // The fake answers the calls in the order they come: A's stream, B's, then A's
    // whole-page call when A makes one.
    Json answers = Json::array({c.a_answers[0],
                                streamed({"Named.\n" + block("<form id=\"f\">",
                                                             "<form id=\"f\" name=\"signup\">")})});
    if (c.a_answers.size() > 1) answers.push_back(c.a_answers[1]);
    script(answers);

    std::vector<Json> events_a, events_b;
    const std::string a_text = c.a_builds ? "two edits" : "rename the title";
    Json a_body = {{"text", a_text}};
    if (!c.a_builds) a_body["project"] = "two-edits";
    std::thread a([&] { events_a = make_over_the_wire(port_, a_body); });
    // B comes once A has read the page and waits for its slow model.
    EXPECT_TRUE(model_called(1));
    events_b = make_over_the_wire(port_, {{"text", "name the form"}, {"project", "two-edits"}});
    a.join();

    ASSERT_FALSE(events_a.empty());
    ASSERT_FALSE(events_b.empty());
    EXPECT_EQ(events_b.back()["t"], "done") << events_b.back();
    if (c.a_done) {
      EXPECT_EQ(events_a.back()["t"], "done") << events_a.back();
    } else {
      EXPECT_EQ(events_a.back(), (Json{{"t", "error"}, {"v", CHANGED_MEANWHILE}}));
    }
    EXPECT_EQ(read_file(dir / "index.html"), c.page);
    std::vector<std::string> expected = {"name the form", "first page"};
    if (c.a_done) expected.insert(expected.begin(), a_text);
    EXPECT_EQ(commits(dir), expected);
    EXPECT_EQ(git_out(dir, {"status", "--porcelain"}), "");
  }
}

// A restore while an edit waits for its model: the restored page is what the edit is
// made to, or the edit ends in an error; a job that says done never undoes the restore.
TEST_F(MakeFaults, EditAcrossARestoreNeverUndoesIt) {
  const std::string first = "<!doctype html>\n<html><head><title>First</title></head>\n"
                            "<body><p>one</p></body></html>\n";
  const std::string second = "<!doctype html>\n<html><head><title>Second</title></head>\n"
                             "<body><p>one</p><p>two</p></body></html>\n";
  std::string first_edited = first;
  first_edited.replace(first_edited.find("<p>one</p>"), 10, "<p>ONE</p>");
  const struct {
    const char* name;
    std::string reply;
    std::string page;  // the page in the end
    bool done;
  } cases[] = {
      {"the edit's block applies to the restored page too", block("<p>one</p>", "<p>ONE</p>"),
       first_edited, true},
      {"the edit's block finds text only the newer page has", block("<p>two</p>", "<p>2</p>"),
       first, false},
      {"the edit rewrites the newer page whole",
       "<!doctype html>\n<html><head><title>Second!</title></head><body></body></html>", first,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = project("restored-meanwhile");
    fs::remove_all(dir);
    testing::write_text(dir / "index.html", first);
    git_snapshot(dir, "first");
    const std::string first_hash = lines_of(git_out(dir, {"rev-parse", "HEAD"})).at(0);
    ASSERT_TRUE(write_file_atomic(dir / "index.html", second).ok());
    git_snapshot(dir, "second");
    control("/_reset", "{}");
    script(Json::array({slow(c.reply, 700)}));

    std::vector<Json> events;
    std::thread edit([&] {
      events = make_over_the_wire(port_, {{"text", "an edit"}, {"project", "restored-meanwhile"}});
    });
    // The restore comes once the edit has read the page and waits for its model.
    EXPECT_TRUE(model_called(1));
    std::optional<testing::WireResponse> restore = testing::http_request(
        port_, "POST", "/api/restore",
        json_compact(Json{{"project", "restored-meanwhile"}, {"hash", first_hash}}),
        {{"Content-Type", "application/json"}});
    edit.join();

    ASSERT_TRUE(restore.has_value());
    EXPECT_EQ(restore->body, R"({"ok":true,"preview":"/preview/restored-meanwhile/"})");
    ASSERT_FALSE(events.empty());
    if (c.done) {
      EXPECT_EQ(events.back()["t"], "done") << events.back();
    } else {
      EXPECT_EQ(events.back(), (Json{{"t", "error"}, {"v", CHANGED_MEANWHILE}}));
    }
    EXPECT_EQ(read_file(dir / "index.html"), c.page);
    std::vector<std::string> expected = {"Restored " + first_hash.substr(0, 7), "second", "first"};
    if (c.done) expected.insert(expected.begin(), "an edit");
    EXPECT_EQ(commits(dir), expected);
  }
}

// The project folder is swapped for a link to a folder elsewhere while the model writes
// (the job opened it before the call): the job ends with the linked folder's error, the
// folder the link leads to gets nothing (no page, no repository, no commit of its files)
// and the project's own folder keeps its page and history.
TEST_F(MakeFaults, AFolderSwappedForALinkWhileTheModelWritesGetsNothing) {
  const fs::path dir = with_earlier_page("swapped-folder");
  const fs::path moved = project("swapped-folder-moved");
  const fs::path elsewhere = data().parent_path() / "elsewhere";
  fs::remove_all(moved);
  fs::remove_all(elsewhere);
  testing::write_text(elsewhere / "own.txt", "the user's own file");
  control("/_reset", "{}");
  script(Json::array({slow("<!doctype html><html><body><p>new page</p></body></html>", 300)}));

  std::vector<Json> events;
  std::thread job([&] { events = make_over_the_wire(port_, {{"text", "a new page"}, {"project", "swapped-folder"}}); });
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       model_calls() == 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  fs::rename(dir, moved);
  fs::create_directory_symlink(elsewhere, dir);
  job.join();

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Json{{"t", "error"},
                                 {"v", "this project's folder is a link to a folder elsewhere, so it is not used"}}));
  EXPECT_FALSE(fs::exists(elsewhere / "index.html"));
  EXPECT_FALSE(fs::exists(elsewhere / ".git"));
  EXPECT_EQ(read_file(moved / "index.html"), EARLIER);
  EXPECT_EQ(commits(moved), std::vector<std::string>{"earlier"});
  fs::remove(dir);
  fs::remove_all(moved);
}

// An unnamed make whose words name an existing project replaces its page: what the
// designer typed there since the last version is committed first, so no hand edit is
// lost; a page as last committed gets no extra commit.
TEST_F(MakeFaults, AnUnnamedMakeKeepsTheHandEditOfThePageItReplaces) {
  const std::string edited = std::string(EARLIER).insert(std::string(EARLIER).find("</body>"), "<p>typed by hand</p>");
  struct Case {
    const char* name;
    bool hand_edit;
  } cases[] = {{"a hand edit never saved", true}, {"the page as last committed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = with_earlier_page("a-page-for-my");
    if (c.hand_edit) testing::write_text(dir / "index.html", edited);
    control("/_reset", "{}");
    script(Json::array({streamed({"Here.\n", "<!doctype html><p>bakery</p>"})}));
    std::vector<Json> events = make({{"text", "a page for my bakery"}});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["t"], "done") << events.back();
    EXPECT_EQ(read_file(dir / "index.html"), "<!doctype html><p>bakery</p>");
    std::vector<std::string> expected = {"a page for my bakery", "earlier"};
    if (c.hand_edit) expected.insert(expected.begin() + 1, "Before: a page for my bakery");
    EXPECT_EQ(commits(dir), expected);
    if (c.hand_edit) {
      EXPECT_EQ(git_out(dir, {"show", "HEAD~1:index.html"}), edited);
    }
  }
}

}  // namespace
}  // namespace loomwise
