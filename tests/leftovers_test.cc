// What a run killed part-way leaves behind, and the next start: temporaries of atomic
// writes and publishing's staging folders left by writers killed with SIGKILL are gone
// after set-up, while running writes are never disturbed and look-alike names stay.
#include "app/leftovers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "app/runs.h"
#include "app/startup.h"
#include "base/files.h"
#include "base/process.h"
#include "base/process_tree.h"
#include "fakes/fake_gitlab.h"
#include "projects/gitlab.h"
#include "projects/export.h"
#include "projects/publish.h"
#include "projects/repository.h"
#include "projects/snapshot.h"
#include "support/recording_shell_app.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::RecordingShellApp;
using testing::TempDir;
using testing::write_text;

// The names in `dir` that contain `marker`.
std::set<std::string> names_with(const fs::path& dir, std::string_view marker) {
  std::set<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().find(marker) != std::string::npos)
      found.insert(it->path().filename());
  return found;
}

// Runs `body` in a child that is killed with SIGKILL a few milliseconds in, again and
// again until a name containing `marker` is left in `dir`; that name's path.
fs::path kill_until_left(const fs::path& dir, std::string_view marker, const std::function<void()>& body) {
  std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    pid_t child = ::fork();
    if (child == 0) {
      body();
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 30));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::set<std::string> left = names_with(dir, marker);
    if (!left.empty()) return dir / *left.begin();
  }
  ADD_FAILURE() << "no kill left a name with " << marker << " in " << dir;
  return {};
}

// A process of this program that ends at once; its pid is dead once it is reaped.
pid_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_environment();
    app = std::make_shared<RecordingShellApp>();
    app->data = data;
    app->home = root / "home";
  }

  // The program's start-up on this data directory, with services that do nothing.
  void start() {
    StartupServices services{
        .start_control_server = [](fs::path, fs::path, std::shared_ptr<AppHandle>) {},
        .start_notebook_kernel = [](std::shared_ptr<AppHandle>, fs::path, fs::path) {},
        .engine_startup = [](std::shared_ptr<AppHandle>, fs::path, fs::path, fs::path) {},
    };
    ASSERT_TRUE(setup_app(app, services).ok());
  }

  // A static site with enough files that its copy takes a while.
  fs::path make_site() {
    const fs::path site = data / "projects" / "site";
    write_text(site / "index.html", "<h1>site</h1>");
    for (int i = 0; i < 400; ++i)
      write_text(site / ("part" + std::to_string(i % 8)) / ("page" + std::to_string(i) + ".html"), "page");
    return site;
  }

  TempDir root{"lw-leftovers"};
  const fs::path data = root / "data" / "nl.loomwise.app";
  std::shared_ptr<RecordingShellApp> app;
};

TEST_F(Leftovers, WhatKilledWritesLeftIsGoneAfterTheNextStart) {
  const fs::path opencode = data / "engine-data" / "opencode";
  fs::create_directories(opencode);
  const std::string key(8 << 20, 'k');
  const fs::path temp = kill_until_left(opencode, ".tmp-", [&] {
    for (;;) (void)write_file_atomic(opencode / "auth.json", key, 0600);
  });
  ASSERT_FALSE(temp.empty());
  struct stat st {};
  ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a whole copy of the secret, kept from others";

  const fs::path published = data / "published";
  const fs::path site = make_site();
  ASSERT_TRUE(publish_project(published, site).ok());
  const fs::path staging = kill_until_left(published, ".staging-", [&] {
    for (;;) (void)publish_project(published, site);
  });
  ASSERT_FALSE(staging.empty());

  start();
  EXPECT_EQ(names_with(opencode, ".tmp-"), std::set<std::string>{});
  EXPECT_EQ(names_with(published, ".staging-"), std::set<std::string>{});
  EXPECT_EQ(names_with(published, ".replaced-"), std::set<std::string>{});
  // Whichever moment the publish was killed at, the site published last is there.
  EXPECT_EQ(read_file(published / "site" / "index.html"), "<h1>site</h1>");
}

