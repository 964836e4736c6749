// route_request driven through plain request values: the peer, host and origin rules,
// preflights and the matching of rows by method and by a prefix of the raw target.
// Rows of features that are built elsewhere are exercised only where their outcome
// does not depend on whether that feature is linked in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "server/control_server.h"
#include "support/recording_app.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

using testing::call_route;
using testing::header_of;

constexpr const char* SHELL_INDEX = "<!doctype html><title>shell index</title>";

class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& data = testing::shared_data_dir();
    auto shell = testing::isolate_environment() / "shell";
    testing::write_text(shell / "index.html", SHELL_INDEX);
    SHELL_DIR.set(shell);
    testing::write_text(data / "projects" / "site" / "index.html", "preview of site");
    testing::write_text(data / "published" / "site" / "index.html", "published site");
  }
};

// Routed: taken by a row, whichever answer that feature gives (it may not be linked in).
// Refused: a page's file kept from another site (plain text, before any lookup).
// ToPageHost: sent to the same target on the page host.
enum class Outcome { Shell, Preview, Published, LoopbackOnly, Forbidden, Refused, ToPageHost, NotFound, Preflight, Routed };

struct Case {
  std::string method;
  std::string target;
  std::optional<std::string> remote;
  std::vector<std::pair<std::string, std::string>> headers;
  Outcome outcome;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  out << c.method << " " << c.target << " from " << c.remote.value_or("(unknown)");
  for (const auto& [k, v] : c.headers) out << " [" << k << ": " << v << "]";
  return out;
}

void expect_outcome(const HttpResponse& r, const Case& c) {
  const bool cors = header_of(r, "Access-Control-Allow-Origin") == "http://127.0.0.1:4272";
  switch (c.outcome) {
    case Outcome::Shell:
      EXPECT_EQ(r.status, 200) << c;
      EXPECT_EQ(r.body, SHELL_INDEX) << c;
      break;
    case Outcome::Preview:
      EXPECT_EQ(r.status, 200) << c;
      EXPECT_EQ(r.body, "preview of site") << c;
      break;
    case Outcome::Published:
      EXPECT_EQ(r.status, 200) << c;
      EXPECT_EQ(r.body, "published site") << c;
      EXPECT_FALSE(cors) << c;
      break;
    case Outcome::LoopbackOnly:
      EXPECT_EQ(r.status, 403) << c;
      EXPECT_EQ(r.body, R"({"error":"loopback only"})") << c;
      EXPECT_FALSE(cors) << c;
      break;
    case Outcome::Forbidden:
      EXPECT_EQ(r.status, 403) << c;
      EXPECT_EQ(r.body, R"({"error":"forbidden"})") << c;
      EXPECT_EQ(header_of(r, "Content-Type"), "application/json") << c;
      EXPECT_FALSE(cors) << c;
      break;
    case Outcome::Refused:
      EXPECT_EQ(r.status, 403) << c;
      EXPECT_EQ(r.body, "forbidden") << c;
      EXPECT_FALSE(cors) << c;
      break;
    case Outcome::ToPageHost:
      EXPECT_EQ(r.status, 302) << c;
      EXPECT_EQ(header_of(r, "Location"), "http://localhost:4272" + c.target) << c;
      break;
    case Outcome::NotFound:
      EXPECT_EQ(r.status, 404) << c;
      EXPECT_EQ(r.body, R"({"error":"not found"})") << c;
      EXPECT_TRUE(cors) << c;
      break;
    case Outcome::Routed:
      EXPECT_NE(r.status, 403) << c;
      break;
    case Outcome::Preflight:
      EXPECT_EQ(r.status, 204) << c;
      EXPECT_EQ(r.body, "") << c;
      ASSERT_EQ(r.headers.size(), 3u) << c;
      EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{
                                  "Access-Control-Allow-Origin", "http://127.0.0.1:4272"}));
      EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{
                                  "Access-Control-Allow-Methods", "GET, POST, OPTIONS"}));
      EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{
                                  "Access-Control-Allow-Headers", "Content-Type"}));
      break;
  }
}

