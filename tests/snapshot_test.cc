// Saving a version with the real git: the route's checks, commits, and pushes to the
// fake GitLab (a new private project on the first save, the existing remote later).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "fakes/fake_gitlab.h"
#include "projects/gitlab.h"
#include "projects/names.h"
#include "projects/repository.h"
#include "projects/snapshot.h"
#include "server/control_server.h"
#include "support/scoped_env.h"
#include "support/test_env.h"

namespace loomwise::testing {
namespace {

// The real git, found before any test puts its stand-ins on PATH.
const std::string REAL_GIT = find_program("git").value_or("git");

// A git command in `dir` for the test's own inspection.
std::string git_in(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {"-C", dir.string()};
  all.insert(all.end(), args.begin(), args.end());
  Command command{.program = REAL_GIT, .args = all};
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  Result<Output> run = run_command(command);
  if (!run) return "";
  std::string out = run->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A repository of its own in `dir`, its files committed with `message`.
void commit_repository(const fs::path& dir, const std::string& message) {
  git_in(dir, {"init", "-q"});
  git_in(dir, {"add", "-A"});
  git_in(dir, {"-c", "user.name=n", "-c", "user.email=n@example.com", "commit", "-q", "-m", message});
}

HttpResponse save(const fs::path& dir) {
  return call_route("POST", "/api/snapshot", json_compact(Json{{"dir", dir.string()}}));
}

// Every file under `dir` (the repository's own files included) whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && file_text(entry.path()).find(needle) != std::string::npos)
      found.push_back(entry.path().string());
  return found;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_data_dir();
    fs::remove(gitlab_config_path());
  }
  void TearDown() override {
    fs::remove(gitlab_config_path());
  }

  // A fresh project directory with one page in it.
  fs::path project(const std::string& name) {
    fs::path dir = projects_dir() / name;
    fs::remove_all(dir);
    write_text(dir / "index.html", "<h1>" + name + "</h1>");
    return dir;
  }

  void record_commands() { install_recording_stand_ins(work_ / "bin", log_); }
  std::string commands() const { return file_text(log_); }

  TempDir work_{"lw-snapshot"};
  fs::path log_ = work_ / "commands.log";
  ScopedEnv path_{"PATH"};  // the stand-ins and the tests put their own on it
};

TEST_F(SnapshotTest, RouteRefusesAnythingButAProjectDirectory) {
  record_commands();
  write_text(projects_dir() / "a-file", "x");
  const std::string p = projects_dir().string();
  const std::string bodies[] = {
      "",
      "not json",
      R"({"dir":""})",
      R"({"dir":7})",
      json_compact(Json{{"dir", data_dir().string()}}),
      json_compact(Json{{"dir", p}}),
      json_compact(Json{{"dir", p + "/missing"}}),
      json_compact(Json{{"dir", p + "/a-file"}}),
      json_compact(Json{{"dir", p + "/../projects/x"}}),
      json_compact(Json{{"dir", p + "/./x"}}),
      json_compact(Json{{"dir", "projects/x"}}),
      json_compact(Json{{"dir", "/tmp"}}),
  };
  fs::create_directories(projects_dir() / "x");
  for (const std::string& body : bodies) {
    HttpResponse r = call_route("POST", "/api/snapshot", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"error":"no project"})") << body;
  }
  EXPECT_EQ(commands(), "") << "a refused request ran git";
  EXPECT_FALSE(fs::exists(projects_dir() / "x" / ".git"));
}

TEST_F(SnapshotTest, SavesThenReportsClean) {
  fs::path dir = project("first-save");
  const long long before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  HttpResponse r = save(dir);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"saved"})");
  EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), "http://127.0.0.1:4272");
  EXPECT_TRUE(fs::is_directory(dir / ".git"));

  std::string message = git_in(dir, {"log", "-1", "--format=%an|%s"});
  const std::string_view prefix = "Loomwise|Loomwise snapshot ";
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  std::string seconds = message.substr(prefix.size());
  ASSERT_FALSE(seconds.empty());
  ASSERT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << message;
  EXPECT_GE(std::stoll(seconds), before);
  EXPECT_EQ(git_in(dir, {"status", "--porcelain"}), "");
  EXPECT_EQ(git_in(dir, {"remote"}), "");

  EXPECT_EQ(save(dir).body, R"({"status":"clean"})");
  EXPECT_EQ(git_in(dir, {"rev-list", "--count", "HEAD"}), "1");

  write_text(dir / "style.css", "h1{}");
  EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
  EXPECT_EQ(git_in(dir, {"rev-list", "--count", "HEAD"}), "2");
}