TEST_F(Leftovers, RunningWritesAreNeverDisturbed) {
  const fs::path opencode = data / "engine-config" / "opencode";
  fs::create_directories(opencode);
  const fs::path published = data / "published";
  const fs::path site = make_site();
  // Another run of the program writing and publishing while this one starts: each of
  // its writes and publishes must succeed.
  pid_t writer = ::fork();
  if (writer == 0) {
    const std::string config(1 << 20, 'c');
    for (int i = 0; i < 60; ++i) {
      if (!write_file_atomic(opencode / "opencode.json", config, 0600).ok()) ::_exit(1);
      if (i % 6 == 0 && !publish_project(published, site).ok()) ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(writer, &status, WNOHANG) == 0) remove_stale_leftovers(data);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a write failed, 2: a publish failed";
}

TEST_F(Leftovers, OnlyTheProgramsOwnNamesWithoutARunningWriterAreRemoved) {
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());  // started before these were made
  const fs::path downloads = export_downloads_dir();  // in the test's own HOME
  const fs::path published = data / "published";
  // The system's temporary folder, where the model calls' body files go: the test's own.
  const fs::path tmp = root / "tmp";
  fs::create_directories(tmp);
  const char* saved_tmpdir = std::getenv("TMPDIR");
  const std::string saved = saved_tmpdir ? saved_tmpdir : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const struct {
    fs::path path;
    bool folder;
    bool removed;
  } cases[] = {
      {data / ("packs.json.tmp-" + dead + "-1"), false, true},
      {data / "auth" / ("session.json.tmp-" + dead + "-2"), false, true},
      {data / "libcache" / ("1234567.txt.tmp-" + dead + "-3"), false, true},
      {data / "engine-config" / "opencode" / ("opencode.json.tmp-" + dead + "-4"), false, true},
      {data / "engine-data" / "opencode" / ("auth.json.tmp-" + dead + "-5"), false, true},
      {data / "projects" / "my-site" / ("index.html.tmp-" + dead + "-6"), false, true},
      {data / "projects" / "my-site" / (".gitignore.tmp-" + dead + "-7"), false, true},
      {published / (".staging-my-site-" + dead + "-0"), true, true},
      {downloads / (".my-site-loomwise-export-1700000000.zip.part-" + dead + "-8"), false, true},
      {tmp / ("loomwise-body.tmp-" + dead + "-10"), false, true},
      // A live writer's.
      {data / "auth" / ("session.json.tmp-" + self + "-9"), false, false},
      {published / (".staging-my-site-" + self + "-1"), true, false},
      {downloads / (".my-site-loomwise-export-1700000000.zip.part-" + self + "-2"), false, false},
      {tmp / ("loomwise-body.tmp-" + self + "-3"), false, false},
      // A user's own files of the same shape beside names the program never writes.
      {data / "projects" / "my-site" / ("draft.html.tmp-" + dead + "-2"), false, false},
      {data / "projects" / "my-site" / ("index.html.bak.tmp-" + dead + "-3"), false, false},
      {data / "projects" / "my-site" / ("index.htm.tmp-" + dead + "-4"), false, false},
      {data / ("notes.md.tmp-" + dead + "-1"), false, false},
      {data / "auth" / ("session.json.old.tmp-" + dead + "-2"), false, false},
      {data / "libcache" / ("notes.txt.tmp-" + dead + "-3"), false, false},
      {data / "engine-config" / "opencode" / ("agents.json.tmp-" + dead + "-4"), false, false},
      {data / "engine-data" / "opencode" / ("opencode.json.tmp-" + dead + "-5"), false, false},
      // Look-alikes, and the forms in folders where the program makes none.
      {data / "projects" / "my-site" / "notes.tmp", false, false},
      {data / "projects" / "my-site" / ("backup.tmp-" + dead), false, false},
      {data / "projects" / "my-site" / "pages" / ("about.html.tmp-" + dead + "-1"), false, false},
      {data / "projects" / "my-site" / ("drafts.tmp-" + dead + "-2"), true, false},
      {data / ("projects.tmp-" + dead + "-3") / "inside", false, false},
      {published / ("x.tmp-" + dead + "-4"), false, false},
      {published / (".staging-My-Site-" + dead + "-5"), true, false},
      {published / (".staging-" + dead + "-6"), true, false},
      {published / (".staging-my-site-" + dead + "-7"), false, false},
      {published / "my-site" / (".staging-my-site-" + dead + "-8"), true, false},
      {downloads / (".notes.zip.part-" + dead + "-9"), false, false},
      {downloads / ("my-site-loomwise-export-1700000000.zip.part-" + dead + "-1"), false, false},
      {downloads / "my-site-loomwise-export-1700000000.zip", false, false},
      {tmp / ("loomwise-bodyx.tmp-" + dead + "-4"), false, false},
      {tmp / ("report.txt.tmp-" + dead + "-5"), false, false},
      {tmp / ("loomwise-body.tmp-" + dead + "-6"), true, false},
  };
  for (const auto& c : cases) {
    if (c.folder) write_text(c.path / "index.html", "copied");
    else write_text(c.path, "content");
  }
  // An earlier copy set aside when the publish was killed: put back where its site is
  // missing, removed where the new copy had already taken its place.
  write_text(published / (".replaced-old-site-" + dead + "-2") / "index.html", "old site");
  write_text(published / (".replaced-my-site-" + dead + "-3") / "index.html", "superseded");
  write_text(published / "my-site" / "index.html", "current");

  start();
  if (saved_tmpdir) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_EQ(read_file(published / "old-site" / "index.html"), "old site");
  EXPECT_EQ(read_file(published / "my-site" / "index.html"), "current");
  EXPECT_EQ(names_with(published, ".replaced-"), std::set<std::string>{});
}

