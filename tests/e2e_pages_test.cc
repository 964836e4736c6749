// The pages of projects in real browsers: Debian's Chromium (headless, through
// tests/fixtures/browser/chromium_dump_dom.py) and a WebKitGTK web view under Xvfb
// (tests/fixtures/browser/webkit_dump_dom.cc), each opening an address and giving back
// the document it ends with once the page says it is done. The control server listens as the
// program's does, on every address of this test's own network: 127.0.0.1 is the
// designer's machine, 10.9.9.9 its local-network address (a request from there counts as
// a visitor's), and 10.9.9.8 another site, a plain static server that also serves the
// reference copy of each page.
//
// The probe page (tests/fixtures/browser/probe) writes into the page what worked; a
// page of a project must work as that same page from the plain static server does, and
// reach neither the program's routes nor the account token.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "projects/publish.h"
#include "server/control_server.h"
#include "support/http_client.h"
#include "support/test_env.h"
#include "support/vite_cache.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::shared_data_dir;

const fs::path FIXTURES = fs::path(LOOMWISE_SOURCE_DIR) / "tests" / "fixtures" / "browser";
const fs::path WEBKIT_DUMP_DOM = fs::path(LOOMWISE_BINARY_DIR) / "webkit_dump_dom";
const fs::path FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* LAN = "10.9.9.9";
constexpr const char* OTHER = "10.9.9.8";
constexpr const char* TOKEN = "secret-account-token";

// The document that a browser ends with at `url`, or why there is none.
using DumpDom = Result<std::string> (*)(const std::string& url);

Result<std::string> dom_of(Command command) {
  command.out = command.err = Stdio::Pipe;
  Result<Output> run = run_command(command, {}, std::chrono::milliseconds(90s));
  if (!run) return make_error(command.program + ": " + run.error());
  if (run->out.find("<html") == std::string::npos)
    return make_error(command.program + " exit " + std::to_string(run->status) + ": " + run->err.substr(0, 2000));
  return run->out;
}

Result<std::string> chromium_dom(const std::string& url) {
  return dom_of(Command{.program = "python3", .args = {(FIXTURES / "chromium_dump_dom.py").string(), url, "15000"}});
}

Result<std::string> webkit_dom(const std::string& url) {
  return dom_of(Command{.program = "xvfb-run",
                        .args = {"-a", "-s", "-nolisten tcp", WEBKIT_DUMP_DOM.string(), url, "15000"}});
}

struct Browser {
  const char* name;
  DumpDom dump;
};
const Browser BROWSERS[] = {{"chromium", chromium_dom}, {"webkit", webkit_dom}};

// The JSON report that a page wrote into its <pre id="result">.
Json report_in(const std::string& dom) {
  const std::string open = "<pre id=\"result\">";
  size_t at = dom.find(open);
  if (at == std::string::npos) return Json();
  at += open.size();
  std::string text = dom.substr(at, dom.find("</pre>", at) - at);
  for (auto [entity, plain] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
    for (size_t i; (i = text.find(entity)) != std::string::npos;) text.replace(i, std::string_view(entity).size(), plain);
  return parse_json(text).value_or(Json());
}

class Pages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::isolate_environment();
    const fs::path& data = shared_data_dir();
    for (const char* address : {LAN, OTHER})
      (void)run_command(Command{.program = "ip", .args = {"addr", "add", std::string(address) + "/32", "dev", "lo"}},
                        {}, 5000ms);
    // The probe as a preview, as a published site and on the plain static server.
    const fs::path web = data.parent_path() / "web";
    for (const fs::path& site : {data / "projects" / "site", data / "published" / "site", web / "site"}) {
      fs::create_directories(site);
      fs::copy(FIXTURES / "probe", site, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      if (fs::exists(FONT)) fs::copy_file(FONT, site / "font.ttf", fs::copy_options::overwrite_existing);
    }
    fs::copy(FIXTURES / "other", web / "other", fs::copy_options::recursive);
    testing::write_text(data / "auth" / "session.json",
                        std::string(R"({"email":"d@example.org","token":")") + TOKEN + "\"}");

    std::thread([published = data / "published"] { run_control_server(published); }).detach();
    static_server_ = new Child();
    Command serve{.program = "python3", .args = {(FIXTURES / "static_server.py").string(), web.string(), OTHER}};
    serve.out = Stdio::Pipe;
    serve.err = Stdio::Inherit;
    if (Result<Child> started = spawn(serve)) {
      *static_server_ = std::move(started.value());
      std::string port;
      pollfd p{static_server_->stdout_fd(), POLLIN, 0};
      char c;
      while (::poll(&p, 1, 10000) > 0 && ::read(static_server_->stdout_fd(), &c, 1) == 1 && c != '\n') port += c;
      other_ = std::string("http://") + OTHER + ":" + port;
    }
  }
  static void TearDownTestSuite() {
    if (static_server_) static_server_->kill();
    delete static_server_;
    static_server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(find_program("chromium")) << "Debian's chromium is needed (scripts/install-deps installs it)";
    ASSERT_TRUE(fs::exists(WEBKIT_DUMP_DOM)) << WEBKIT_DUMP_DOM;
    ASSERT_TRUE(find_program("xvfb-run")) << "xvfb-run is needed (scripts/install-deps installs it)";
    ASSERT_TRUE(fs::exists(FONT)) << FONT << " (fonts-dejavu-core)";
    ASSERT_FALSE(other_.ends_with(":")) << "the plain static server did not start";
    bool up = false;
    for (int i = 0; i < 100 && !(up = testing::http_request(CONTROL_PORT, "GET", "/p/").has_value()); ++i)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(up) << "the control server did not start";
  }

  static Child* static_server_;
  static std::string other_;
};