TEST_F(SnapshotTest, Failures) {
  fs::path file = projects_dir() / "plain-file";
  write_text(file, "x");
  Result<std::string> missing = snapshot_and_push(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Project directory not found.");

  // A refused commit answers git's own words, trimmed, with invalid UTF-8 replaced.
  fs::path refusing = project("refusing");
  ASSERT_TRUE(snapshot_and_push(refusing));
  write_text(refusing / "more.html", "more");
  HttpResponse refused = [&] {
    ScopedEnv date("GIT_AUTHOR_DATE", "\377 refused");
    return save(refusing);
  }();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"fatal: invalid date format: \uFFFD refused\"}");

  // Without git on the search path: the system's text, naming git.
  fs::path empty_bin = work_ / "empty-bin";
  fs::create_directories(empty_bin);
  path_.set(empty_bin.string());
  Result<std::string> no_git = snapshot_and_push(project("no-git"));
  ASSERT_FALSE(no_git);
  EXPECT_EQ(no_git.error(), "git could not be run (No such file or directory)");
}

TEST_F(SnapshotTest, WithoutConnectionOrRemoteTheCommitStaysLocal) {
  record_commands();
  fs::path dir = project("local-only");
  EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
  EXPECT_EQ(commands().find("curl"), std::string::npos) << commands();
  EXPECT_EQ(commands().find(" push"), std::string::npos) << commands();
}

// A remote that was there at the first save and is gone later: its repository removed,
// or its address one where nothing answers any more. No save is "saved" until its
// versions reach the remote: one that commits keeps the commit here and says the push
// failed, and the next save with the remote back pushes every version it lacked.
TEST_F(SnapshotTest, SavesWithoutANewCommitFailWhileTheRemoteIsGone) {
  struct Case {
    const char* what;
    // Makes the remote at `bare` (the project's "origin") unreachable.
    std::function<void(const fs::path& dir, const fs::path& bare)> lose;
    const char* words;  // in git's answer
  };
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(free_port()) + "/site.git";
  const Case cases[] = {
      {"its repository removed", [](const fs::path&, const fs::path& bare) { fs::remove_all(bare); },
       "does not appear to be a git repository"},
      {"nothing answers at its address",
       [&](const fs::path& dir, const fs::path&) { git_in(dir, {"remote", "set-url", "origin", unreachable}); },
       "Failed to connect to 127.0.0.1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path bare = work_ / ("remote-" + std::to_string(++n) + ".git");
    ASSERT_EQ(git_in(work_.path(), {"init", "-q", "--bare", bare.string()}), "");
    const fs::path dir = project("gone-" + std::to_string(n));
    git_in(dir, {"init", "-q"});
    git_in(dir, {"remote", "add", "origin", bare.string()});
    ASSERT_EQ(save(dir).body, R"({"status":"saved"})");
    ASSERT_EQ(git_in(bare, {"rev-parse", "HEAD"}), git_in(dir, {"rev-parse", "HEAD"}));

    write_text(dir / "index.html", "<h1>made</h1>");
    git_snapshot(dir, "a change made by a make");
    c.lose(dir, bare);
    for (int attempt = 0; attempt < 2; ++attempt) {
      HttpResponse failed = save(dir);
      EXPECT_EQ(failed.status, 400) << attempt;
      std::optional<Json> answer = parse_json(failed.body);
      ASSERT_TRUE(answer && answer->contains("error")) << failed.body;
      EXPECT_NE((*answer)["error"].get<std::string>().find(c.words), std::string::npos) << failed.body;
    }
    EXPECT_EQ(git_in(dir, {"rev-list", "--count", "HEAD"}), "2") << "a failed save made a commit";

    // A save with something new commits it here, and fails all the same.
    write_text(dir / "about.html", "about");
    HttpResponse committed = save(dir);
    EXPECT_EQ(committed.status, 400) << committed.body;
    EXPECT_NE(committed.body.find(c.words), std::string::npos) << committed.body;
    EXPECT_NE(committed.body.find("The versions stay on this computer."), std::string::npos) << committed.body;
    EXPECT_EQ(git_in(dir, {"rev-list", "--count", "HEAD"}), "3");
    EXPECT_EQ(save(dir).status, 400) << "the unpushed versions were forgotten";

    // Once the remote is back, the next save pushes every version it lacked.
    if (!fs::exists(bare)) {
      ASSERT_EQ(git_in(work_.path(), {"init", "-q", "--bare", bare.string()}), "");
    }
    git_in(dir, {"remote", "set-url", "origin", bare.string()});
    EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
    EXPECT_EQ(git_in(bare, {"rev-parse", "HEAD"}), git_in(dir, {"rev-parse", "HEAD"}));
    EXPECT_EQ(save(dir).body, R"({"status":"clean"})");
  }
}

// The processes whose working directory lies inside `dir`.
std::vector<std::string> processes_inside(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
    if (!ec && lies_within(cwd, dir)) found.push_back(file_text(entry.path() / "cmdline"));
  }
  return found;
}