// A git command of the test's own in `dir`, its output without the line end.
std::string git_in(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  Command command{.program = "git", .args = args};
  command.out = Stdio::Pipe;
  command.err = Stdio::Null;
  Result<Output> run = run_command(command);
  std::string out = run ? run->out : "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Sets a file's times an hour back: left before this run started.
void age(const fs::path& path) {
  struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A child that holds `path` open (or, without one, only works in `cwd`) until `release`
// is closed by the test; its pid, once it holds it.
pid_t holder(const fs::path& cwd, const fs::path& path, int release[2]) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(release[1]);
    ::close(ready[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(1);
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY);
    ::close(ready[1]);  // it is in place
    char byte;
    (void)!::read(release[0], &byte, 1);
    if (fd >= 0) ::close(fd);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  (void)!::read(ready[0], &byte, 1);  // returns once the child has closed its end
  ::close(ready[0]);
  return child;
}

TEST_F(Leftovers, ALockThatAKilledGitLeftIsRemovedAndOneStillHeldStays) {
  // A project big enough that its "git add -A" holds the index lock for a while.
  const fs::path killed = data / "projects" / "killed";
  for (int i = 0; i < 3000; ++i) write_text(killed / ("p" + std::to_string(i % 30)) / (std::to_string(i) + ".html"), "page");
  git_snapshot(killed, "first");
  ASSERT_EQ(git_in(killed, {"rev-list", "--count", "HEAD"}), "1");
  const fs::path lock = killed / ".git" / "index.lock";
  for (int attempt = 0; attempt < 50 && !fs::exists(lock); ++attempt) {
    write_text(killed / "index.html", "attempt " + std::to_string(attempt));
    pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);  // the program and its git, killed together
      for (;;) git_snapshot(killed, "a make");
    }
    ::setpgid(child, child);
    while (!fs::exists(lock)) std::this_thread::yield();
    ::kill(-child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Its git is killed too; reap nothing more, the lock is what it left (or not).
    for (int spin = 0; spin < 1000 && ::kill(-child, 0) == 0; ++spin) std::this_thread::yield();
  }
  ASSERT_TRUE(fs::exists(lock)) << "no kill left the index lock";
  age(lock);
  const std::string before = git_in(killed, {"rev-parse", "HEAD"});

  // Locks as old, that someone still holds: one open in a process, one in a project in
  // which a process works (a git between two writes).
  const fs::path held = data / "projects" / "held";
  const fs::path busy = data / "projects" / "busy";
  for (const fs::path& dir : {held, busy}) {
    write_text(dir / "index.html", "page");
    git_snapshot(dir, "first");
  }
  const fs::path held_lock = held / ".git" / "index.lock";
  const fs::path busy_lock = busy / ".git" / "refs" / "heads" / "master.lock";
  for (const fs::path& path : {held_lock, busy_lock}) {
    write_text(path, "");
    age(path);
  }
  fs::create_directories(busy / "p");
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  pid_t holders[] = {holder(root.path(), held_lock, release), holder(busy / "p", {}, release)};
  ::close(release[0]);

  start();
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(fs::exists(held_lock));
  EXPECT_TRUE(fs::exists(busy_lock));
  ::close(release[1]);
  for (pid_t child : holders) ::waitpid(child, nullptr, 0);

  // The history goes on.
  Result<std::string> saved = snapshot_and_push(killed);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, "saved");
  EXPECT_NE(git_in(killed, {"rev-parse", "HEAD"}), before);
  EXPECT_EQ(git_in(killed, {"status", "--porcelain"}), "");
}

