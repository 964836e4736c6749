// The three file routes through route_request: what each serves, its failure answers,
// and a table of traversal attempts that none of them may let out of its root.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/control_server.h"
#include "server/static_files.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::call_route;
using testing::header_of;

constexpr const char* SHELL_INDEX = "<!doctype html><title>shell</title>";
constexpr const char* SECRET = "TOP SECRET";

class StaticFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path& root = testing::isolate_environment();
    const fs::path& data = testing::shared_data_dir();
    shell_ = root / "shell";
    testing::write_text(shell_ / "index.html", SHELL_INDEX);
    testing::write_text(shell_ / "assets" / "app.js", "console.log(1)");
    SHELL_DIR.set(shell_);
    testing::write_text(data / "projects" / "site" / "index.html", "site index");
    testing::write_text(data / "projects" / "site" / "logo.PNG", "png bytes");
    testing::write_text(data / "projects" / "site" / "sub" / "index.html", "sub index");
    testing::write_text(data / "published" / "site" / "index.html", "published index");
    testing::write_text(data / "published" / "site" / "a%20b.html", "percent");
    testing::write_text(data / "published" / "site" / "style.css", "body{}");
    // Files just outside each root: what a traversal would reach.
    testing::write_text(root / "secret.txt", SECRET);
    testing::write_text(data / "secret.txt", SECRET);
  }
  static inline fs::path shell_;
};

void expect_cors(const HttpResponse& r, bool present, const std::string& what) {
  EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), present ? "http://127.0.0.1:4272" : "")
      << what;
  EXPECT_EQ(header_of(r, "Access-Control-Allow-Methods"), present ? "GET, POST, OPTIONS" : "")
      << what;
}

