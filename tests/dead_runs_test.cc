// What a run of the program that ended without its shutdown left running is ended at
// the next start, found by the run's name that its children carry; a process of a live
// run, of a run never recorded in the data directory, or of no run at all is left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "app/runs.h"
#include "base/browser.h"
#include "base/files.h"
#include "base/process.h"
#include "base/process_tree.h"
#include "support/scoped_env.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;

TEST(DeadRuns, WhatARecordedRunThatEndedLeftIsEndedAndNothingElse) {
  testing::TempDir data("lw-dead-runs");
  // This process's pid with another start time: a run whose program has ended (and
  // whose pid the system has given to another process since).
  const std::string ended = std::to_string(::getpid()) + "-1";
  const std::string never_recorded = std::to_string(::getpid()) + "-2";
  fs::create_directories(data / "runs");
  testing::write_text(data / "runs" / ended, "");
  testing::write_text(data / "runs" / "notes.txt", "not a run");

  struct Case {
    std::string run;  // the name the process carries; empty: none at all
    std::vector<std::string> argv;
    bool ends;
  };
  const std::vector<Case> cases = {
      {ended, {"sleep", "3600"}, true},
      // A command that leads a session of its own and a child of it, as the engine's
      // shell tool starts them.
      {ended, {"setsid", "sh", "-c", "sleep 3600 & wait"}, true},
      {never_recorded, {"sleep", "3600"}, false},
      // A run whose name begins with the ended run's is another run.
      {ended + "7", {"sleep", "3600"}, false},
      {this_run(), {"sleep", "3600"}, false},
  };
  // Each child's tree is marked as well, so that whatever the test leaves running ends
  // with it, the shell's sleep included (it would hold the test's output open).
  std::vector<Child> children;
  std::vector<std::string> marks;
  auto start = [&](Command command) {
    command.out = command.err = Stdio::Null;
    marks.push_back(mark_process_tree(command));
    Result<Child> child = spawn(command);
    if (child.ok()) children.push_back(std::move(child.value()));
    return child.ok();
  };
  struct EndAll {
    std::vector<Child>& children;
    std::vector<std::string>& marks;
    ~EndAll() {
      for (size_t i = 0; i < children.size(); ++i)
        end_child_and_descendants(children[i], marks[i], std::chrono::milliseconds(500));
    }
  } end_all{children, marks};
  for (const Case& c : cases) {
    Command command{.program = c.argv[0], .args = {c.argv.begin() + 1, c.argv.end()}};
    command.env = {{RUN_VARIABLE, c.run}};
    ASSERT_TRUE(start(command)) << c.argv[0];
  }
  // spawn() names this run in every child: env -u makes a process of no run at all.
  ASSERT_TRUE(start(Command{.program = "env", .args = {"-u", RUN_VARIABLE, "sleep", "3600"}}));

  end_what_dead_runs_left(data.path());

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].argv.back() + " carrying " + cases[i].run);
    EXPECT_EQ(children[i].try_wait().has_value(), cases[i].ends);
  }
  EXPECT_FALSE(children.back().try_wait().has_value()) << "a process of no run was ended";
  EXPECT_TRUE(process_trees_of_run(ended).empty()) << "the shell's own child outlived the ended run";
  EXPECT_FALSE(fs::exists(data / "runs" / ended)) << "the ended run is still recorded";
  EXPECT_TRUE(fs::exists(data / "runs" / "notes.txt"));
  EXPECT_TRUE(fs::exists(data / "runs" / this_run())) << "this run is not recorded";
}

// A link handed to the desktop may start the user's browser, which then runs on after
// the program: it carries no run's name, so no later start takes it for a leftover.
TEST(DeadRuns, WhatTheLinkOpenerStartsIsTheUsers) {
  testing::TempDir bin("lw-opener");
  const fs::path started = bin / "browser.pid";
  testing::write_text(bin / "xdg-open",
                      "#!/bin/sh\nsleep 3600 </dev/null >/dev/null 2>&1 &\necho $! > '" + started.string() + ".part'\n"
                      "mv '" + started.string() + ".part' '" + started.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  open_in_browser("https://127.0.0.1:9/pricing");
  for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::optional<std::string> text = read_file(started);
  ASSERT_TRUE(text) << "the opener did not run";
  const pid_t browser = static_cast<pid_t>(std::strtol(text->c_str(), nullptr, 10));
  ASSERT_GT(browser, 0);
  bool taken = false;
  for (const ProcessId& id : process_trees_of_run(this_run())) taken = taken || id.pid == browser;
  ::kill(browser, SIGKILL);
  EXPECT_FALSE(taken) << "the browser counts as something this run started";
}

}  // namespace
}  // namespace loomwise