// This test program started again as another copy of the program (see the test below):
// with LW_SECOND_START naming a data directory, it makes the start-up clean-up there
// and ends, before any test runs.
const bool SECOND_START = [] {
  const char* data = std::getenv("LW_SECOND_START");
  if (!data) return false;
  end_what_dead_runs_left(data);
  remove_stale_leftovers(data);
  std::_Exit(0);
}();

// A second start of the program for the same user (one that cannot listen and stays
// up) while the first pushes to a slow GitLab touches nothing of the first: its push
// view and an old lock in another project stay, and the save reaches GitLab.
TEST(SecondStart, TouchesNothingOfALiveRun) {
  testing::isolate_environment();
  const fs::path data = testing::shared_data_dir();
  end_what_dead_runs_left(data);  // this process is the first copy
  TempDir work("lw-second-start");
  testing::FakeGitLab gitlab(work / "gitlab", work / "cert.pem");
  gitlab.configure({{"push_delay", 6}});
  ASSERT_TRUE(store_gitlab_connection({gitlab.host(), "fake-token", "designer"}));
  const fs::path pushed = data / "projects" / "slow-push";
  const fs::path other = data / "projects" / "other";
  for (const fs::path& dir : {pushed, other}) {
    fs::remove_all(dir);
    write_text(dir / "index.html", "<h1>page</h1>");
    git_snapshot(dir, "first");
  }
  const fs::path lock = other / ".git" / "index.lock";
  write_text(lock, "");
  age(lock);

  std::optional<Result<std::string>> saved;
  std::thread save([&] { saved = snapshot_and_push(pushed); });
  std::optional<fs::path> view;
  for (int i = 0; i < 1000 && !view; ++i) {
    for (const auto& entry : fs::directory_iterator(pushed / ".git"))
      if (entry.path().filename().string().starts_with("push-view-")) view = entry.path();
    if (!view) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(view) << "the push never began";
  // Whole seconds later, so that a clean-up by time takes the view for an old one.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Command second{"/proc/self/exe", {}};
  second.env = {{"LW_SECOND_START", data.string()}};
  Result<Output> ran = run_command(second, {}, std::chrono::seconds(30));
  ASSERT_TRUE(ran && ran->status == 0);
  EXPECT_TRUE(fs::exists(*view)) << "the second start removed the live push's view";
  EXPECT_TRUE(fs::exists(lock)) << "the second start removed a lock while a run is live";

  save.join();
  ASSERT_TRUE(saved && saved->ok()) << saved->error();
  EXPECT_EQ(**saved, "saved");
  EXPECT_EQ(git_in(gitlab.repo("designer/slow-push"), {"rev-parse", "HEAD"}), git_in(pushed, {"rev-parse", "HEAD"}));
  for (const fs::path& dir : {pushed, other}) fs::remove_all(dir);
  fs::remove(gitlab_config_path());
}

TEST_F(Leftovers, APushViewThatAKilledRunLeftGoesAndTheHistoryStays) {
  const fs::path project = data / "projects" / "pushed";
  write_text(project / "index.html", "page");
  git_snapshot(project, "first");
  const std::string head = git_in(project, {"rev-parse", "HEAD"});
  // A run killed during its push: the view is never dropped.
  pid_t child = ::fork();
  if (child == 0) {
    Result<OpenFolder> folder = OpenFolder::open(project);
    ::_exit(folder && PushView::open(*folder) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  std::vector<fs::path> views;
  for (const auto& entry : fs::directory_iterator(project / ".git"))
    if (entry.path().filename().string().starts_with("push-view-")) views.push_back(entry.path());
  ASSERT_EQ(views.size(), 1u);
  // The child carries this process's run (it was forked): named as the run that ended.
  const std::string name = views[0].filename().string();
  const fs::path dead = project / ".git" / ("push-view-" + std::to_string(::getpid()) + "-1-" + name.substr(name.size() - 6));
  fs::rename(views[0], dead);
  // An earlier version's view, without a run, older than this start: it goes too.
  const fs::path unnamed_old = project / ".git" / "push-view-Xy34zw";
  fs::create_directories(unnamed_old);
  age(unnamed_old);
  // Of the same beginning but not the view's form, one of this run however old, and
  // one without a run made since this start: they stay.
  const fs::path mine = project / ".git" / "push-view-notes";
  const fs::path odd = project / ".git" / "push-view-12-x-Ab12cd";
  const fs::path own = project / ".git" / ("push-view-" + this_run() + "-Qw12er");
  const fs::path current = project / ".git" / "push-view-Ab12cd";
  write_text(mine / "keep.txt", "mine");
  for (const fs::path& kept : {mine, odd, own}) {
    fs::create_directories(kept);
    age(kept);
  }
  fs::create_directories(current);

  start();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(unnamed_old));
  EXPECT_TRUE(fs::exists(mine / "keep.txt"));
  for (const fs::path& kept : {odd, own, current}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(git_in(project, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git_in(project, {"cat-file", "-t", head}), "commit") << "the view took the objects with it";
}

// A chat of a run that was killed set the engine configuration of its project (and of
// the folders above) aside: the next start puts each back under its own name. What a
// live run set aside stays, as do other names; when the name was taken meanwhile, the
// entry there stays and the one set aside goes.
TEST_F(Leftovers, EngineConfigurationThatAKilledChatSetAsideIsPutBack) {
  const std::string dead = std::to_string(dead_pid()) + "-1";
  const fs::path projects = data / "projects", site = projects / "site", other = projects / "other";
  const std::string aside = ".set-aside-";
  write_text(site / ("opencode.json" + aside + dead), "site's own");
  write_text(site / (".opencode" + aside + dead) / "plugin" / "marks.js", "plugin");
  write_text(site / ("opencode.jsonc" + aside + this_run()), "a live chat's");
  write_text(site / ("notes" + aside + dead), "notes");
  write_text(projects / ("opencode.json" + aside + dead), "above the projects");
  write_text(other / "opencode.json", "made since");
  write_text(other / ("opencode.json" + aside + dead), "older");

  start();
  EXPECT_EQ(read_file(site / "opencode.json"), "site's own");
  EXPECT_EQ(read_file(site / ".opencode" / "plugin" / "marks.js"), "plugin");
  EXPECT_EQ(read_file(projects / "opencode.json"), "above the projects");
  EXPECT_EQ(read_file(other / "opencode.json"), "made since");
  EXPECT_EQ(names_with(other, aside), std::set<std::string>{});
  EXPECT_EQ(names_with(site, aside), (std::set<std::string>{"notes" + aside + dead, "opencode.jsonc" + aside + this_run()}));
}

}  // namespace
}  // namespace loomwise