TEST_F(StaticFiles, ShellBundle) {
  struct Case {
    std::string target, body, type;
  } cases[] = {
      {"/", SHELL_INDEX, "text/html; charset=utf-8"},
      {"//", SHELL_INDEX, "text/html; charset=utf-8"},
      {"/settings", SHELL_INDEX, "text/html; charset=utf-8"},  // no such file
      {"/assets", SHELL_INDEX, "text/html; charset=utf-8"},    // a folder
      {"/assets/", SHELL_INDEX, "text/html; charset=utf-8"},
      {"/index.html?x=1", SHELL_INDEX, "text/html; charset=utf-8"},
      {"/assets/app.js?v=3", "console.log(1)", "text/javascript; charset=utf-8"},
      {"///assets/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    HttpResponse r = call_route("GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(header_of(r, "Content-Type"), c.type) << c.target;
    ASSERT_EQ(r.headers.size(), 6u) << c.target;
    EXPECT_EQ(r.headers[0].first, "Content-Type") << c.target;  // then the CORS headers
    expect_cors(r, true, c.target);
    // and what keeps other origins from framing it
    EXPECT_EQ(r.headers[4], (std::pair<std::string, std::string>{"Content-Security-Policy", "frame-ancestors 'self'"}));
    EXPECT_EQ(r.headers[5], (std::pair<std::string, std::string>{"X-Frame-Options", "SAMEORIGIN"}));
  }
}

TEST_F(StaticFiles, ShellBundleWithoutIndexIs503) {
  testing::TempDir empty;
  testing::write_text(empty / "app.js", "x");
  for (const fs::path& root : {empty.path(), empty / "missing", fs::path()}) {
    for (const char* target : {"/", "/settings", "/assets/app.js"}) {
      HttpResponse r;
      serve_shell_file(HttpRequest{}, r, root, target);
      EXPECT_EQ(r.status, 503) << root << target;
      EXPECT_EQ(header_of(r, "Content-Type"), "text/plain; charset=utf-8") << root << target;
      EXPECT_TRUE(r.body.starts_with("Loomwise shell bundle not found.")) << r.body;
    }
  }
  HttpResponse existing;  // a file that exists is still served
  serve_shell_file(HttpRequest{}, existing, empty.path(), "/app.js");
  EXPECT_EQ(existing.status, 200);
}

TEST_F(StaticFiles, PreviewsAndPublishedSites) {
  struct Case {
    std::string target;
    std::optional<std::string> remote;
    int status;
    std::string body, type;
    bool cors;
  } cases[] = {
      {"/preview/site/", "127.0.0.1", 200, "site index", "text/html; charset=utf-8", true},
      {"/preview/site", "127.0.0.1", 200, "site index", "text/html; charset=utf-8", true},
      {"/preview/site/?t=1", "127.0.0.1", 200, "site index", "text/html; charset=utf-8", true},
      {"/preview//preview/site/", "127.0.0.1", 200, "site index", "text/html; charset=utf-8", true},
      {"/preview/site/sub", "127.0.0.1", 200, "sub index", "text/html; charset=utf-8", true},
      {"/preview/site/logo.PNG", "127.0.0.1", 200, "png bytes", "application/octet-stream", true},
      {"/preview/", "127.0.0.1", 404, "not found", "text/plain; charset=UTF-8", false},
      {"/preview/site/nothing.js", "127.0.0.1", 404, "not found", "text/plain; charset=UTF-8", false},
      {"/preview/site/index.html/", "127.0.0.1", 404, "not found", "text/plain; charset=UTF-8", false},
      {"/p/site/", "192.168.1.20", 200, "published index", "text/html; charset=utf-8", false},
      {"/p/site", "192.168.1.20", 200, "published index", "text/html; charset=utf-8", false},
      {"/p//p/site/", "192.168.1.20", 200, "published index", "text/html; charset=utf-8", false},
      {"/p/site/a%20b.html", "192.168.1.20", 200, "percent", "text/html; charset=utf-8", false},
      {"/p/site/a b.html", "127.0.0.1", 404, "not found", "text/plain; charset=UTF-8", false},
      {"/p/site/style.css?v=2", "127.0.0.1", 200, "body{}", "text/css; charset=utf-8", false},
      {"/p/site/missing.css", "127.0.0.1", 404, "not found", "text/plain; charset=UTF-8", false},
      {"/p/", "127.0.0.1", 404, "not found", "text/plain; charset=UTF-8", false},
  };
  for (const Case& c : cases) {
    HttpResponse r = call_route("GET", c.target, "", {}, c.remote);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(header_of(r, "Content-Type"), c.type) << c.target;
    expect_cors(r, c.cors, c.target);
  }
}

// A page of a project answered on the UI's origin (a "Host" of 127.0.0.1 or none) runs
// sandboxed (an opaque origin); the requests that such a page makes for its own files
// ("Origin: null": module scripts, fetches) may read them. A sandboxed frame of another
// site, or a page of another project, says "null" too, but names no page of this
// project in "Referer": it reads nothing. On the page host and under a local-network
// address a page is a plain page. The shell bundle is the program's own: never
// sandboxed, and no other origin may frame it.
TEST_F(StaticFiles, PagesAreSandboxedOnlyOnTheProgramsOrigin) {
  const std::string sandbox = "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";
  const std::string frames = "frame-ancestors 'self'";
  using H = std::vector<std::pair<std::string, std::string>>;
  const std::string own = "http://127.0.0.1:4272";
  const std::string page = "http://localhost:4272";
  struct Case {
    std::string target;
    H headers;
    std::string policy, allow_origin;
  } cases[] = {
      {"/preview/site/", {}, sandbox, own},
      {"/preview/site/", {{"Host", "127.0.0.1:4272"}}, sandbox, own},
      {"/preview/site/logo.PNG", {{"Origin", own}}, sandbox, own},
      {"/preview/site/sub/", {{"Origin", "null"}, {"Referer", own + "/preview/site/"}}, sandbox, "null"},
      {"/preview/site/sub/", {{"Origin", "null"}, {"Referer", own + "/preview/site?x#y"}}, sandbox, "null"},
      {"/preview/site/sub/", {{"Origin", "null"}}, sandbox, own},
      {"/preview/site/sub/", {{"Origin", "null"}, {"Referer", "https://other.example/preview/site/"}}, sandbox, own},
      {"/preview/site/sub/", {{"Origin", "null"}, {"Referer", own + "/preview/other/"}}, sandbox, own},
      {"/preview/site/sub/", {{"Origin", "null"}, {"Referer", own + "/preview/sitex/"}}, sandbox, own},
      {"/preview/site/sub/", {{"Origin", "null"}, {"Referer", own + "/p/site/"}}, sandbox, own},
      {"/preview/site/sub/", {{"Origin", "null"}, {"Referer", own + "0/preview/site/"}}, sandbox, own},
      {"/preview/site/sub/", {{"Origin", "null"}, {"Referer", own + "/x?/preview/site/"}}, sandbox, own},
      {"/p/site/", {}, sandbox, ""},
      {"/p/site/style.css", {{"Origin", "null"}}, sandbox, ""},
      {"/p/site/style.css", {{"Origin", "https://other.example"}}, sandbox, ""},
      // The page host and the local-network address.
      {"/preview/site/", {{"Host", "localhost:4272"}}, "", own},
      {"/preview/site/logo.PNG", {{"Host", "localhost:4272"}, {"Origin", page}}, "", own},
      {"/preview/site/sub/", {{"Origin", "null"}, {"Referer", page + "/preview/site/"}, {"Host", "localhost:4272"}},
       "", "null"},
      {"/p/site/", {{"Host", "localhost:4272"}}, "", ""},
      {"/p/site/", {{"Host", "192.168.1.10:4272"}}, "", ""},
      {"/p/site/style.css", {{"Origin", "null"}, {"Referer", "http://192.168.1.10:4272/p/site/"},
                             {"Host", "192.168.1.10:4272"}}, "", "null"},
      {"/p/site/style.css", {{"Origin", "null"}, {"Referer", own + "/p/site/"}, {"Host", "192.168.1.10:4272"}}, "", ""},
      {"/", {}, frames, own},
      {"/assets/app.js", {}, frames, own},
  };
  for (const Case& c : cases) {
    HttpResponse r = call_route("GET", c.target, "", c.headers);
    std::string what = c.target + " " + ::testing::PrintToString(c.headers);
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_EQ(header_of(r, "Content-Security-Policy"), c.policy) << what;
    EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), c.allow_origin) << what;
    EXPECT_EQ(header_of(r, "X-Frame-Options"), c.policy == frames ? "SAMEORIGIN" : "") << what;
  }
}

