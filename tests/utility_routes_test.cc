// The utility routes against real outside programs: curl against a fake engine, and
// xdg-open handing links to the recording URL handler of the test environment.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/browser.h"
#include "base/json.h"
#include "base/process.h"
#include "base/settings.h"
#include "engine/session_stats.h"
#include "server/utility_routes.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

using testing::call_route;
using testing::header_of;

class UtilityRoutes : public ::testing::Test {
 protected:
  // Creates and sets DATA_DIR before any test of the suite calls a route.
  static void SetUpTestSuite() { testing::shared_data_dir(); }
};

// The fake engine of tests/fakes, answering `answers` (path -> raw body text).
class FakeEngine {
 public:
  // Runs the fake with the whole answers map as one compact JSON argument. Base stays empty if the
  // spawn fails or no "PORT " line arrives, and the tests assert on that.
  explicit FakeEngine(const Json& answers) {
    Command command{.program = "python3",
                    .args = {LOOMWISE_SOURCE_DIR "/tests/fakes/engine_sessions.py",
                             json_compact(answers)}};
    command.out = Stdio::Pipe;
    Result<Child> child = spawn(command);
    if (!child.ok()) return;
    child_ = std::move(*child);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(child_.stdout_fd(), &c, 1) == 1) line += c;
    // Strips "PORT " and the newline: "PORT 8123\n" has size 10, and substr(5, 4) gives "8123".
    if (line.starts_with("PORT ")) base_ = "http://127.0.0.1:" + line.substr(5, line.size() - 6);
  }
  // Kills the fake engine so it does not outlive the test.
  ~FakeEngine() { child_.kill(); }
  const std::string& base() const { return base_; }

 private:
  Child child_;
  std::string base_;
};

