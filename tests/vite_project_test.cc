// A real Vite project (tests/fixtures/vite-site) previewed through its dev server and
// published from its build. Vite is installed from the npm registry once
// (support/vite_cache.h); when the registry cannot be reached the tests are skipped.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "projects/dev_servers.h"
#include "projects/publish.h"
#include "server/control_server.h"
#include "support/http_client.h"
#include "support/test_env.h"
#include "support/vite_cache.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::cached_node_modules;
using testing::shared_data_dir;

class ViteProject : public ::testing::Test {
 protected:
  // Also turns off npm's update notifier for every npm process that the tests start.
  static void SetUpTestSuite() {
    shared_data_dir();
    ::setenv("npm_config_update_notifier", "false", 1);
  }
  void SetUp() override {
    // The test is skipped, not failed, on machines without npm and node.
    if (!find_program("npm") || !find_program("node")) GTEST_SKIP() << "npm and node are needed";
    // On the first run this waits for a full npm install, or for another test program holding the
    // cache lock.
    Result<fs::path> modules = cached_node_modules();
    if (!modules)
      GTEST_SKIP() << "Vite could not be installed from the npm registry (unreachable?): "
                   << modules.error();
    dir_ = projects_dir() / "vite-site";
    // Clears what an earlier run left behind, since the recursive copy below has no overwrite
    // option and stops at existing files.
    fs::remove_all(dir_);
    fs::copy(testing::vite_fixture(), dir_, fs::copy_options::recursive);
    // copy_symlinks copies links inside node_modules, such as those under .bin, as links instead
    // of copying their targets.
    fs::copy(*modules, dir_ / "node_modules",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void TearDown() override {
    // Stops the Vite dev server, so that it does not outlive the test.
    stop_all_dev_servers();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    // The error_code overload means a publish that never happened does not throw here.
    fs::remove_all(shared_data_dir() / "published" / "vite-site", ec);
  }

  fs::path dir_;
};

Result<std::string> fetch(const std::string& url) {
  // --fail turns an HTTP error status into a nonzero exit, and --max-time caps each fetch at 30
  // seconds.
  Command curl{.program = "curl", .args = {"-s", "--fail", "--max-time", "30", url}};
  curl.out = Stdio::Pipe;
  Result<Output> run = run_command(curl);
  if (!run) return make_error(run.error());
  if (run->status != 0) return make_error("curl exit status " + std::to_string(run->status));
  return run->out;
}

TEST_F(ViteProject, PreviewsThroughItsDevServer) {
  std::optional<std::string> url = ensure_dev_server("vite-site", dir_);
  ASSERT_TRUE(url) << "no address from the Vite dev server";
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:")) << *url;
  Result<std::string> page = fetch(*url);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_NE(page->find("<h1>Made with Vite</h1>"), std::string::npos) << *page;
  // Only the dev server injects its client script.
  EXPECT_NE(page->find("/@vite/client"), std::string::npos);  // served by Vite itself
}

TEST_F(ViteProject, PublishesItsBuild) {
  Result<std::string> url = publish_project(shared_data_dir() / "published", dir_);
  ASSERT_TRUE(url.ok()) << url.error();
  // The published address points at the control server's /p/ path on port 4272.
  EXPECT_TRUE(url->ends_with(":4272/p/vite-site/")) << *url;
  const fs::path site = shared_data_dir() / "published" / "vite-site";
  std::optional<std::string> index = read_file(site / "index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<h1>Made with Vite</h1>"), std::string::npos);
  // A build must not contain the dev client.
  EXPECT_EQ(index->find("/@vite/client"), std::string::npos);
  // Dependencies are not published with the site.
  EXPECT_FALSE(fs::exists(site / "node_modules"));

  // The page and the bundle it names, through the control server's "/p/".
  const int port = testing::test_server_port();
  std::optional<testing::WireResponse> page = testing::http_request(port, "GET", "/p/vite-site/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, *index);
  // Built for the path it is published under, though its configuration gives no base.
  const std::string assets = "/p/vite-site/assets/";
  // Finds the first quoted path under the published assets folder.
  size_t at = index->find("\"" + assets);
  ASSERT_NE(at, std::string::npos) << *index;
  // Takes the text between the opening quote and the next quote: for "/p/vite-site/assets/app.js",
  // at is the opening quote, so the result is /p/vite-site/assets/app.js.
  std::string bundle = index->substr(at + 1, index->find('"', at + 1) - at - 1);
  std::optional<testing::WireResponse> script =
      testing::http_request(port, "GET", bundle);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200) << bundle;
  // The fixture's own script text shows that the bundle served is the built one.
  EXPECT_NE(script->body.find("dataset.ready"), std::string::npos);
}

}  // namespace
}  // namespace loomwise