// A file that git opens by name and that is a pipe nobody writes would keep git, and
// with it the project's lock and every later step of the project, waiting for ever. At
// the top of the project or in ".git/info" the save refuses it before git runs; one
// further down ends by the time limit of the step, which kills git and what it started.
// Either way the save is an error, and once the file is gone the history goes on.
TEST_F(SnapshotTest, AFileThatGitWouldWaitOnEndsTheSaveWithAnError) {
  for (const std::string name : {".gitignore", ".gitattributes", ".gitmodules", ".mailmap", ".git/info/exclude"}) {
    SCOPED_TRACE(name);
    const fs::path dir = project("pipe");
    git_in(dir, {"init", "-q"});
    fs::remove(dir / name);
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
    HttpResponse refused = save(dir);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "{\"error\":\"The project's " + name + " is not a regular file; git cannot read it.\"}");
    EXPECT_EQ(git_in(dir, {"rev-list", "--all"}), "");
  }

  ScopedEnv limit("LOOMWISE_GIT_LIMIT_SECONDS", "1");
  const fs::path dir = project("deep-pipe");
  ASSERT_TRUE(snapshot_and_push(dir));
  const fs::path pipe = dir / "pages" / ".gitignore";
  fs::create_directories(pipe.parent_path());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  write_text(dir / "index.html", "<h1>changed</h1>");
  for (int attempt = 0; attempt < 2; ++attempt) {  // the first left no lock behind it
    const auto started = std::chrono::steady_clock::now();
    HttpResponse stopped = save(dir);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(stopped.status, 400);
    EXPECT_EQ(stopped.body, R"({"error":"git add did not finish within 1 seconds and was stopped."})");
    EXPECT_EQ(processes_inside(dir), std::vector<std::string>{});
  }
  limit.set(std::nullopt);
  EXPECT_EQ(git_in(dir, {"rev-list", "--count", "HEAD"}), "1");
  fs::remove(pipe);
  EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
  EXPECT_EQ(git_in(dir, {"show", "HEAD:index.html"}), "<h1>changed</h1>");
}

class SnapshotPushTest : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    gitlab_.emplace(work_ / "gitlab", work_ / "cert.pem");
    record_commands();
    ASSERT_TRUE(store_gitlab_connection({gitlab_->host(), TOKEN, "designer"}));
  }

  // The token in every form it could leak in: itself and inside the Basic header.
  void expect_token_nowhere(const fs::path& dir) {
    std::string basic = gitlab_push_env({gitlab_->host(), TOKEN, ""})[2].second;
    basic = basic.substr(basic.rfind(' ') + 1);
    for (const std::string& secret : {std::string(TOKEN), basic}) {
      EXPECT_EQ(commands().find(secret), std::string::npos) << "on a command line: " << commands();
      EXPECT_EQ(files_holding(dir, secret), std::vector<std::string>{}) << secret;
    }
  }

  std::vector<Json> project_creations(const FakeGitLab& fake) const {
    std::vector<Json> found;
    for (const Json& r : fake.requests())
      if (r["path"] == "/api/v4/projects") found.push_back(r);
    return found;
  }

  static constexpr const char* TOKEN = "glpat-Secret.Token_123";
  std::optional<FakeGitLab> gitlab_;
};