const std::string LOOPBACK = "127.0.0.1";
const std::string LAN = "192.168.1.20";

TEST_F(Routing, PeerRule) {
  const Case cases[] = {
      {"GET", "/", LOOPBACK, {}, Outcome::Shell},
      {"GET", "/", "127.3.2.1", {}, Outcome::Shell},
      {"GET", "/", "::1", {}, Outcome::Shell},
      {"GET", "/", "::ffff:127.0.0.1", {}, Outcome::LoopbackOnly},  // IPv4 in IPv6 form
      {"GET", "/", "127.0.0.1.5", {}, Outcome::LoopbackOnly},
      {"GET", "/", "1270.0.0.1", {}, Outcome::LoopbackOnly},
      {"GET", "/", std::nullopt, {}, Outcome::LoopbackOnly},
      {"GET", "/", LAN, {}, Outcome::LoopbackOnly},
      {"GET", "/preview/site/", LAN, {}, Outcome::LoopbackOnly},
      {"POST", "/p/site/", LAN, {}, Outcome::LoopbackOnly},
      {"HEAD", "/p/site/", LAN, {}, Outcome::LoopbackOnly},
      {"OPTIONS", "/p/site/", LAN, {}, Outcome::LoopbackOnly},
      {"GET", "/p/site/", LAN, {}, Outcome::Published},
      {"GET", "/p/site/", std::nullopt, {}, Outcome::Published},
  };
  for (const Case& c : cases)
    expect_outcome(call_route(c.method, c.target, "", c.headers, c.remote), c);
}

TEST_F(Routing, OriginAndHostRules) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const Case cases[] = {
      {"POST", "/api/none", LOOPBACK, H{{"Origin", "http://localhost:4272"}}, Outcome::Forbidden},
      {"POST", "/api/none", LOOPBACK, H{{"Origin", "http://127.0.0.1:4272"}}, Outcome::NotFound},
      {"POST", "/api/none", LOOPBACK, H{}, Outcome::NotFound},
      {"GET", "/", LOOPBACK, H{{"origin", "https://evil.example"}}, Outcome::Forbidden},
      {"GET", "/", LOOPBACK, H{{"Origin", "null"}}, Outcome::Forbidden},
      {"GET", "/p/site/", LOOPBACK, H{{"Origin", "https://evil.example"}}, Outcome::Published},
      {"OPTIONS", "/api/x", LOOPBACK, H{{"Origin", "https://evil.example"}}, Outcome::Forbidden},
      // DNS rebinding: the foreign name arrives in "Host".
      {"GET", "/api/session-token", LOOPBACK, H{{"Host", "evil.example:4272"}},
       Outcome::Forbidden},
      {"GET", "/", LOOPBACK, H{{"Host", "127.0.0.1:4272"}}, Outcome::Shell},
      {"GET", "/", LOOPBACK, H{{"Host", "[::1]:4272"}}, Outcome::Shell},
      {"GET", "/", LOOPBACK, H{{"Host", "[::1]:4273"}}, Outcome::Forbidden},
      {"GET", "/", LOOPBACK, H{{"Host", "127.0.0.1"}}, Outcome::Forbidden},
      {"GET", "/", LOOPBACK, H{{"Host", "127.0.0.1:4273"}}, Outcome::Forbidden},
      {"GET", "/", LOOPBACK, H{{"Host", "127.0.0.1:4272.evil.example"}}, Outcome::Forbidden},
      {"GET", "/", LOOPBACK, H{{"Host", "x127.0.0.1:4272"}}, Outcome::Forbidden},
      {"GET", "/", LOOPBACK, H{{"Host", ""}}, Outcome::Forbidden},
      {"OPTIONS", "/", LOOPBACK, H{{"Host", "evil.example:4272"}}, Outcome::Forbidden},
      {"GET", "/p/site/", LAN, H{{"Host", "192.168.1.10:4272"}}, Outcome::Published},
  };
  for (const Case& c : cases)
    expect_outcome(call_route(c.method, c.target, "", c.headers, c.remote), c);
}