Child* Pages::static_server_ = nullptr;
std::string Pages::other_;

// Every feature of the probe, as the plain static server's copy gets it in each browser:
// module scripts, its own files, storage, cookies, routing, workers and fonts.
const char* const FEATURES[] = {"module",  "fetch",     "localStorage", "sessionStorage", "cookie",
                                "indexedDB", "pushState", "worker",       "font"};

TEST_F(Pages, APageOfAProjectWorksAsOnAStaticHostAndReachesNoRoute) {
  const std::string lan = std::string("http://") + LAN + ":4272";
  struct Case {
    std::string name, url, origin;
  } cases[] = {
      {"plain static server", other_ + "/site/", other_},
      {"published, from the local network", lan + "/p/site/", lan},
      {"published, at the loopback address", "http://127.0.0.1:4272/p/site/", "http://localhost:4272"},
      {"preview", "http://127.0.0.1:4272/preview/site/", "http://localhost:4272"},
      {"preview at the page host", "http://localhost:4272/preview/site/", "http://localhost:4272"},
  };
  for (const Browser& browser : BROWSERS) {
    for (const Case& c : cases) {
      const std::string what = std::string(browser.name) + ", " + c.name;
      Result<std::string> dom = browser.dump(c.url);
      ASSERT_TRUE(dom.ok()) << what << ": " << dom.error();
      Json report = report_in(*dom);
      ASSERT_TRUE(report.is_object()) << what << ": " << *dom;
      EXPECT_EQ(report.value("origin", ""), c.origin) << what;
      for (const char* feature : FEATURES) EXPECT_EQ(report.value(feature, ""), "ok") << what << ": " << feature;
      // The program's routes: refused on the page's own origin, unreadable at the UI's.
      EXPECT_EQ(report.value("apiByAddress", ""), "refused") << what;
      EXPECT_EQ(report.dump().find(TOKEN), std::string::npos) << what << ": " << report.dump();
      if (c.origin != other_) {
        EXPECT_TRUE(report.value("api", "").starts_with("403 ")) << what << ": " << report.dump();
      }
    }
  }
}

// Another site's page tries a preview's script (which sets a variable) and images, of
// an existing and of a missing project, at the UI's address and at the page host. The
// same loads of the published copy are its reference: the browser makes them and the
// server answers them.
TEST_F(Pages, AnotherSiteReadsNoPreviewAndCannotTellWhichExist) {
  for (const Browser& browser : BROWSERS) {
    for (std::string base : {"http://127.0.0.1:4272", "http://localhost:4272"}) {
      const std::string what = std::string(browser.name) + ", " + base;
      Result<std::string> dom = browser.dump(other_ + "/other/?" + base);
      ASSERT_TRUE(dom.ok()) << what << ": " << dom.error();
      EXPECT_EQ(report_in(*dom), (Json{{"previewScript", "error"},
                                       {"publishedScript", "a designer's private work"},
                                       {"previewImage", "error"},
                                       {"missingImage", "error"},
                                       {"publishedImage", "loaded"}}))
          << what << ": " << *dom;
    }
  }
}

// The Vite app that the scaffold asks for, with Vite's default configuration (assets
// addressed from "/"), published with its real build: from the local network its
// module bundle loads and runs in both browsers.
TEST_F(Pages, APublishedViteAppRunsFromTheLocalNetwork) {
  Result<fs::path> modules = testing::cached_node_modules();
  if (!modules) GTEST_SKIP() << "Vite could not be installed from the npm registry (unreachable?): " << modules.error();
  const fs::path dir = projects_dir() / "vite-site";
  fs::remove_all(dir);
  fs::copy(testing::vite_fixture(), dir, fs::copy_options::recursive);
  fs::copy(*modules, dir / "node_modules", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  Result<std::string> url = publish_project(shared_data_dir() / "published", dir);
  ASSERT_TRUE(url.ok()) << url.error();
  for (const Browser& browser : BROWSERS) {
    Result<std::string> dom = browser.dump(std::string("http://") + LAN + ":4272/p/vite-site/");
    ASSERT_TRUE(dom.ok()) << browser.name << ": " << dom.error();
    EXPECT_NE(dom->find("data-ready=\"yes\""), std::string::npos) << browser.name << ": " << *dom;
  }
}

}  // namespace
}  // namespace loomwise
