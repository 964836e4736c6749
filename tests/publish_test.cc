// Local publishing with real npm and node: static projects, projects built by the
// fixture build tests/fixtures/build-site.js, and the publish route's guard.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "projects/dev_servers.h"
#include "projects/names.h"
#include "projects/publish.h"
#include "server/control_server.h"
#include "support/http_client.h"
#include "support/npm_projects.h"
#include "support/scoped_env.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::call_route;
using testing::shared_data_dir;
using testing::TempDir;
using testing::write_text;

const fs::path BUILD = fs::path(LOOMWISE_SOURCE_DIR) / "tests" / "fixtures" / "build-site.js";

// Every file and link below `root` as a relative path, directories left out.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (!it->is_directory() || it->is_symlink())
      files.insert(fs::relative(it->path(), root).string());
  return files;
}

std::string expected_url(const std::string& slug) {
  return "http://" + local_network_address() + ":4272/p/" + slug + "/";
}

class Publishing : public testing::NpmProjects {
 protected:
  fs::path published() const { return shared_data_dir() / "published"; }

  // An empty project directory under the projects directory.
  fs::path make_dir(const std::string& name) {
    fs::path dir = projects_dir() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    made_.push_back(dir);
    made_.push_back(published() / project_slug(name));
    return dir;
  }
  // A project whose "build" script runs the fixture build with `args`.
  fs::path make_built(const std::string& name, const std::string& args) {
    fs::path dir = make_dir(name);
    write_text(dir / "package.json",
               R"({"private":true,"scripts":{"build":)" +
                   json_quote("node " + json_quote(BUILD.string()) + " " + args) + "}}");
    fs::create_directories(dir / "node_modules");
    return dir;
  }
};

TEST_F(Publishing, StaticProjectPublishesItsFilesWithoutPrivateOnesAtAnyDepth) {
  fs::path dir = make_dir("My Site");
  for (const char* file :
       {"index.html", "css/site.css", ".git/config", ".env", ".env.local", ".DS_Store",
        "node_modules/lib/index.js", "pages/about.html", "pages/.git/HEAD", "pages/.env",
        "pages/node_modules/x.js", "pages/deep/.DS_Store", "Node_Modules/kept.js", ".envrc",
        ".well-known/security.txt"})
    write_text(dir / file, std::string("content of ") + file);

  HttpResponse r = call_route("POST", "/api/publish", "{\"dir\":" + json_quote(dir.string()) + "}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"url\":" + json_quote(expected_url("my-site")) + "}");
  EXPECT_EQ(files_below(published() / "my-site"),
            (std::set<std::string>{"index.html", "css/site.css", "pages/about.html",
                                   "Node_Modules/kept.js", ".envrc", ".well-known/security.txt"}));
  EXPECT_EQ(read_file(published() / "my-site" / "css/site.css"), "content of css/site.css");

  // Served by the control server as another machine would ask for it.
  std::optional<testing::WireResponse> page =
      testing::http_request(testing::test_server_port(), "GET", "/p/my-site/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "content of index.html");
  std::optional<testing::WireResponse> env =
      testing::http_request(testing::test_server_port(), "GET", "/p/my-site/.env");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->status, 404);
}

TEST_F(Publishing, PublishingAgainReplacesTheEarlierCopy) {
  fs::path dir = make_dir("again");
  write_text(dir / "index.html", "<h1>one</h1>");
  write_text(dir / "old.html", "old");
  ASSERT_TRUE(publish_project(published(), dir).ok());
  fs::remove(dir / "old.html");
  write_text(dir / "index.html", "<h1>two</h1>");
  write_text(published() / "again" / "stray.txt", "left by a partial copy");
  ASSERT_TRUE(publish_project(published(), dir).ok());
  EXPECT_EQ(files_below(published() / "again"), (std::set<std::string>{"index.html"}));
  EXPECT_EQ(read_file(published() / "again" / "index.html"), "<h1>two</h1>");
}