// A page of a project runs in an opaque origin: its fetches and form posts carry
// "Origin: null", and its images, scripts, frames, links and GET forms carry no Origin
// but "Sec-Fetch-Site" "cross-site" (a dev server's page on another port: "same-site").
// None of them reaches a route of the program; the page's own files it still gets, and
// the UI ("same-origin") and the user ("none") keep every route.
TEST_F(Routing, PagesOfProjectsReachNoProgramRoute) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const H cross{{"Sec-Fetch-Site", "cross-site"}};
  const Case cases[] = {
      {"GET", "/api/none", LOOPBACK, H{{"Origin", "null"}}, Outcome::Forbidden},
      {"POST", "/api/none", LOOPBACK, H{{"Origin", "null"}}, Outcome::Forbidden},
      {"GET", "/api/none", LOOPBACK, cross, Outcome::Forbidden},
      {"GET", "/api/session-token", LOOPBACK, cross, Outcome::Forbidden},
      {"GET", "/api/open?page=pricing", LOOPBACK, cross, Outcome::Forbidden},
      {"GET", "/api/auth/status", LOOPBACK, cross, Outcome::Forbidden},
      {"HEAD", "/api/auth/status", LOOPBACK, cross, Outcome::Forbidden},
      {"GET", "/api/none", LOOPBACK, H{{"sec-fetch-site", "same-site"}}, Outcome::Forbidden},
      {"GET", "/oauth/start", LOOPBACK, cross, Outcome::Forbidden},
      {"GET", "/oauth/x", LOOPBACK, H{{"Sec-Fetch-Site", "CROSS-SITE"}}, Outcome::Forbidden},
      {"POST", "/api/none", LOOPBACK, H{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://127.0.0.1:4272"}},
       Outcome::Forbidden},
      // The UI, the user and clients that are not browsers.
      {"GET", "/api/none", LOOPBACK, H{{"Sec-Fetch-Site", "same-origin"}}, Outcome::Shell},
      {"POST", "/api/none", LOOPBACK, H{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:4272"}},
       Outcome::NotFound},
      {"GET", "/api/none", LOOPBACK, H{{"Sec-Fetch-Site", "none"}}, Outcome::Shell},
      {"GET", "/api/none", LOOPBACK, H{}, Outcome::Shell},
      // GitLab's page sends the browser back to the callback, which needs the flow's state.
      {"GET", "/oauth/callback?code=c&state=s", LOOPBACK, cross, Outcome::Routed},
      // What a sandboxed page needs: its own files, from its opaque origin too.
      {"GET", "/preview/site/", LOOPBACK,
       H{{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://127.0.0.1:4272/preview/site/a"},
         {"Host", "127.0.0.1:4272"}},
       Outcome::Preview},
      {"GET", "/preview/site/", LOOPBACK, H{{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}},
       Outcome::Refused},
      {"GET", "/preview/site/", LOOPBACK, cross, Outcome::Refused},
      {"GET", "/p/site/", LOOPBACK, H{{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}},
       Outcome::Published},
      {"GET", "/", LOOPBACK, cross, Outcome::Shell},
      // "null" counts only for a GET of a preview's file.
      {"POST", "/preview/site/", LOOPBACK, H{{"Origin", "null"}}, Outcome::Forbidden},
      {"HEAD", "/preview/site/", LOOPBACK, H{{"Origin", "null"}}, Outcome::Forbidden},
      {"GET", "/preview/site/", LOOPBACK, H{{"Origin", "https://evil.example"}}, Outcome::Forbidden},
  };
  for (const Case& c : cases)
    expect_outcome(call_route(c.method, c.target, "", c.headers, c.remote), c);
}

// The pages of projects have an origin of their own, the page host: a browser that opens
// one on the UI's origin is sent there, and there nothing but those pages is served.
// Another site's loads of a preview are refused alike for an existing and a missing
// project; its navigations, and any site's loads of a published page, are served.
TEST_F(Routing, PagesHaveAnOriginOfTheirOwn) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const H own{{"Host", "127.0.0.1:4272"}};
  const H page{{"Host", "localhost:4272"}};
  auto with = [](H headers, H more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
  };
  const H navigate{{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "same-origin"}};
  const H from_other{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "script"},
                     {"Referer", "https://other.example/"}};
  const H from_same_site{{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "cors"}, {"Origin", "http://localhost:5173"}};
  const Case cases[] = {
      {"GET", "/preview/site/", LOOPBACK, with(own, navigate), Outcome::ToPageHost},
      {"GET", "/p/site/?a=1&b", LOOPBACK, with(own, navigate), Outcome::ToPageHost},
      {"GET", "/preview/site/", LOOPBACK, with(own, {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Site", "cross-site"}}),
       Outcome::ToPageHost},
      {"GET", "/preview/site/", LOOPBACK, own, Outcome::Preview},  // a client that is no browser
      {"GET", "/preview/site/", LOOPBACK, navigate, Outcome::Preview},  // no host named
      {"GET", "/p/site/", LAN, with({{"Host", "192.168.1.10:4272"}}, navigate), Outcome::Published},
      {"GET", "/", LOOPBACK, with(own, navigate), Outcome::Shell},
      // The page host: the pages, their own loads, and nothing else.
      {"GET", "/preview/site/", LOOPBACK, with(page, navigate), Outcome::Preview},
      {"GET", "/preview/site/", LOOPBACK,
       with(page, {{"Origin", "http://localhost:4272"}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}}),
       Outcome::Preview},
      {"GET", "/p/site/", LOOPBACK, with({{"Host", "LOCALHOST:4272"}}, navigate), Outcome::Published},
      {"GET", "/", LOOPBACK, with(page, navigate), Outcome::Forbidden},
      {"GET", "/assets/app.js", LOOPBACK, page, Outcome::Forbidden},
      {"GET", "/api/session-token", LOOPBACK, with(page, {{"Sec-Fetch-Site", "same-origin"}}), Outcome::Forbidden},
      {"GET", "/api/session-token", LOOPBACK, page, Outcome::Forbidden},
      {"POST", "/api/chat", LOOPBACK, with(page, {{"Origin", "http://localhost:4272"}}), Outcome::Forbidden},
      {"OPTIONS", "/api/chat", LOOPBACK, page, Outcome::Forbidden},
      {"GET", "/oauth/callback?code=c&state=s", LOOPBACK, page, Outcome::Forbidden},
      {"HEAD", "/preview/site/", LOOPBACK, page, Outcome::Forbidden},
      // Another site: its loads of a preview are refused before any lookup.
      {"GET", "/preview/site/", LOOPBACK, with(own, from_other), Outcome::Refused},
      {"GET", "/preview/missing/logo.svg", LOOPBACK, with(own, from_other), Outcome::Refused},
      {"GET", "/preview/site/", LOOPBACK, with(page, from_other), Outcome::Refused},
      {"GET", "/preview/missing/logo.svg", LOOPBACK, with(page, from_other), Outcome::Refused},
      {"GET", "/preview/x/../../etc", LOOPBACK, with(page, from_other), Outcome::Refused},
      {"GET", "/preview/site/", LOOPBACK, with(page, from_same_site), Outcome::Refused},
      {"GET", "/preview/site/", LOOPBACK, with(own, {{"Sec-Fetch-Site", "same-site"}}), Outcome::Refused},
      {"GET", "/preview/site/", LOOPBACK, with(page, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}),
       Outcome::Preview},
      {"GET", "/p/site/", LOOPBACK, with(page, from_other), Outcome::Published},
      {"GET", "/p/site/", LAN, with({{"Host", "192.168.1.10:4272"}}, from_other), Outcome::Published},
  };
  for (const Case& c : cases)
    expect_outcome(call_route(c.method, c.target, "", c.headers, c.remote), c);
}