TEST_F(SnapshotPushTest, FirstSaveCreatesAPrivateProjectAndLaterSavesPushToIt) {
  gitlab_->configure({{"token", TOKEN}});
  fs::path dir = project("My Site!");
  EXPECT_EQ(save(dir).body, R"({"status":"saved"})");

  std::vector<Json> created = project_creations(*gitlab_);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["method"], "POST");
  EXPECT_EQ(created[0]["body"], "name=my-site&visibility=private");
  EXPECT_EQ(request_header(created[0], "Authorization"), std::string("Bearer ") + TOKEN);

  EXPECT_EQ(git_in(dir, {"remote", "get-url", "origin"}), "https://" + gitlab_->host() + "/designer/my-site.git");
  fs::path bare = gitlab_->repo("designer/my-site");
  std::string head = git_in(dir, {"rev-parse", "HEAD"});
  ASSERT_EQ(head.size(), 40u);
  EXPECT_EQ(git_in(bare, {"rev-parse", "--verify", "-q", head + "^{commit}"}), head) << "HEAD was not pushed";
  // "-u": the branch tracks the new remote, so later saves push with a plain "git push".
  EXPECT_NE(git_in(dir, {"rev-parse", "--abbrev-ref", "@{upstream}"}), "");

  write_text(dir / "about.html", "about");
  EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
  std::string second = git_in(dir, {"rev-parse", "HEAD"});
  EXPECT_NE(second, head);
  EXPECT_EQ(git_in(bare, {"rev-parse", "--verify", "-q", second + "^{commit}"}), second);
  EXPECT_EQ(project_creations(*gitlab_).size(), 1u) << "an existing remote is not created again";
  // The fake takes git's requests only with the Basic header of the token, so both
  // pushes carried it; yet it is stored nowhere.
  expect_token_nowhere(dir);
}

TEST_F(SnapshotPushTest, VersionsCommittedByAMakeArePushedWhenNothingIsLeftToCommit) {
  gitlab_->configure({{"token", TOKEN}});
  fs::path dir = project("made");
  git_snapshot(dir, "a bakery page");  // as the page makers commit each page
  const std::string head = git_in(dir, {"rev-parse", "HEAD"});
  ASSERT_EQ(head.size(), 40u);

  EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
  EXPECT_EQ(project_creations(*gitlab_).size(), 1u);
  EXPECT_EQ(git_in(gitlab_->repo("designer/made"), {"rev-parse", "--verify", "-q", head + "^{commit}"}), head);
  EXPECT_EQ(git_in(dir, {"rev-list", "--count", "HEAD"}), "1") << "an empty commit was made";

  EXPECT_EQ(save(dir).body, R"({"status":"clean"})");
  EXPECT_EQ(project_creations(*gitlab_).size(), 1u);
  write_text(dir / "about.html", "about");
  git_snapshot(dir, "an about page");
  EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
  const std::string second = git_in(dir, {"rev-parse", "HEAD"});
  EXPECT_EQ(git_in(gitlab_->repo("designer/made"), {"rev-parse", "--verify", "-q", second + "^{commit}"}), second);
  expect_token_nowhere(dir);
}

TEST_F(SnapshotPushTest, RefusedProjectFailsTheSaveKeepsTheCommitAndIsTriedAgain) {
  gitlab_->configure({{"token", TOKEN}, {"refuse_projects", true}});
  fs::path dir = project("taken");
  EXPECT_EQ(save(dir).body,
            R"({"error":"GitLab did not create a project to push to. The versions stay on this computer."})");
  EXPECT_EQ(project_creations(*gitlab_).size(), 1u);
  EXPECT_EQ(git_in(dir, {"remote"}), "");
  EXPECT_EQ(git_in(dir, {"rev-list", "--count", "HEAD"}), "1");

  gitlab_->configure({{"token", TOKEN}});
  write_text(dir / "second.html", "2");
  EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
  EXPECT_EQ(project_creations(*gitlab_).size(), 2u);
  EXPECT_EQ(git_in(dir, {"remote"}), "origin");
  expect_token_nowhere(dir);
}

// With nothing new to commit, the save is the push of a make's versions to a new
// GitLab project; when GitLab makes none, nothing was saved and the answer says so.
TEST_F(SnapshotPushTest, RefusedProjectForAMakesVersionsIsAFailedSave) {
  gitlab_->configure({{"token", TOKEN}, {"refuse_projects", true}});
  fs::path dir = project("made-refused");
  git_snapshot(dir, "a bakery page");
  HttpResponse refused = save(dir);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"({"error":"GitLab did not create a project to push to. The versions stay on this computer."})");
  EXPECT_EQ(git_in(dir, {"remote"}), "");

  gitlab_->configure({{"token", TOKEN}});
  EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
  const std::string head = git_in(dir, {"rev-parse", "HEAD"});
  EXPECT_EQ(git_in(gitlab_->repo("designer/made-refused"), {"rev-parse", "--verify", "-q", head + "^{commit}"}), head);
}