TEST_F(Publishing, EntriesRenamedOrDeletedDuringTheCopyAreLeftOut) {
  fs::path dir = make_dir("busy-site");
  // Enough files that each copy takes a while, so the saves below land inside it.
  for (int i = 0; i < 300; ++i)
    write_text(dir / ("part" + std::to_string(i % 6)) / ("page" + std::to_string(i) + ".html"), "page");
  write_text(dir / "index.html", "<h1>saved 0</h1>");

  // Saves as editors make them: a swap file written, the new content written beside the
  // page and renamed over it, the swap file deleted; and a cache folder that a tool
  // fills and removes again.
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    for (int n = 1; !stop; ++n) {
      write_text(dir / ".index.html.swp", "swap");
      write_text(dir / "index.html.new", "<h1>saved " + std::to_string(n) + "</h1>");
      fs::rename(dir / "index.html.new", dir / "index.html");
      fs::remove(dir / ".index.html.swp");
      for (int i = 0; i < 4; ++i) write_text(dir / "part3" / ".cache" / std::to_string(i), "c");
      fs::remove_all(dir / "part3" / ".cache");
    }
  });
  const std::string body = "{\"dir\":" + json_quote(dir.string()) + "}";
  for (int i = 0; i < 15; ++i) {
    std::optional<testing::WireResponse> r =
        testing::http_request(testing::test_server_port(), "POST", "/api/publish", body,
                              {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "publish " << i << ": " << r->body;
    std::optional<std::string> page = read_file(published() / "busy-site" / "index.html");
    ASSERT_TRUE(page) << "publish " << i;
    EXPECT_TRUE(page->starts_with("<h1>saved ")) << *page;
  }
  stop = true;
  editor.join();
}

TEST_F(Publishing, BuiltProjectsPublishTheirFirstOutputFolder) {
  const struct {
    std::string args;
    std::string published_from;
  } cases[] = {
      {"build dist", "dist"},  // both exist: "dist" wins
      {"out", "out"},
      {"public build", "build"},
      {".output/public", ".output/public"},
  };
  for (const auto& c : cases) {
    fs::path dir = make_built("built", c.args);
    write_text(dir / "index.html", "<h1>source, not the site</h1>");
    Result<std::string> url = publish_project(published(), dir);
    ASSERT_TRUE(url.ok()) << c.args << ": " << url.error();
    EXPECT_EQ(*url, expected_url("built"));
    EXPECT_EQ(files_below(published() / "built"),
              (std::set<std::string>{"index.html", "assets/app.js"}))
        << c.args;
    EXPECT_EQ(read_file(published() / "built" / "index.html"),
              "<h1>built into " + c.published_from + "</h1>\n")
        << c.args;
  }
  std::optional<testing::WireResponse> script =
      testing::http_request(testing::test_server_port(), "GET", "/p/built/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, "console.log(\"app\");\n");
}

// A build script that ends in a Vite build is told the path the site is published
// under; any other is run as it is written. The project's own "vite" here writes the
// arguments it got into the page it builds.
TEST_F(Publishing, AViteBuildIsToldThePublishedPath) {
  const struct {
    std::string script, vite_got;
  } cases[] = {
      {"vite build", "build --base=/p/vite-app/"},
      {"true && vite   build --mode site", "build --mode site --base=/p/vite-app/"},
      {"true; ./node_modules/.bin/vite build", "build --base=/p/vite-app/"},
      {"vite build && true", "build"},
      {"vite", ""},
  };
  for (const auto& c : cases) {
    fs::path dir = make_dir("Vite App");
    write_text(dir / "node_modules" / ".bin" / "vite", "#!/bin/sh\nmkdir -p dist\necho \"$*\" > dist/index.html\n");
    fs::permissions(dir / "node_modules" / ".bin" / "vite", fs::perms::owner_all);
    write_text(dir / "package.json", R"({"private":true,"scripts":{"build":)" + json_quote(c.script) + "}}");
    Result<std::string> url = publish_project(published(), dir);
    ASSERT_TRUE(url.ok()) << c.script << ": " << url.error();
    EXPECT_EQ(read_file(published() / "vite-app" / "index.html"), c.vite_got + "\n") << c.script;
  }
}

TEST_F(Publishing, InstallsDependenciesFirstWhenThereIsNoNodeModules) {
  fs::path dir = make_dir("needs-install");
  write_text(dir / "vendor" / "greeting" / "package.json",
             R"({"name":"greeting","version":"1.0.0","main":"index.js"})");
  write_text(dir / "vendor" / "greeting" / "index.js", "module.exports = 'installed';\n");
  // The build needs the dependency, which only the install puts into node_modules.
  const std::string build =
      "node -e \"require('greeting')\" && node " + json_quote(BUILD.string()) + " dist";
  write_text(dir / "package.json",
             R"({"private":true,"dependencies":{"greeting":"file:vendor/greeting"},"scripts":{"build":)" +
                 json_quote(build) + "}}");
  Result<std::string> url = publish_project(published(), dir);
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_TRUE(fs::exists(dir / "node_modules" / "greeting" / "index.js"));
  EXPECT_EQ(read_file(published() / "needs-install" / "index.html"), "<h1>built into dist</h1>\n");
}

TEST_F(Publishing, FailuresAnswerTheirMessagesAndStageNothing) {
  const std::string build_failed = "The project's build failed — check it builds locally first.";
  const struct {
    const char* name;
    std::string package;  // "" for no package.json
    bool index_html;
    std::string message;
  } cases[] = {
      {"fails", R"({"scripts":{"build":)" + json_quote("node " + BUILD.string() + " fail") + "}}",
       true, build_failed},
      // A build member that is not text is still a build script: npm then refuses it.
      {"null-build", R"({"scripts":{"build":null}})", true, build_failed},
      {"no-output", R"({"scripts":{"build":"node -e 0"}})", true,
       "Build finished but no output folder (dist/build/out/public) was found."},
      {"empty", "", false,
       "No web project here — need an index.html or a package.json build script."},
      {"only-dev", R"({"scripts":{"dev":"vite"}})", false,
       "No web project here — need an index.html or a package.json build script."},
  };
  for (const auto& c : cases) {
    fs::path dir = make_dir(c.name);
    if (!c.package.empty()) {
      write_text(dir / "package.json", c.package);
      fs::create_directories(dir / "node_modules");
    }
    if (c.index_html) write_text(dir / "index.html", "<h1>static</h1>");
    HttpResponse r =
        call_route("POST", "/api/publish", "{\"dir\":" + json_quote(dir.string()) + "}");
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, "{\"error\":" + json_quote(c.message) + "}") << c.name;
    EXPECT_FALSE(fs::exists(published() / c.name)) << c.name;
  }
  EXPECT_EQ(publish_project(published(), projects_dir() / "no-such-project").error(),
            "Project directory not found.");
}

// An install or a build that never ends is stopped at LOOMWISE_BUILD_LIMIT_SECONDS with
// everything it started (the node under npm), and the publish says which step it was;
// a preview whose install never ends gives no address.
TEST_F(Publishing, PackageStepsThatNeverEndAreStoppedAtTheLimit) {
  testing::ScopedEnv limit("LOOMWISE_BUILD_LIMIT_SECONDS", "3");
  // Writes its pid beside the project and waits for ever.
  const std::string forever = "node -e \"require('fs').writeFileSync('hung.pid', String(process.pid)); setInterval(() => {}, 1000)\"";
  const struct {
    const char* name;
    const char* scripts;  // members of "scripts" besides the hung one
    const char* hung;     // the script that never ends
    bool installed;       // node_modules present
    std::function<std::string(const fs::path&)> run;
    std::string said;
  } cases[] = {
      {"build-hangs", "", "build", true, [&](const fs::path& dir) { return publish_project(published(), dir).error(); },
       "`npm run build` did not finish within 3 seconds and was stopped."},
      {"install-hangs", R"("build":"node -e 0",)", "install", false,
       [&](const fs::path& dir) { return publish_project(published(), dir).error(); },
       "`npm install` did not finish within 3 seconds and was stopped."},
      {"preview-install-hangs", R"("dev":"node -e 0",)", "install", false,
       [&](const fs::path& dir) { return ensure_dev_server(dir.filename().string(), dir).value_or("no address"); },
       "no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = make_dir(c.name);
    write_text(dir / "package.json", std::string(R"({"private":true,"scripts":{)") + c.scripts + "\"" + c.hung +
                                         "\":" + json_quote(forever) + "}}");
    if (c.installed) fs::create_directories(dir / "node_modules");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(c.run(dir), c.said);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    std::optional<std::string> pid = read_regular_file(dir / "hung.pid");
    ASSERT_TRUE(pid) << "the hung step never began";
    // Killed with its group; reaped by whoever inherited it.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      std::optional<std::string> stat = read_regular_file("/proc/" + *pid + "/stat");
      gone = !stat || stat->find(") Z ") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the node under npm still runs";
    EXPECT_FALSE(fs::exists(published() / c.name));
  }
}

TEST_F(Publishing, BuildWithAMissingPackageManagerSaysWhatCouldNotRun) {
  if (find_program("pnpm")) GTEST_SKIP() << "pnpm is installed here";
  fs::path dir = make_built("pnpm-project", "dist");
  write_text(dir / "pnpm-lock.yaml", "");
  EXPECT_EQ(publish_project(published(), dir).error(),
            "Could not run `pnpm run build`: No such file or directory");
}

TEST_F(Publishing, RouteRefusesEveryDirOutsideTheProjectsDirectoryAndRunsNothing) {
  // A buildable project beside "projects": publishing it would write "dist".
  const fs::path outside = shared_data_dir() / "outside";
  write_text(outside / "package.json",
             R"({"scripts":{"build":)" + json_quote("node " + BUILD.string() + " dist") + "}}");
  fs::create_directories(outside / "node_modules");
  made_.push_back(outside);
  fs::path inside = make_dir("inside");
  write_text(inside / "index.html", "<h1>inside</h1>");
  write_text(inside / "file.txt", "not a directory");

  const std::string projects = projects_dir().string();
  const std::string dirs[] = {
      "{}",
      R"({"dir":""})",
      R"({"dir":42})",
      R"({"dir":null})",
      "not json",
      "{\"dir\":" + json_quote(shared_data_dir().string()) + "}",
      "{\"dir\":" + json_quote(projects) + "}",
      "{\"dir\":" + json_quote(projects + "/") + "}",
      "{\"dir\":" + json_quote(outside.string()) + "}",
      "{\"dir\":" + json_quote(projects + "/../outside") + "}",
      "{\"dir\":" + json_quote(projects + "/inside/../../outside") + "}",
      "{\"dir\":" + json_quote(projects + "/./inside") + "}",
      "{\"dir\":" + json_quote(fs::relative(inside, fs::current_path()).string()) + "}",
      "{\"dir\":" + json_quote(projects + "/inside/file.txt") + "}",
      "{\"dir\":" + json_quote(projects + "/missing") + "}",
      R"({"dir":"/"})",
  };
  for (const std::string& body : dirs) {
    HttpResponse r = call_route("POST", "/api/publish", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"error":"No project open to publish yet."})") << body;
  }
  EXPECT_FALSE(fs::exists(outside / "dist"));
  EXPECT_FALSE(fs::exists(published() / "outside"));
  EXPECT_FALSE(fs::exists(published() / "inside"));
}

TEST(CopySiteTree, LinksNeitherLoopNorReachOutside) {
  testing::isolate_environment();
  TempDir root;
  const fs::path site = root / "site";
  write_text(site / "index.html", "<h1>home</h1>");
  write_text(site / "docs/guide.html", "guide");
  write_text(root / "secret.txt", "private");
  fs::create_directory_symlink("..", site / "docs" / "loop");  // a cycle back to the site
  fs::create_directory_symlink(root.path(), site / "up");      // a tree outside
  fs::create_symlink("index.html", site / "home.html");         // a file inside: its content
  fs::create_symlink(root / "secret.txt", site / "secret.txt"); // a file outside
  fs::create_symlink("missing.html", site / "dangling.html");
  // Links to what the skip list keeps back stay out like the entries themselves.
  write_text(site / ".env", "TOKEN=secret");
  write_text(site / ".git/config", "url = https://user:token@example.invalid/x.git");
  write_text(site / "docs/node_modules/lib/index.js", "module");
  fs::create_symlink(".env", site / "config.txt");
  fs::create_symlink(".git/config", site / "gitcfg.txt");
  fs::create_symlink("../.env", site / "docs" / "env.txt");
  fs::create_symlink("node_modules/lib/index.js", site / "docs" / "lib.js");
  fs::create_directory_symlink(".git", site / "repo");

  Status copied = copy_site_tree(site, root / "out");
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(files_below(root / "out"),
            (std::set<std::string>{"index.html", "docs/guide.html", "home.html"}));
  EXPECT_FALSE(fs::is_symlink(root / "out" / "home.html"));
  EXPECT_EQ(read_file(root / "out" / "home.html"), "<h1>home</h1>");
}

TEST(CopySiteTree, FirstErrorEndsTheCopy) {
  testing::isolate_environment();
  TempDir root;
  write_text(root / "blocker", "a file where the destination directory should be");
  write_text(root / "site" / "index.html", "x");
  EXPECT_FALSE(copy_site_tree(root / "site", root / "blocker" / "out").ok());
  EXPECT_FALSE(copy_site_tree(root / "no-such-site", root / "out").ok());
}

TEST(LocalNetworkAddress, FallsBackToLoopbackWithoutARoute) {
  // Connecting a plain UDP socket to the broadcast address is refused: no route.
  EXPECT_EQ(local_network_address("255.255.255.255"), "127.0.0.1");
  EXPECT_EQ(local_network_address("not an address"), "127.0.0.1");
  in_addr parsed{};
  EXPECT_EQ(::inet_pton(AF_INET, local_network_address().c_str(), &parsed), 1);
}

}  // namespace
}  // namespace loomwise
