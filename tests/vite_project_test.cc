// A real Vite project (tests/fixtures/vite-site) previewed through its dev server and
// published from its build. Vite is installed from the npm registry once into
// .cache/ of the source tree (or $LOOMWISE_TEST_CACHE) and reused by later runs; when
// the registry cannot be reached the tests are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "projects/dev_servers.h"
#include "projects/publish.h"
#include "server/control_server.h"
#include "support/http_client.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::shared_data_dir;

const fs::path FIXTURE = fs::path(LOOMWISE_SOURCE_DIR) / "tests" / "fixtures" / "vite-site";

fs::path cache_dir() {
  const char* custom = std::getenv("LOOMWISE_TEST_CACHE");
  fs::path root = custom && *custom ? fs::path(custom) : fs::path(LOOMWISE_SOURCE_DIR) / ".cache";
  return root / "vite-site";
}

// The fixture's packages installed in the cache: its node_modules, or an error that
// says why it could not be installed. Runs the install at most once per package.json
// content, under a lock that parallel test programs share.
Result<fs::path> cached_node_modules() {
  const fs::path cache = cache_dir();
  std::error_code ec;
  fs::create_directories(cache, ec);
  UniqueFd lock(::open((cache / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) return make_error("cannot lock " + cache.string());

  std::optional<std::string> package = read_file(FIXTURE / "package.json");
  if (!package) return make_error("fixture package.json missing");
  if (read_file(cache / "installed-package.json") == package && fs::is_directory(cache / "node_modules"))
    return cache / "node_modules";

  // A recent failed attempt is not repeated, so that an unreachable registry costs one
  // attempt per run rather than one per test.
  const fs::path failed = cache / "install-failed";
  auto failed_at = fs::last_write_time(failed, ec);
  if (!ec && fs::file_time_type::clock::now() - failed_at < 15min)
    return make_error(read_file(failed).value_or("an earlier attempt failed"));

  fs::remove_all(cache / "node_modules", ec);
  fs::remove(cache / "installed-package.json", ec);
  if (!write_file_atomic(cache / "package.json", *package)) return make_error("cannot write the cache");
  Command install{.program = "npm",
                  .args = {"install", "--no-audit", "--no-fund", "--no-update-notifier",
                           "--fetch-retries=0", "--fetch-timeout=30000"}};
  install.cwd = cache;
  install.env = {{"npm_config_cache", (cache / "npm").string()},
                 {"npm_config_userconfig", (cache / "npmrc").string()},
                 {"npm_config_offline", "false"}};
  install.out = install.err = Stdio::Pipe;
  Result<Output> run = run_command(install, {}, std::chrono::milliseconds(240s));
  std::string why;
  if (!run) why = "npm install: " + run.error();
  else if (run->status != 0 || !fs::is_directory(cache / "node_modules" / "vite"))
    why = "npm install failed: " + run->out + run->err;
  if (!why.empty()) {
    (void)write_file_atomic(failed, why.substr(0, 2000));
    return make_error(why.substr(0, 2000));
  }
  fs::remove(failed, ec);
  if (!write_file_atomic(cache / "installed-package.json", *package))
    return make_error("cannot write the cache stamp");
  return cache / "node_modules";
}

class ViteProject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_data_dir();
    ::setenv("npm_config_update_notifier", "false", 1);
  }
  void SetUp() override {
    if (!find_program("npm") || !find_program("node")) GTEST_SKIP() << "npm and node are needed";
    Result<fs::path> modules = cached_node_modules();
    if (!modules)
      GTEST_SKIP() << "Vite could not be installed from the npm registry (unreachable?): "
                   << modules.error();
    dir_ = projects_dir() / "vite-site";
    fs::remove_all(dir_);
    fs::copy(FIXTURE, dir_, fs::copy_options::recursive);
    fs::copy(*modules, dir_ / "node_modules",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void TearDown() override {
    stop_all_dev_servers();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    fs::remove_all(shared_data_dir() / "published" / "vite-site", ec);
  }

  fs::path dir_;
};

Result<std::string> fetch(const std::string& url) {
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
  EXPECT_NE(page->find("/@vite/client"), std::string::npos);  // served by Vite itself
}

TEST_F(ViteProject, PublishesItsBuild) {
  Result<std::string> url = publish_project(shared_data_dir() / "published", dir_);
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_TRUE(url->ends_with(":4272/p/vite-site/")) << *url;
  const fs::path site = shared_data_dir() / "published" / "vite-site";
  std::optional<std::string> index = read_file(site / "index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<h1>Made with Vite</h1>"), std::string::npos);
  EXPECT_EQ(index->find("/@vite/client"), std::string::npos);
  EXPECT_FALSE(fs::exists(site / "node_modules"));

  // The page and the bundle it names, through the control server's "/p/".
  const int port = testing::test_server_port();
  std::optional<testing::WireResponse> page = testing::http_request(port, "GET", "/p/vite-site/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, *index);
  size_t at = index->find("./assets/");
  ASSERT_NE(at, std::string::npos) << *index;
  std::string bundle = index->substr(at + 2, index->find('"', at) - at - 2);
  std::optional<testing::WireResponse> script =
      testing::http_request(port, "GET", "/p/vite-site/" + bundle);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200) << bundle;
  EXPECT_NE(script->body.find("dataset.ready"), std::string::npos);
}

}  // namespace
}  // namespace loomwise