TEST_F(StaticFiles, NamedPipeIsNotWaitedFor) {
  // A folder may hold a pipe (an agent run can make anything); opening it for reading
  // would block the request thread until a writer comes.
  const fs::path fifo = testing::shared_data_dir() / "published" / "site" / "pipe.html";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  HttpResponse published = call_route("GET", "/p/site/pipe.html");
  EXPECT_EQ(published.status, 404);
  const fs::path in_shell = shell_ / "pipe.js";
  ASSERT_EQ(::mkfifo(in_shell.c_str(), 0600), 0);
  HttpResponse shell = call_route("GET", "/pipe.js");
  EXPECT_EQ(shell.body, SHELL_INDEX);  // not a regular file: the start page
}

TEST_F(StaticFiles, LinksServeOnlyWhatLiesInsideTheirSite) {
  // Links an agent run can leave in a project, or anyone in the published folder: each
  // counts as what it leads to, and only what lies inside its own site is served.
  const fs::path& data = testing::shared_data_dir();
  const fs::path root = data.parent_path();
  const fs::path projects = data / "projects";
  const fs::path published = data / "published";
  testing::write_text(root / "home" / ".ssh" / "id_ed25519", SECRET);
  testing::write_text(projects / "other" / "page.html", "another project");
  struct Link {
    fs::path target, at;
    bool directory;
  } links[] = {
      {root / "secret.txt", projects / "site" / "key.txt", false},   // out, absolute
      {"../../secret.txt", projects / "site" / "rel.txt", false},    // out, relative
      {"../..", projects / "site" / "up", true},                      // a folder out
      {root / "home", projects / "linked", true},                     // the project itself
      {"../other/page.html", projects / "site" / "next.html", false}, // into another project
      {"index.html", projects / "site" / "alias.html", false},        // inside: served
      {"sub", projects / "site" / "docs", true},                      // inside: served
      {root / "home", published / "home", true},
      {root / "secret.txt", published / "site" / "key.txt", false},
      {"style.css", published / "site" / "alias.css", false},
  };
  for (const Link& l : links) {
    fs::remove(l.at);
    if (l.directory) fs::create_directory_symlink(l.target, l.at);
    else fs::create_symlink(l.target, l.at);
  }
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/preview/site/key.txt", 404, "not found"},
      {"/preview/site/rel.txt", 404, "not found"},
      {"/preview/site/up/secret.txt", 404, "not found"},
      {"/preview/linked/.ssh/id_ed25519", 404, "not found"},
      {"/preview/site/next.html", 404, "not found"},
      {"/preview/other/page.html", 200, "another project"},
      {"/preview/site/alias.html", 200, "site index"},
      {"/preview/site/docs/", 200, "sub index"},
      {"/preview/./site/alias.html", 200, "site index"},
      {"/p/home/.ssh/id_ed25519", 404, "not found"},
      {"/p/site/key.txt", 404, "not found"},
      {"/p/site/alias.css", 200, "body{}"},
  };
  for (const Case& c : cases) {
    HttpResponse r = call_route("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  for (const Link& l : links) fs::remove(l.at);
}

TEST_F(StaticFiles, NoRouteLeavesItsRoot) {
  // How each route treats an attempt: refused outright, or a plain (missing) name
  // inside the root: the shell's start page, 404 elsewhere.
  enum Kind { Refused, LiteralName, RootedForSitesOnly };
  const std::string secret_path = (testing::shared_data_dir() / "secret.txt").string();
  struct Case {
    std::string relative;
    Kind kind;
  } cases[] = {
      {"../secret.txt", Refused},
      {"x/../../secret.txt", Refused},
      {"x/../../other", Refused},
      {"..\\secret.txt", Refused},
      {"x\\..\\..\\secret.txt", Refused},
      {"x/..\\../secret.txt", Refused},
      {"..  /secret.txt", Refused},
      {".../secret.txt", Refused},
      {".. ./secret.txt", Refused},
      {"x/....", Refused},
      {"..", Refused},
      {"x/..", Refused},  // stays inside, but the component alone is refused
      {"..?/secret.txt", Refused},  // the cut leaves ".."
      {std::string("..\0/secret.txt", 14), Refused},
      {"\\" + secret_path, Refused},
      {"C:/secret.txt", Refused},
      {"c:secret.txt", Refused},
      {"C:\\secret.txt", Refused},
      {"/" + secret_path, RootedForSitesOnly},
      {"%2e%2e/secret.txt", LiteralName},
      {"%2E%2E%2Fsecret.txt", LiteralName},
      {".%2e/secret.txt", LiteralName},
      {"..%5csecret.txt", LiteralName},
      {"..a/secret.txt", LiteralName},
      {" ../secret.txt", LiteralName},  // a leading space is part of the name
      {"x/./secret.txt", LiteralName},
  };
  for (const Case& c : cases) {
    const std::pair<std::string, bool> routes[] = {
        {"/" + c.relative, true}, {"/preview/" + c.relative, false}, {"/p/" + c.relative, false}};
    for (const auto& [target, is_shell] : routes) {
      HttpResponse r = call_route("GET", target);
      EXPECT_EQ(r.body.find(SECRET), std::string::npos) << target;
      Kind kind = c.kind == RootedForSitesOnly ? (is_shell ? LiteralName : Refused) : c.kind;
      if (kind == Refused) {
        EXPECT_EQ(r.status, 403) << target;
        EXPECT_EQ(r.body, "forbidden") << target;
        EXPECT_EQ(header_of(r, "Content-Type"), "text/plain; charset=UTF-8") << target;
      } else if (is_shell) {
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, SHELL_INDEX) << target;
      } else {
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "not found") << target;
      }
    }
  }
}

}  // namespace
}  // namespace loomwise