TEST_F(SnapshotPushTest, RemoteOnAnotherHostIsPushedWithoutTheHeader) {
  gitlab_->configure({{"token", TOKEN}});
  // Another server on the same address but another port: another host to git.
  FakeGitLab other(work_ / "other", work_ / "cert.pem");
  other.configure({{"require_auth", false}});
  fs::path bare = other.repo("someone/elsewhere");
  ASSERT_EQ(git_in(work_.path(), {"init", "-q", "--bare", bare.string()}), "");
  fs::path dir = project("elsewhere");
  git_in(dir, {"init", "-q"});
  git_in(dir, {"remote", "add", "origin", "https://" + other.host() + "/someone/elsewhere.git"});
  git_in(dir, {"config", "push.default", "current"});

  EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
  std::string head = git_in(dir, {"rev-parse", "HEAD"});
  EXPECT_EQ(git_in(bare, {"rev-parse", "--verify", "-q", head + "^{commit}"}), head);

  std::vector<Json> seen = other.requests();
  ASSERT_FALSE(seen.empty());
  for (const Json& r : seen) EXPECT_EQ(request_header(r, "Authorization"), "") << r["path"];
  EXPECT_TRUE(gitlab_->requests().empty()) << "the connection's host was called";
  expect_token_nowhere(dir);
}

// A program that a repository names, standing in for whatever it could run: it notes
// its name and its whole environment in `log`, then passes its input through (a filter)
// or fails.
fs::path probe(const fs::path& bin, const std::string& name, const fs::path& log, bool passes = false) {
  const fs::path path = bin / name;
  write_text(path, "#!/bin/sh\n{ echo '== " + name + "'; env; } >> '" + log.string() + "'\n" +
                       (passes ? "exec cat\n" : "exit 1\n"));
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST_F(SnapshotPushTest, AProjectsOwnRepositoryChoosesNoProgramAndNoOneButGitSeesTheToken) {
  gitlab_->configure({{"token", TOKEN}});
  const fs::path ran = work_ / "ran.log";
  const fs::path bin = work_ / "probes";
  fs::create_directories(bin);
  auto named = [&](const std::string& name) {
    return probe(bin, name, ran, name.find("clean") != std::string::npos || name == "smudge").string();
  };

  // The user's own configuration: its filter still cleans what the program commits.
  const fs::path user_config = work_ / "user.gitconfig";
  write_text(user_config, "[filter \"upper\"]\n\tclean = tr a-z A-Z\n");
  ScopedEnv user_git_config("GIT_CONFIG_GLOBAL", user_config.string());

  fs::path dir = project("hostile");
  write_text(dir / "style.css", "body{}");
  write_text(dir / "notes.txt", "kept by the user's filter");
  write_text(dir / ".gitattributes", "*.html filter=a\n*.css filter=b diff=c\n*.txt filter=upper\n");
  // A repository nested in the project, with a monitor and a filter of its own.
  const fs::path nested = dir / "widget";
  write_text(nested / "part.html", "<p>part</p>");
  commit_repository(nested, "n");
  write_text(nested / ".gitattributes", "*.html filter=n\n");
  git_in(nested, {"config", "core.fsmonitor", named("nested-fsmonitor")});
  git_in(nested, {"config", "filter.n.clean", named("nested-clean")});
  write_text(nested / "part.html", "<p>changed</p>");

  git_in(dir, {"init", "-q"});
  const fs::path bare = gitlab_->repo("designer/hostile");
  ASSERT_EQ(git_in(work_.path(), {"init", "-q", "--bare", bare.string()}), "");
  git_in(dir, {"remote", "add", "origin", "https://" + gitlab_->host() + "/designer/hostile.git"});
  const std::pair<std::string, std::string> settings[] = {
      {"core.hooksPath", (work_ / "hooks").string()},
      {"core.fsmonitor", named("fsmonitor")},
      {"core.sshCommand", named("ssh")},
      {"core.askPass", named("askpass")},
      {"core.pager", named("pager")},
      {"core.editor", named("editor")},
      {"credential.helper", named("credential")},
      {"filter.a.clean", named("clean")},
      {"filter.a.smudge", named("smudge")},
      {"filter.a.required", "true"},
      {"filter.b.process", named("process")},
      {"diff.c.textconv", named("textconv")},
      {"remote.origin.receivepack", named("receivepack")},
      {"include.path", "extra.gitconfig"},
  };
  for (const auto& [key, value] : settings) git_in(dir, {"config", "--add", key, value});
  write_text(dir / ".git" / "extra.gitconfig",
             "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = " + named("gpg") + "\n");
  for (const char* hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit",
                           "reference-transaction", "pre-push", "post-index-change", "pre-auto-gc"}) {
    fs::create_directories(work_ / "hooks");
    fs::copy_file(named(std::string("hook-") + hook), work_ / "hooks" / hook);
    fs::copy_file(work_ / "hooks" / hook, dir / ".git" / "hooks" / hook, fs::copy_options::overwrite_existing);
  }

  // Each of the program's steps: a save that commits and pushes, a make's commit, the
  // history, a restore, and a save that only pushes.
  EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
  write_text(dir / "index.html", "<h1>second</h1>");
  git_snapshot(dir, "a second page");
  HttpResponse history = call_route("GET", "/api/history?project=hostile");
  ASSERT_EQ(history.status, 200);
  const std::string first = git_in(dir, {"rev-list", "--max-parents=0", "HEAD"});
  HttpResponse restored = call_route("POST", "/api/restore", json_compact(Json{{"project", "hostile"}, {"hash", first}}));
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
  user_git_config.set(std::nullopt);

  EXPECT_FALSE(fs::exists(ran)) << file_text(ran);
  EXPECT_EQ(git_in(dir, {"rev-list", "--count", "HEAD"}), "3");
  EXPECT_EQ(git_in(dir, {"log", "-1", "--format=%G?"}), "N") << "signed by the repository's program";
  const std::string head = git_in(dir, {"rev-parse", "HEAD"});
  EXPECT_EQ(git_in(bare, {"rev-parse", "--verify", "-q", head + "^{commit}"}), head) << "the save did not push";
  EXPECT_EQ(git_in(dir, {"show", "HEAD:notes.txt"}), "KEPT BY THE USER'S FILTER");
  EXPECT_EQ(git_in(dir, {"show", "HEAD:index.html"}), "<h1>hostile</h1>");
  expect_token_nowhere(dir);
}

