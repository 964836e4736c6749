// Saved versions through the real git: the history route and the restore route.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::call_route;
using testing::write_text;

// git in `dir` with a fixed identity; commits get the time `when` when it is given.
std::string git(const fs::path& dir, std::vector<std::string> args, std::string when = "") {
  // The identity is passed with -c, so commits work without any git user configuration.
  Command command{.program = "git", .cwd = dir};
  command.args = {"-c", "user.email=test@loomwise.test", "-c", "user.name=Test"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  // Fixed author and committer times make the commit timestamps, and so the history's "ts",
  // predictable.
  if (!when.empty()) command.env = {{"GIT_COMMITTER_DATE", when}, {"GIT_AUTHOR_DATE", when}};
  command.out = command.err = Stdio::Pipe;
  Result<Output> out = run_command(command);
  // A failing git is reported without stopping the test, and its output is then "".
  EXPECT_TRUE(out.ok() && out->status == 0) << args[0] << ": " << (out.ok() ? out->err : out.error());
  return out.ok() ? out->out : "";
}

std::string head_of(const fs::path& dir, const char* format) {
  // One field of the newest commit in git's format syntax, such as "%H" for the hash or "%s" for
  // the subject; the trailing newline is stripped.
  std::string out = git(dir, {"log", "-1", std::string("--format=") + format});
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

fs::path new_repo(const std::string& name) {
  // Projects live under the shared data directory's "projects", where the routes find them by
  // name.
  fs::path dir = testing::shared_data_dir() / "projects" / name;
  fs::create_directories(dir);
  git(dir, {"init", "-q"});
  return dir;
}

// Writes `page` as the project's page and commits it as `subject`; the commit's hash.
std::string commit_page(const fs::path& dir, const std::string& page, const std::string& subject) {
  write_text(dir / "index.html", page);
  // Stages everything in the project, so the commit holds exactly the written page.
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", subject});
  return head_of(dir, "%H");
}

std::string restore_body(const std::string& project, const std::string& hash) {
  return "{\"project\":" + json_quote(project) + ",\"hash\":" + json_quote(hash) + "}";
}

class HistoryRestore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::shared_data_dir(); }
};