TEST_F(Routing, PreflightsAndRowMatching) {
  const Case cases[] = {
      {"OPTIONS", "/anything/at/all", LOOPBACK, {}, Outcome::Preflight},
      {"OPTIONS", "*", LOOPBACK, {}, Outcome::Preflight},
      {"OPTIONS", "/", LAN, {}, Outcome::LoopbackOnly},
      // HEAD is never GET.
      {"HEAD", "/", LOOPBACK, {}, Outcome::NotFound},
      {"HEAD", "/preview/site/", LOOPBACK, {}, Outcome::NotFound},
      // A row whose method does not match is passed over.
      {"GET", "/api/make", LOOPBACK, {}, Outcome::Shell},
      {"GET", "/api/chat", LOOPBACK, {}, Outcome::Shell},
      {"POST", "/api/projects", LOOPBACK, {}, Outcome::NotFound},
      {"PUT", "/api/library", LOOPBACK, {}, Outcome::NotFound},
      {"DELETE", "/", LOOPBACK, {}, Outcome::NotFound},
      {"BREW", "/", LOOPBACK, {}, Outcome::NotFound},
      {"get", "/", LOOPBACK, {}, Outcome::NotFound},  // methods are case-sensitive
      // "/api/auth/" needs its final slash.
      {"GET", "/api/auth", LOOPBACK, {}, Outcome::Shell},
      // Prefixes are compared on the raw target, query included, case-sensitively.
      {"GET", "/preview/site/", LOOPBACK, {}, Outcome::Preview},
      {"GET", "/preview/site/?t=1", LOOPBACK, {}, Outcome::Preview},
      {"GET", "/preview", LOOPBACK, {}, Outcome::Shell},
      {"GET", "/Preview/site/", LOOPBACK, {}, Outcome::Shell},
      {"GET", "/preview?/site/", LOOPBACK, {}, Outcome::Shell},
      {"GET", "/p/site/", LOOPBACK, {}, Outcome::Published},
      {"GET", "/p?/site/", LOOPBACK, {}, Outcome::Shell},
      {"GET", "/pp/site/", LOOPBACK, {}, Outcome::Shell},
      {"GET", "", LOOPBACK, {}, Outcome::Shell},
  };
  for (const Case& c : cases)
    expect_outcome(call_route(c.method, c.target, "", c.headers, c.remote), c);
}

// A port that stays taken for the life of this program, so that the listening
// threads started below end at once instead of serving on all interfaces.
int held_port() {
  static const int port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

TEST_F(Routing, SecondStartKeepsTheFirstValues) {
  // DATA_DIR and SHELL_DIR are already set in this program, APP_HANDLE is not: the
  // first start sets only that, the second changes nothing. Each still creates the
  // published directory of the data directory it was given.
  const auto data = DATA_DIR.get_or({});
  const auto shell = SHELL_DIR.get_or({});
  auto first = std::make_shared<testing::RecordingApp>();
  testing::TempDir one, two;
  start_control_server(one.path(), one / "shell", first, held_port());
  start_control_server(two.path(), two / "shell", std::make_shared<testing::RecordingApp>(), held_port());
  EXPECT_EQ(DATA_DIR.get_or({}), data);
  EXPECT_EQ(SHELL_DIR.get_or({}), shell);
  ASSERT_TRUE(APP_HANDLE.is_set());
  EXPECT_EQ(*APP_HANDLE.get(), first);
  EXPECT_TRUE(std::filesystem::is_directory(one / "published"));
  EXPECT_TRUE(std::filesystem::is_directory(two / "published"));
}

}  // namespace
}  // namespace loomwise