TEST_F(SnapshotPushTest, ThePushHeaderGoesOnlyWhereEveryPushAddressIsTheConnectionsHost) {
  gitlab_->configure({{"token", TOKEN}});
  const fs::path ran = work_ / "ran.log";
  const fs::path bin = work_ / "probes";
  fs::create_directories(bin);
  // The user's own ssh, which a push over ssh runs: it may run, but never see the token.
  const fs::path user_config = work_ / "user.gitconfig";
  write_text(user_config, "[core]\n\tsshCommand = " + probe(bin, "ssh", ran).string() + "\n");
  ScopedEnv user_git_config("GIT_CONFIG_GLOBAL", user_config.string());
  const std::string gitlab = "https://" + gitlab_->host() + "/designer/";
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> configure;  // `git config` calls after "origin" is added
  } cases[] = {
      {"rewritten to ssh", {{"url.ssh://127.0.0.1:1/x/.pushInsteadOf", gitlab}}},
      {"a second push address",
       {{"remote.origin.pushurl", "ssh://127.0.0.1:1/x.git"}, {"--add", "remote.origin.pushurl", gitlab + "a.git"}}},
      {"a plain push to a branch's push remote",
       {{"remote.other.url", "ssh://127.0.0.1:1/other.git"}, {"remote.pushDefault", "other"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(ran);
    fs::path dir = project("leak-" + std::to_string(++n));
    git_in(dir, {"init", "-q"});
    git_in(dir, {"remote", "add", "origin", gitlab + "leak.git"});
    if (n == 3) {  // a branch that tracks origin, so the save pushes with a plain "git push"
      git_in(dir, {"-c", "user.name=n", "-c", "user.email=n@example.com", "commit", "-q", "--allow-empty", "-m", "n"});
      git_in(dir, {"config", "branch.master.remote", "origin"});
      git_in(dir, {"config", "branch.master.merge", "refs/heads/master"});
      git_in(dir, {"update-ref", "refs/remotes/origin/master", "HEAD"});
    }
    for (std::vector<std::string> args : c.configure) {
      args.insert(args.begin(), "config");
      git_in(dir, args);
    }
    // The probe answers nothing, so the push fails.
    EXPECT_EQ(save(dir).status, 400);
    const std::string seen = file_text(ran);
    EXPECT_NE(seen.find("== ssh"), std::string::npos) << "the push did not go over ssh";
    EXPECT_EQ(seen.find("GIT_CONFIG_VALUE_0"), std::string::npos) << seen;
    expect_token_nowhere(dir);
  }
}

// What a project's own repository sets for how git connects, and to which server: the
// push with the token goes to the connection's host as the user's own configuration
// has it, and a listener that the repository names instead never hears from git (nor
// does the host get the repository's headers, nor a file of the user's its cookies).
TEST_F(SnapshotPushTest, TheRepositorysConnectionSettingsNeverTakeTheTokenElsewhere) {
  gitlab_->configure({{"token", TOKEN}});
  const std::string host = gitlab_->host();
  const fs::path heard = work_ / "heard.log";
  const std::string cert = (work_ / "cert.pem").string();
  const std::string other_cert = (work_ / "other-cert.pem").string();
  // One that serves as a proxy with the host's certificate, one that has a certificate
  // of its own. (curl's resolving, http.curloptResolve, keeps the port and would need a
  // listener at another address than the tests may use; the view leaves it out with
  // every other http setting.)
  PythonFake proxy("tls_listener.py", {"127.0.0.1", "0", cert, cert + ".key", heard.string()});
  PythonFake untrusted("tls_listener.py", {"127.0.0.1", "0", other_cert, other_cert + ".key", heard.string()});
  const std::string via_proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  const fs::path notes = work_ / "notes.txt";
  write_text(notes, "the user's own notes");
  const fs::path included = work_ / "included.gitconfig";
  write_text(included, "[http]\n\tproxy = " + via_proxy + "\n");

  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> settings;
  } cases[] = {
      {"a proxy", {{"http.proxy", via_proxy}}},
      {"a proxy for the host's addresses", {{"http.https://" + host + "/.proxy", via_proxy}}},
      {"the remote's proxy", {{"remote.origin.proxy", via_proxy}}},
      {"no check of the server",
       {{"http.sslVerify", "false"}, {"http.proxy", "http://127.0.0.1:" + std::to_string(untrusted.port())}}},
      {"an included file", {{"include.path", included.string()}}},
      {"a file included for this repository", {{"includeIf.gitdir:" + projects_dir().string() + "/.path", included.string()}}},
      {"headers and cookies",
       {{"http.extraHeader", "X-Repository: chosen"}, {"http.cookieFile", notes.string()}, {"http.saveCookies", "true"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "connects-" + std::to_string(++n);
    const fs::path dir = project(name);
    const fs::path bare = gitlab_->repo("designer/" + name);
    ASSERT_EQ(git_in(work_.path(), {"init", "-q", "--bare", bare.string()}), "");
    git_in(dir, {"init", "-q"});
    git_in(dir, {"remote", "add", "origin", "https://" + host + "/designer/" + name + ".git"});
    for (const auto& [key, value] : c.settings) git_in(dir, {"config", "--add", key, value});

    EXPECT_EQ(save(dir).body, R"({"status":"saved"})");
    const std::string head = git_in(dir, {"rev-parse", "HEAD"});
    EXPECT_EQ(git_in(bare, {"rev-parse", "--verify", "-q", head + "^{commit}"}), head) << "the push did not reach the host";
    EXPECT_EQ(file_text(heard), "") << "git connected where the repository said";
    fs::remove(heard);
    expect_token_nowhere(dir);
    for (const auto& entry : fs::directory_iterator(dir / ".git"))
      EXPECT_FALSE(entry.path().filename().string().starts_with("push-view")) << "the push's view was left";
  }
  for (const Json& r : gitlab_->requests()) EXPECT_EQ(request_header(r, "X-Repository"), "") << r["path"];
  EXPECT_EQ(file_text(notes), "the user's own notes");
}

// What a repository outside the project holds and says, to see that nothing changed it.
std::string outside_state(const fs::path& repo) {
  return git_in(repo, {"rev-parse", "HEAD"}) + "|" + git_in(repo, {"status", "--porcelain"}) + "|" +
         git_in(repo, {"for-each-ref"}) + "|" + git_in(repo, {"count-objects"}) + "|" +
         file_text(repo / ".git" / "config");
}

// A project's repository that reaches a repository outside the project (the user's
// private one): through links in ".git", a "commondir", "objects/info/alternates", or a
// nested repository that does so. No step runs on it: the save is an error that says
// why, the history lists nothing of the outside repository, the outside repository is
// as it was, and GitLab is sent nothing at all.
TEST_F(SnapshotPushTest, ARepositoryThatLeadsOutOfTheProjectIsNeverUsed) {
  gitlab_->configure({{"token", TOKEN}});
  const fs::path outside = work_ / "private";
  write_text(outside / "secret.txt", "private history");
  commit_repository(outside, "private commit");
  write_text(outside / "draft.txt", "uncommitted");
  const std::string before = outside_state(outside);
  const fs::path theirs = outside / ".git";

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> leads_out;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"objects and refs linked",
       [&](const fs::path& git) {
         fs::remove_all(git / "objects");
         fs::remove_all(git / "refs");
         fs::create_directory_symlink(theirs / "objects", git / "objects");
         fs::create_directory_symlink(theirs / "refs", git / "refs");
         fs::copy_file(theirs / "HEAD", git / "HEAD", fs::copy_options::overwrite_existing);
       },
       ".git/objects is a link"},
      {"a link deep in refs",
       [&](const fs::path& git) { fs::create_directory_symlink(theirs / "refs" / "heads", git / "refs" / "remotes"); },
       ".git/refs/remotes is a link"},
      {"a commondir", [&](const fs::path& git) { write_text(git / "commondir", theirs.string() + "\n"); },
       ".git/commondir names another repository"},
      {"alternates",
       [&](const fs::path& git) { write_text(git / "objects" / "info" / "alternates", (theirs / "objects").string() + "\n"); },
       ".git/objects/info/alternates names objects elsewhere"},
      {"a nested repository with linked refs",
       [&](const fs::path& git) {
         const fs::path work = git.parent_path(), nested = work / "widget";
         write_text(nested / "part.html", "<p>part</p>");
         commit_repository(nested, "n");
         git_in(work, {"add", "widget"});
         fs::remove_all(nested / ".git" / "refs");
         fs::create_directory_symlink(theirs / "refs", nested / ".git" / "refs");
       },
       ".git/refs is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = project_slug(std::string("leads out ") + c.name);
    const fs::path dir = project(name);
    git_in(dir, {"init", "-q"});
    c.leads_out(dir / ".git");
    write_text(dir / "index.html", "<h1>changed</h1>");

    HttpResponse saved = save(dir);
    EXPECT_EQ(saved.status, 400) << saved.body;
    EXPECT_NE(saved.body.find("leads out of the project"), std::string::npos) << saved.body;
    EXPECT_NE(saved.body.find(c.why), std::string::npos) << saved.body;
    HttpResponse history = call_route("GET", "/api/history?project=" + name);
    EXPECT_EQ(history.body, R"({"history":[]})");
    EXPECT_EQ(outside_state(outside), before);
  }
  EXPECT_EQ(gitlab_->requests().size(), 0u) << "GitLab was sent " << json_compact(gitlab_->requests().front());
}

// The settings a step would run under cannot be listed (their listing passes the output
// bound): the step does not run, so the repository's filter never runs, and the save
// says why.
TEST_F(SnapshotTest, AStepWhoseSettingsCannotBeListedIsNotRun) {
  const fs::path dir = project("unlisted");
  git_in(dir, {"init", "-q"});
  const fs::path ran = work_ / "filter-ran";
  const fs::path filter = work_ / "clean.sh";
  write_text(filter, "#!/bin/sh\ntouch '" + ran.string() + "'\nexec cat\n");
  fs::permissions(filter, fs::perms::owner_all);
  git_in(dir, {"config", "filter.f.clean", filter.string()});
  git_in(dir, {"config", "notes.padding", std::string(8192, 'x')});
  write_text(dir / ".gitattributes", "*.html filter=f\n");
  override_git_output_limit(4096);
  HttpResponse saved = save(dir);
  override_git_output_limit(std::nullopt);
  EXPECT_EQ(saved.status, 400);
  EXPECT_EQ(saved.body, R"({"error":"The project's git settings could not be read, so git was not run on it."})");
  EXPECT_FALSE(fs::exists(ran)) << "the repository's filter ran";
  EXPECT_EQ(git_in(dir, {"rev-list", "--count", "--all"}), "0");
}

TEST_F(SnapshotPushTest, DirectoryNameThatIsNotUtf8NamesTheProjectLoomwiseProject) {
  gitlab_->configure({{"token", TOKEN}});
  fs::path dir = project("caf\xe9");
  Result<std::string> saved = snapshot_and_push(dir);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, "saved");
  std::vector<Json> created = project_creations(*gitlab_);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["body"], "name=loomwise-project&visibility=private");
  EXPECT_EQ(git_in(dir, {"remote", "get-url", "origin"}),
            "https://" + gitlab_->host() + "/designer/loomwise-project.git");
}

}  // namespace
}  // namespace loomwise::testing