// An address on which nothing listens: a port the system handed out and took back.
std::string closed_base() {
  // Binding to port 0 makes the system choose a free port; getsockname reads it back, and closing
  // the socket leaves that port with no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// The recorded links once all of `wanted` have arrived (or after ten seconds).
std::vector<std::string> wait_for_recorded(const std::vector<std::string>& wanted) {
  // Polls every 20 ms, because the handler records links after open returns.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    std::vector<std::string> urls = testing::recorded_urls();
    bool all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
      return std::find(urls.begin(), urls.end(), w) != urls.end();
    });
    // After the deadline, returns what arrived so far and lets the test's own checks fail.
    if (all || std::chrono::steady_clock::now() > deadline) return urls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(UtilityRoutes, SessionSums) {
  FakeEngine engine(Json{
      {"/two/session",
       R"([{"cost":0.5,"tokens":{"input":10,"output":5}},{"cost":0.25,"tokens":{"reasoning":1}}])"},
      {"/odd/session",
       R"([{"cost":1,"tokens":5},7,{"cost":"2","tokens":{"input":"3","output":2.5,"cache":{"read":9}}},{"tokens":null}])"},
      {"/object/session", R"({"cost":3,"tokens":{"input":1}})"},
  });
  ASSERT_FALSE(engine.base().empty());
  // Worked sums: /two gives cost 0.5 + 0.25 = 0.75 and tokens 10 + 5 + 1 = 16. In /odd, only cost
  // 1 and output 2.5 count; string values, the nested cache object, non-object tokens, the bare 7
  // and null tokens add nothing. A body that is a single object rather than an array sums to zero.
  const std::pair<std::string, std::string> cases[] = {
      {engine.base() + "/two", R"({"costEur":0.75,"tokens":16})"},
      // "tokens" that is not an object, non-number members and non-object sessions add nothing.
      {engine.base() + "/odd", R"({"costEur":1,"tokens":2.5})"},
      {engine.base() + "/object", R"({"costEur":0,"tokens":0})"},
      {engine.base() + "/missing", R"({"costEur":0,"tokens":0})"},  // a body that is not JSON
      {closed_base(), R"({"costEur":0,"tokens":0})"},               // no engine
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(session_stats_json(base), want) << base;

  // An engine that takes the connection and never answers: zero sums after a few seconds.
  testing::SilentListener silent;
  // A port of 0 would mean the listener never bound, which would make the timing check below
  // meaningless.
  ASSERT_GT(silent.port(), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session_stats_json(silent.base()), R"({"costEur":0,"tokens":0})");
  // The call must give up on its own within ten seconds instead of hanging on a connection that
  // never answers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(UtilityRoutes, OpenSitePage) {
  const std::string base(SITE_BASE);
  // In order, these targets give no page, an empty page, an extra parameter, an '=' inside the
  // value, and an encoded path with ".." in it; each one gets the same 400.
  for (const char* target : {"/api/open", "/api/open?page=", "/api/open?page=a&b=c",
                             "/api/open?page=apage=b", "/api/open?page=x%2F..%2F"}) {
    HttpResponse r = call_route("GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, R"({"error":"bad page"})") << target;
  }
  // Accepted pages are opened as SITE_BASE + "/" + page, including pages with a subpath.
  for (const char* target : {"/api/open?page=pricing", "/api/open?page=docs/intro.html"}) {
    HttpResponse r = call_route("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, R"({"ok":true})") << target;
    // The CORS header names the fixed origin on port 4272, whatever the request.
    EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), "http://127.0.0.1:4272");
  }
  // Only the two accepted pages are awaited; refused targets must never reach the handler.
  std::vector<std::string> urls = wait_for_recorded({base + "/pricing", base + "/docs/intro.html"});
  EXPECT_TRUE(contains(urls, base + "/pricing"));
  EXPECT_TRUE(contains(urls, base + "/docs/intro.html"));
  // The page travels as a path, so no recorded link carries a page parameter.
  for (const std::string& url : urls) EXPECT_EQ(url.find("page"), std::string::npos) << url;
}

TEST_F(UtilityRoutes, OpenInBrowserHandsOverOnlyWebAndMailLinks) {
  // If this file appears, some shell ran a command embedded in a link.
  const std::string marker = (testing::isolate_environment() / "ran-a-command").string();
  // Packs shell substitution, pipe, caret, semicolon and backticks into one https link, each of
  // which would run touch if a shell read the link.
  const std::string hostile = "https://127.0.0.1:9/?a=1&b=$(touch " + marker + ")|x^y;`touch " +
                              marker + "`";
  // Other schemes, a link without a scheme, and the empty string are all refused.
  for (const std::string& refused : {std::string("file:///etc/passwd"), std::string("javascript:alert(1)"),
                                     std::string("ftp://127.0.0.1/x"), std::string("no-scheme"),
                                     std::string("")})
    EXPECT_FALSE(is_openable_link(refused)) << refused;
  // Refused links are handed over anyway; the loop at the end confirms that none of them reached
  // the handler.
  open_in_browser("file:///etc/passwd");
  open_in_browser("javascript:alert(1)");
  // An upper-case scheme is still accepted.
  open_in_browser("HTTPS://127.0.0.1:9/Case");
  open_in_browser("mailto:someone@example.com");
  open_in_browser(hostile);

  // Waits until the three accepted links have arrived, or for at most ten seconds.
  std::vector<std::string> urls =
      wait_for_recorded({"https://127.0.0.1:9/Case", "mailto:someone@example.com", hostile});
  EXPECT_TRUE(contains(urls, "https://127.0.0.1:9/Case"));  // scheme lower-cased, rest as is
  EXPECT_TRUE(contains(urls, "mailto:someone@example.com"));
  EXPECT_TRUE(contains(urls, hostile));  // one argument, unchanged
  // The hostile link arrived, yet its embedded commands never ran.
  EXPECT_FALSE(std::filesystem::exists(marker));
  for (const std::string& url : urls) {
    EXPECT_FALSE(url.starts_with("file:")) << url;
    EXPECT_FALSE(url.starts_with("javascript:")) << url;
  }
}

TEST_F(UtilityRoutes, ClientErrorLineOnStandardError) {
  // The detail follows the page only when it is not empty. A body that is not JSON, or is empty,
  // writes no line at all.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"where":"app","message":"boom","page":"/","detail":""})",
       "[loomwise] client error [app]: boom (/)\n"},
      {R"({"where":"app","message":"boom","page":"/","detail":"x"})",
       "[loomwise] client error [app]: boom (/) x\n"},
      {"not json", ""},
      {"", ""},
  };
  for (auto [body, line] : cases) {
    ::testing::internal::CaptureStderr();
    HttpResponse r = call_route("POST", "/api/clientlog", body);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line) << body;
    EXPECT_EQ(r.status, 200);
    // The route answers ok even for a body it could not read.
    EXPECT_EQ(r.body, R"({"ok":true})");
  }
}

}  // namespace
}  // namespace loomwise