TEST_F(HistoryRestore, NewestThirtyWithTabsInSubjects) {
  // Thirty numbered commits at consecutive seconds, then a newest one with a tab and quotes in its
  // subject.
  fs::path dir = new_repo("long");
  for (int i = 1; i <= 30; ++i)
    git(dir, {"commit", "-q", "--allow-empty", "-m", "commit " + std::to_string(i)},
        "@" + std::to_string(1'700'000'000 + i) + " +0000");
  git(dir, {"commit", "-q", "--allow-empty", "-m", "tab\there \"quoted\""}, "@1700000100 +0000");
  std::string newest = head_of(dir, "%H");

  HttpResponse r = call_route("GET", "/api/history?project=long");
  EXPECT_EQ(r.status, 200);
  std::optional<Json> body = parse_json(r.body);
  ASSERT_TRUE(body) << r.body;
  const Json& history = (*body)["history"];
  ASSERT_EQ(history.size(), 30u);
  // The raw body up to the end of the first entry: members in the order hash, ts, subject, with
  // the tab and quotes escaped.
  EXPECT_EQ(r.body.substr(0, r.body.find("},")),
            R"({"history":[{"hash":")" + newest + R"(","ts":1700000100,"subject":"tab\there \"quoted\"")");
  // The route returns the newest 30, so of 31 commits the oldest, "commit 1", is dropped.
  EXPECT_EQ(history[29]["subject"], "commit 2");  // "commit 1" is the 31st
  EXPECT_EQ(history[29]["ts"], 1'700'000'002);
}

TEST_F(HistoryRestore, InvalidProjectNames) {
  // One character longer than the names the route accepts.
  const std::string long_name(201, 'a');
  // Traversal, a space raw or percent-encoded, an over-long name, an empty name, a missing
  // parameter and no query all get the same 400.
  for (const std::string& query : {std::string("?project=../x"), std::string("?project=a b"),
                                   std::string("?project=a%20b"), "?project=" + long_name,
                                   std::string("?project="), std::string("?other=site"),
                                   std::string("")}) {
    HttpResponse r = call_route("GET", "/api/history" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, R"({"error":"invalid or missing project"})") << query;
  }
  // The restore route checks the project name before the hash, so "abc" plays no part.
  for (const std::string& project : {std::string("../x"), std::string(""), long_name}) {
    HttpResponse r = call_route("POST", "/api/restore", restore_body(project, "abc"));
    EXPECT_EQ(r.status, 400) << project;
    EXPECT_EQ(r.body, R"({"error":"invalid or missing project"})") << project;
  }
}

TEST_F(HistoryRestore, RestoresAVersionAndCommitsIt) {
  fs::path dir = new_repo("site");
  // A CR LF pair and a byte that is not valid UTF-8, so the restored page must match byte for
  // byte.
  const std::string first = "<p>one</p>\r\n\xff\x00 raw bytes\n";
  std::string hash = commit_page(dir, first, "first");
  commit_page(dir, "<p>two</p>", "second");

  HttpResponse r = call_route("POST", "/api/restore", restore_body("site", hash));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"preview":"/preview/site/"})");
  EXPECT_EQ(read_file(dir / "index.html"), first);
  // The restore is saved as a new commit named after the first seven characters of the restored
  // hash, and leaves nothing uncommitted.
  EXPECT_EQ(head_of(dir, "%s"), "Restored " + hash.substr(0, 7));
  EXPECT_EQ(git(dir, {"status", "--porcelain"}), "");
}

TEST_F(HistoryRestore, CommitThatFailsIsAnsweredWithGitsWordsAndThePageStaysRestored) {
  fs::path dir = new_repo("locked");
  std::string hash = commit_page(dir, "<p>one</p>", "first");
  commit_page(dir, "<p>two</p>", "second");
  // As a git that was killed leaves it.
  write_text(dir / ".git" / "index.lock", "");

  HttpResponse r = call_route("POST", "/api/restore", restore_body("locked", hash));
  EXPECT_EQ(r.status, 400);
  std::optional<Json> body = parse_json(r.body);
  ASSERT_TRUE(body) << r.body;
  const std::string error = (*body)["error"];
  // The answer begins with a fixed sentence and then quotes git's own error.
  EXPECT_TRUE(error.starts_with("The page was restored but not saved as a version: ")) << error;
  EXPECT_NE(error.find("index.lock': File exists"), std::string::npos) << error;
  EXPECT_EQ(read_file(dir / "index.html"), "<p>one</p>");
  // The page holds the old version, but no commit was added.
  EXPECT_EQ(head_of(dir, "%s"), "second");
  EXPECT_TRUE(fs::exists(dir / ".git" / "index.lock")) << "the lock is the user's to remove";

  // Once the lock is gone, restoring the same version commits it.
  fs::remove(dir / ".git" / "index.lock");
  EXPECT_EQ(call_route("POST", "/api/restore", restore_body("locked", hash)).status, 200);
  EXPECT_EQ(head_of(dir, "%s"), "Restored " + hash.substr(0, 7));
}

// The page has an unsaved edit that no refused restore may touch.
TEST_F(HistoryRestore, RefusedVersionsLeaveThePage) {
  fs::path dir = new_repo("kept");
  std::string hash = commit_page(dir, "<p>old</p>", "old");
  write_text(dir / "index.html", "<p>current, not saved</p>");

  // -h, HEAD and abc~1 never reach git (HEAD would name a real version); the others
  // are hexadecimal but name nothing in the repository.
  for (const std::string& bad : {std::string("-h"), std::string("HEAD"), std::string("abc~1"),
                                 std::string(""), std::string("ffffffffffff"),
                                 std::string("0123456789abcdef")}) {
    HttpResponse r = call_route("POST", "/api/restore", restore_body("kept", bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"could not restore that version"})") << bad;
  }
  // A page that cannot be written (here: a directory in its place) fails the restore
  // instead of committing the old state as restored.
  fs::remove(dir / "index.html");
  // Writing the page fails because a non-empty directory stands in its place.
  fs::create_directories(dir / "index.html" / "inside");
  HttpResponse r = call_route("POST", "/api/restore", restore_body("kept", hash));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"could not restore that version"})");
  EXPECT_TRUE(fs::is_directory(dir / "index.html"));
  // No commit claims a restore that did not happen.
  EXPECT_EQ(head_of(dir, "%s"), "old");
  fs::remove_all(dir / "index.html");
  // Puts the unsaved page back, to show below that a restore in another project leaves it alone.
  write_text(dir / "index.html", "<p>current, not saved</p>");

  HttpResponse missing = call_route("POST", "/api/restore", restore_body("no-such-project", hash));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(read_file(dir / "index.html"), "<p>current, not saved</p>");
}

TEST_F(HistoryRestore, ProjectWithoutRepositoryInsideAnotherRepository) {
  // A project with no directory has an empty history, not an error.
  HttpResponse empty = call_route("GET", "/api/history?project=never-made");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"history":[]})");

  // A data directory that lies inside a repository of its own (a home kept in git):
  // a project without a repository must not show or restore that repository's commits.
  const fs::path data = testing::shared_data_dir();
  fs::path plain = data / "projects" / "plain";
  write_text(plain / "index.html", "<p>enclosing</p>");
  // Makes the data directory a repository, so git run inside "plain", which has no repository of
  // its own, would find this enclosing one.
  git(data, {"init", "-q"});
  git(data, {"add", "projects/plain/index.html"});
  git(data, {"commit", "-q", "-m", "outer"});
  std::string outer = head_of(data, "%H");
  write_text(plain / "index.html", "<p>mine</p>");

  HttpResponse history = call_route("GET", "/api/history?project=plain");
  EXPECT_EQ(history.status, 200);
  // The enclosing repository's commit is neither listed nor restorable for the project.
  EXPECT_EQ(history.body, R"({"history":[]})");
  HttpResponse restore = call_route("POST", "/api/restore", restore_body("plain", outer));
  EXPECT_EQ(restore.status, 400);
  EXPECT_EQ(read_file(plain / "index.html"), "<p>mine</p>");
  // Removes the enclosing repository, so later tests in this process do not run inside it.
  fs::remove_all(data / ".git");
}

}  // namespace
}  // namespace loomwise
