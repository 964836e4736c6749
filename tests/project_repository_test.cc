// Every git step of a project stays in the project's own repository, with the real git,
// the real curl and the one-page maker against a scripted chat-completions fake: a
// broken ".git" inside a data directory that lies in a repository of its own (a home
// folder kept in git) is repaired or refused, never committed past; and a save after
// a make pushes what the make committed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/curl.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "making/core_prompt.h"
#include "projects/names.h"
#include "server/control_server.h"
#include "support/python_fake.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::call_route;
using testing::write_text;

// git as the test runs it, with a fixed identity; `git_dir` names the repository
// explicitly, so that a broken project repository is never read past.
Output git(const fs::path& work, std::vector<std::string> args, const fs::path& git_dir = {}) {
  Command command{.program = "git"};
  command.args = {"-c", "user.email=test@loomwise.test", "-c", "user.name=Test"};
  if (git_dir.empty()) command.args.insert(command.args.end(), {"-C", work.string()});
  else command.args.insert(command.args.end(), {"--git-dir=" + git_dir.string(), "--work-tree=" + work.string()});
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.out = command.err = Stdio::Pipe;
  Result<Output> out = run_command(command);
  return out ? *out : Output{};
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The subjects of the project's own repository, newest first; empty when it has none.
std::vector<std::string> own_subjects(const fs::path& dir) {
  Output log = git(dir, {"log", "--format=%s"}, dir / ".git");
  std::vector<std::string> subjects;
  if (log.status != 0) return subjects;
  std::string_view text = log.out;
  for (size_t lf; (lf = text.find('\n')) != std::string_view::npos; text.remove_prefix(lf + 1))
    subjects.emplace_back(text.substr(0, lf));
  return subjects;
}

class ProjectRepository : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::shared_data_dir();
    model_ = new testing::PythonFake("chat_completions.py");
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }

  void SetUp() override {
    ::setenv("LOOMWISE_GATEWAY_URL", model_->base().c_str(), 1);
    ::setenv("LOOMWISE_PROMPT_CORE_URL", (model_->base() + "/core.txt").c_str(), 1);
    write_text(data() / "auth" / "session.json", R"({"email":"d@x.test","token":"t"})");
  }

  static fs::path data() { return testing::shared_data_dir(); }

  // The last event of a make of the named project, whose reply is one whole page.
  static Json make(const std::string& project, const std::string& text, const std::string& page) {
    Json script = Json::array({{{"deltas", {"Here it is.\n", page}}, {"lines", {"data: [DONE]"}}}});
    EXPECT_TRUE(curl_json({"-X", "POST", "-d", json_compact(script), model_->base() + "/_script"}));
    CORE_PROMPT_CACHE.clear();
    HttpResponse response =
        call_route("POST", "/api/make", json_compact(Json{{"text", text}, {"project", project}}));
    EXPECT_EQ(response.status, 200);
    std::string events = testing::read_stream(response);
    size_t last = events.rfind("data: ");
    if (last == std::string::npos) return Json();
    return parse_json(events.substr(last + 6)).value_or(Json());
  }

  static HttpResponse save(const fs::path& dir) {
    return call_route("POST", "/api/snapshot", json_compact(Json{{"dir", dir.string()}}));
  }

  static testing::PythonFake* model_;
};
testing::PythonFake* ProjectRepository::model_ = nullptr;

