// The data directory on a file system that fails: a small tmpfs filled to the last
// byte, then the same tmpfs remounted read-only. Restoring, exporting, publishing,
// saving a version, switching a pack, setting the library folder and making a page (a
// new one, and the edit of an existing one) must each give a clear error (or the true
// state), and the earlier page, published site, session and settings files must stay
// exactly as they were. Needs root and mount(8); skipped where mounting is refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "making/core_prompt.h"
#include "server/control_server.h"
#include "support/python_fake.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

bool run(std::vector<std::string> argv, const fs::path& cwd = {}) {
  Command command{.program = argv[0]};
  command.args.assign(argv.begin() + 1, argv.end());
  if (!cwd.empty()) command.cwd = cwd;
  command.out = command.err = Stdio::Pipe;
  Result<Output> out = run_command(command);
  return out.ok() && out->status == 0;
}

std::string git_out(const fs::path& dir, std::vector<std::string> args) {
  Command command{.program = "git", .cwd = dir};
  command.args = std::move(args);
  command.out = command.err = Stdio::Pipe;
  Result<Output> out = run_command(command);
  std::string text = out.ok() ? out->out : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class DiskFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mount_ = testing::isolate_environment() / "small-fs";
    fs::create_directories(mount_);
    mounted_ = ::geteuid() == 0 &&
               run({"mount", "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs", mount_.string()});
    if (!mounted_) return;
    DATA_DIR.set(mount_ / "data");
    // Exports go to $HOME/Downloads: on the failing file system too.
    ::setenv("HOME", (mount_ / "home").c_str(), 1);
    ::setenv("GIT_AUTHOR_NAME", "Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "test@loomwise.test", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "test@loomwise.test", 1);
    model_ = new testing::PythonFake("chat_completions.py");
    ::setenv("LOOMWISE_GATEWAY_URL", model_->base().c_str(), 1);
    ::setenv("LOOMWISE_PROMPT_CORE_URL", (model_->base() + "/core.txt").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
    if (mounted_) run({"umount", "-l", mount_.string()});
  }

  void SetUp() override {
    if (!mounted_) GTEST_SKIP() << "needs root and a permitted mount of a tmpfs";
    // A fresh, writable file system with one project at its second version.
    run({"mount", "-o", "remount,rw", mount_.string()});
    for (const auto& entry : fs::directory_iterator(mount_)) fs::remove_all(entry.path());
    site_ = data() / "projects" / "site";
    fs::create_directories(site_);
    fs::create_directories(mount_ / "home" / "Downloads");
    ASSERT_TRUE(run({"git", "init", "-q"}, site_));
    write_text(site_ / "index.html", "<h1>first</h1>");
    ASSERT_TRUE(run({"git", "add", "-A"}, site_));
    ASSERT_TRUE(run({"git", "commit", "-q", "-m", "first"}, site_));
    first_ = git_out(site_, {"rev-parse", "HEAD"});
    write_text(site_ / "index.html", "<h1>second</h1>");
    ASSERT_TRUE(run({"git", "commit", "-q", "-am", "second"}, site_));
    write_text(data() / "auth" / "session.json", R"({"token":"t"})");
    write_text(data() / "packs.json", R"({"local-library":{"enabled":false}})");
    write_text(data() / "library_path.txt", "/nowhere");
    ASSERT_EQ(post("/api/publish", dir_body()).status, 200);
    // Since that publish the project has grown: publishing again needs more room than
    // the earlier copy frees.
    write_text(site_ / "media" / "photo.bin", std::string(256 * 1024, 'p'));
    kept_.clear();
    for (const auto& entry : fs::recursive_directory_iterator(data()))
      if (entry.is_regular_file() && entry.path().string().find("/.git/") == std::string::npos)
        kept_[entry.path()] = read_file(entry.path()).value_or("?");
  }

  static fs::path data() { return mount_ / "data"; }
  std::string dir_body() const { return "{\"dir\":" + json_quote(site_.string()) + "}"; }

  HttpResponse post(const std::string& target, const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.target = target;
    request.body = body;
    request.remote_addr = "127.0.0.1";
    HttpResponse response;
    route_request(request, response, data() / "published");
    return response;
  }

  void fill_up() {
    std::string block(64 * 1024, 'x');
    int fd = ::open((mount_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    while (::write(fd, block.data(), block.size()) > 0) {}
    while (::write(fd, block.data(), 1) > 0) {}
    ::close(fd);
  }

  // The last event of a make request.
  Json make(const Json& body) {
    const std::string answer = "{\"deltas\":[\"Here it is.\\n\",\"<!doctype html><html><body><h1>new</h1></body></html>\"],"
                               "\"lines\":[\"data: [DONE]\"]}";
    run({"curl", "-s", "-X", "POST", "-d", "[" + answer + "]", model_->base() + "/_script"});
    CORE_PROMPT_CACHE.clear();
    HttpResponse response = post("/api/make", json_compact(body));
    EXPECT_EQ(response.status, 200);
    std::string events = testing::read_stream(response);
    size_t last = events.rfind("data: ");
    if (last == std::string::npos) return Json();
    return parse_json(events.substr(last + 6)).value_or(Json());
  }

  // Every operation fails cleanly and nothing that was there before has changed;
  // `io_error` is the system's description of the file system's refusal.
  void expect_clean_failures(const std::string& io_error) {
    EXPECT_EQ(make({{"text", "change the heading"}, {"project", "site"}}),
              (Json{{"t", "error"}, {"v", io_error}}))
        << "the edit of an existing page";
    EXPECT_EQ(make({{"text", "a brand new page"}}), (Json{{"t", "error"}, {"v", io_error}}))
        << "a new project";

    HttpResponse restore =
        post("/api/restore", "{\"project\":\"site\",\"hash\":" + json_quote(first_) + "}");
    EXPECT_EQ(restore.status, 400) << restore.body;

    HttpResponse exported = post("/api/export", R"({"project":"site"})");
    EXPECT_EQ(exported.status, 500) << exported.body;
    EXPECT_TRUE(fs::is_empty(mount_ / "home" / "Downloads")) << "a failed export leaves nothing";

    HttpResponse published = post("/api/publish", dir_body());
    EXPECT_EQ(published.status, 400) << published.body;
    EXPECT_NE(published.body.find("Could not stage files"), std::string::npos) << published.body;

    // git cannot add the new files: its words say why, not that nothing changed.
    HttpResponse snapshot = post("/api/snapshot", dir_body());
    EXPECT_EQ(snapshot.status, 400) << snapshot.body;
    EXPECT_NE(snapshot.body.find(io_error), std::string::npos) << snapshot.body;

    // The folder asked for is not stored; the answer says so and names the one that is.
    HttpResponse library = post("/api/library", "{\"path\":" + json_quote(site_.string()) + "}");
    EXPECT_EQ(library.status, 400) << library.body;
    EXPECT_EQ(library.body, "{\"error\":" + json_quote(io_error) + ",\"path\":\"/nowhere\",\"count\":0}");

    HttpResponse packs = post("/api/packs", R"({"id":"local-library","enabled":true})");
    EXPECT_EQ(packs.status, 200);
    std::optional<Json> listed = parse_json(packs.body);
    ASSERT_TRUE(listed) << packs.body;
    EXPECT_EQ((*listed)["packs"][0]["enabled"], false)
        << "the answer shows the pack as switched on although that was not saved: " << packs.body;

    for (const auto& [path, text] : kept_)
      EXPECT_EQ(read_file(path).value_or("<gone>"), text) << path;
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      if (entry.is_regular_file() && entry.path().string().find("/.git/") == std::string::npos) {
        EXPECT_TRUE(kept_.count(entry.path())) << "left behind: " << entry.path();
      }
    }
    EXPECT_EQ(git_out(site_, {"log", "-1", "--format=%s"}), "second");
  }

  static fs::path mount_;
  static bool mounted_;
  static testing::PythonFake* model_;
  fs::path site_;
  std::string first_;
  std::map<fs::path, std::string> kept_;
};
fs::path DiskFaults::mount_;
bool DiskFaults::mounted_ = false;
testing::PythonFake* DiskFaults::model_ = nullptr;

TEST_F(DiskFaults, FullFileSystem) {
  fill_up();
  expect_clean_failures("No space left on device");
}

TEST_F(DiskFaults, ReadOnlyFileSystem) {
  ASSERT_TRUE(run({"mount", "-o", "remount,ro", mount_.string()}));
  expect_clean_failures("Read-only file system");
  // Clearing the folder cannot remove its file either: the folder stays, and is named.
  HttpResponse cleared = post("/api/library", R"({"path":""})");
  EXPECT_EQ(cleared.status, 400);
  EXPECT_EQ(cleared.body, R"({"error":"Read-only file system","path":"/nowhere","count":0})");
}

}  // namespace
}  // namespace loomwise