TEST_F(ProjectRepository, BrokenGitNeverReachesTheRepositoryAroundTheDataDirectory) {
  // The repository around everything: the temporary HOME and the data directory both
  // lie in it, and it tracks a branch of a remote, as a home folder kept in git would.
  const fs::path outer = data().parent_path();
  const fs::path outer_remote = outer / "outer-remote.git";
  ASSERT_EQ(git(outer, {"init", "-q", "--bare", outer_remote.string()}).status, 0);
  ASSERT_EQ(git(outer, {"init", "-q"}).status, 0);
  write_text(outer / "notes.txt", "my notes");
  ASSERT_EQ(git(outer, {"add", "notes.txt"}).status, 0);
  ASSERT_EQ(git(outer, {"commit", "-q", "-m", "outer"}).status, 0);
  ASSERT_EQ(git(outer, {"remote", "add", "origin", outer_remote.string()}).status, 0);
  ASSERT_EQ(git(outer, {"push", "-q", "-u", "origin", "HEAD"}).status, 0);
  const std::string outer_head = trimmed(git(outer, {"rev-parse", "HEAD"}).out);
  const std::string outer_index = git(outer, {"ls-files", "--stage"}).out;

  struct Case {
    const char* name;
    void (*breaks)(const fs::path& dir, const fs::path& outer);
    bool repaired;  // else every step is refused and nothing is committed anywhere
  } cases[] = {
      {"an empty .git, as an interrupted init leaves it",
       [](const fs::path& dir, const fs::path&) { fs::create_directories(dir / ".git"); }, true},
      {"a .git without HEAD",
       [](const fs::path& dir, const fs::path&) {
         ASSERT_EQ(git(dir, {"init", "-q"}, dir / ".git").status, 0);
         fs::remove(dir / ".git" / "HEAD");
       },
       true},
      {"a .git file naming the outer repository",
       [](const fs::path& dir, const fs::path& outer) {
         write_text(dir / ".git", "gitdir: " + (outer / ".git").string() + "\n");
       },
       false},
      {"a .git link to the outer repository",
       [](const fs::path& dir, const fs::path& outer) { fs::create_directory_symlink(outer / ".git", dir / ".git"); },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = std::to_string(++n);

    // Through a make: the page is written and committed by the maker.
    const std::string made = "made-" + number;
    const fs::path made_dir = data() / "projects" / made;
    fs::create_directories(made_dir);
    c.breaks(made_dir, outer);
    const std::string page = "<!doctype html><p>page " + number + "</p>";
    EXPECT_EQ(make(made, "edit it", page)["t"], "done");
    EXPECT_EQ(read_file(made_dir / "index.html"), page);
    HttpResponse history = call_route("GET", "/api/history?project=" + made);
    EXPECT_EQ(history.status, 200);
    std::optional<Json> listed = parse_json(history.body);
    ASSERT_TRUE(listed) << history.body;
    if (c.repaired) {
      EXPECT_EQ(own_subjects(made_dir), std::vector<std::string>{"edit it"});
      ASSERT_EQ((*listed)["history"].size(), 1u) << history.body;
      EXPECT_EQ((*listed)["history"][0]["subject"], "edit it");
    } else {
      EXPECT_EQ(history.body, R"({"history":[]})") << "the outer repository's commits were shown";
    }

    // Through "save a version".
    const fs::path saved_dir = data() / "projects" / ("saved-" + number);
    write_text(saved_dir / "index.html", "<p>saved " + number + "</p>");
    c.breaks(saved_dir, outer);
    HttpResponse saved = save(saved_dir);
    if (c.repaired) {
      EXPECT_EQ(saved.body, R"({"status":"saved"})");
      std::vector<std::string> subjects = own_subjects(saved_dir);
      ASSERT_EQ(subjects.size(), 1u);
      EXPECT_TRUE(subjects[0].starts_with("Loomwise snapshot ")) << subjects[0];
    } else {
      EXPECT_EQ(saved.status, 400);
      EXPECT_EQ(saved.body, R"({"error":"The project's .git is not a directory."})");
    }

    EXPECT_EQ(trimmed(git(outer, {"rev-parse", "HEAD"}).out), outer_head) << "committed to the outer repository";
    EXPECT_EQ(git(outer, {"ls-files", "--stage"}).out, outer_index) << "staged in the outer repository";
    EXPECT_EQ(trimmed(git(outer_remote, {"rev-parse", "HEAD"}, outer_remote).out), outer_head)
        << "pushed to the outer repository's remote";
  }
  fs::remove_all(outer / ".git");
}

TEST_F(ProjectRepository, SaveAfterAMakePushesWhatTheMakeCommitted) {
  struct Case {
    const char* name;
    bool tracked;  // the branch already tracks the remote's branch, else the remote was only added
  } cases[] = {{"a remote added by hand", false}, {"a branch that tracks its remote", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = project_slug(std::string("pushed ") + c.name);
    const fs::path dir = data() / "projects" / slug;
    const fs::path remote = data().parent_path() / (slug + ".git");
    ASSERT_EQ(git(data(), {"init", "-q", "--bare", remote.string()}).status, 0);
    write_text(dir / "index.html", "<!doctype html><p>first</p>");
    ASSERT_EQ(git(dir, {"init", "-q"}).status, 0);
    ASSERT_EQ(git(dir, {"remote", "add", "origin", remote.string()}).status, 0);
    if (c.tracked) {
      ASSERT_EQ(git(dir, {"add", "-A"}).status, 0);
      ASSERT_EQ(git(dir, {"commit", "-q", "-m", "first"}).status, 0);
      ASSERT_EQ(git(dir, {"push", "-q", "-u", "origin", "HEAD"}).status, 0);
    }

    ASSERT_EQ(make(slug, "a second paragraph", "<!doctype html><body><p>first</p><p>second</p></body></html>")["t"], "done");
    const std::string head = trimmed(git(dir, {"rev-parse", "HEAD"}).out);
    ASSERT_EQ(trimmed(git(dir, {"log", "-1", "--format=%s"}).out), "a second paragraph");

    EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
    EXPECT_EQ(trimmed(git(remote, {"rev-parse", "HEAD"}, remote).out), head) << "the make's commit was not pushed";
    EXPECT_EQ(trimmed(git(dir, {"rev-list", "--count", "HEAD"}).out), c.tracked ? "2" : "1")
        << "the save made a commit of its own";
    EXPECT_EQ(save(dir).body, R"({"status":"clean"})") << "nothing left to commit or to push";
  }
}

}  // namespace
}  // namespace loomwise
