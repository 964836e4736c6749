// Start-up of the desktop program on a recording shell: the order of setup_app's steps,
// its failures, the development fallbacks, and the window, run and menu listeners.
#include "app/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app/notebook.h"
#include "base/files.h"
#include "support/recording_shell_app.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::RecordingShellApp;
using testing::TempDir;
using testing::write_text;


// Services that only write what they were given into the app's log.
StartupServices recording_services(const std::shared_ptr<RecordingShellApp>& app) {
  // The services hold only a weak pointer, so they never extend the app's lifetime; once the app
  // is gone, lock() yields null and the line is dropped instead of written.
  std::weak_ptr<RecordingShellApp> weak = app;
  auto note = [weak](const std::string& line) {
    if (auto a = weak.lock()) a->note(line);
  };
  // Each service logs a fixed prefix ("control ", "kernel " or "engine ") followed by its path
  // arguments joined by single spaces; the tests compare against those exact strings and ignore
  // the AppHandle.
  return StartupServices{
      .start_control_server = [note](fs::path data, fs::path shell,
                                     std::shared_ptr<AppHandle>) { note("control " + data.string() + " " + shell.string()); },
      .start_notebook_kernel = [note](std::shared_ptr<AppHandle>, fs::path script,
                                      fs::path work) { note("kernel " + script.string() + " " + work.string()); },
      .engine_startup = [note](std::shared_ptr<AppHandle>, fs::path data, fs::path config, fs::path engine_data) {
        note("engine " + data.string() + " " + config.string() + " " + engine_data.string());
      },
  };
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called before anything else is built, so that every case starts from the same environment.
    testing::isolate_environment();
    app = std::make_shared<RecordingShellApp>();
    app->data = root.path() / "data" / "nl.loomwise.app";
    app->home = root.path() / "home";
    // The home folder is made a real directory because, when it is set, the kernel receives it as
    // its working directory.
    fs::create_directories(*app->home);
  }

  // A resource directory with the shell bundle and the kernel script beside the program.
  fs::path full_resources() {
    fs::path res = root.path() / "res";
    write_text(res / "shell-dist" / "index.html", "<!doctype html>");
    write_text(res / "notebook-kernel" / "kernel.py", "print('kernel')");
    return res;
  }

  // The log without the lines of the two threads, which run concurrently.
  std::vector<std::string> main_thread_steps() const {
    std::vector<std::string> steps;
    for (const auto& line : app->log())
      if (line.rfind("kernel ", 0) != 0 && line.rfind("engine ", 0) != 0) steps.push_back(line);
    return steps;
  }

  // Position of the first log line that starts with prefix; with no match it is the log's size, so
  // a missing line counts as later than every present one.
  size_t index_of(const std::string& prefix) const {
    // auto takes its own copy, so each call sees the log as it stood at that moment even while the
    // threads keep writing.
    auto log = app->log();
    auto it = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    return static_cast<size_t>(it - log.begin());
  }

  // Declared before app, so app is destroyed first and root last.
  TempDir root{"lw-startup"};
  std::shared_ptr<RecordingShellApp> app;
};

TEST_F(Startup, SetupRunsItsStepsInOrder) {
  fs::path res = full_resources();
  app->resources = res;
  // The data path is copied before setup, so the expected strings do not depend on later changes
  // to app.
  const fs::path data = *app->data;
  ASSERT_TRUE(setup_app(app, recording_services(app)).ok());
  // The kernel and engine services run on their own threads, so the test waits for their lines; on
  // failure the whole log is printed.
  ASSERT_TRUE(app->wait_for("kernel ")) << ::testing::PrintToString(app->log());
  ASSERT_TRUE(app->wait_for("engine "));

  // The main thread's order: the window first, then the data directory, the control server with
  // the bundle inside the resources, the menu, and its listener.
  EXPECT_EQ(main_thread_steps(), (std::vector<std::string>{
                                     "create main loomwise://localhost/index.html",
                                     "data_dir",
                                     "control " + data.string() + " " + (res / "shell-dist").string(),
                                     "set_application_menu",
                                     "on_menu_event",
                                 }));
  // The kernel thread is started after the control server, the engine thread last.
  EXPECT_GT(index_of("kernel "), index_of("control "));
  // The engine thread starts only after the menu listener is installed.
  EXPECT_GT(index_of("engine "), index_of("on_menu_event"));
  // With a home folder set, the kernel script runs with home as its working directory.
  EXPECT_EQ(app->count("kernel " + (res / "notebook-kernel" / "kernel.py").string() + " " + app->home->string()), 1u);
  // The engine gets the data directory and two folders inside it.
  EXPECT_EQ(app->count("engine " + data.string() + " " + (data / "engine-config").string() + " " +
                       (data / "engine-data").string()),
            1u);

  std::optional<WindowSpec> main = app->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->title, "Loomwise");
  EXPECT_EQ(std::pair(main->width, main->height), std::pair(1180, 800));
  EXPECT_EQ(main->min_size, (std::pair{900, 600}));
  // setup_app creates both engine folders, not only passes their paths.
  EXPECT_TRUE(fs::is_directory(data / "engine-config"));
  EXPECT_TRUE(fs::is_directory(data / "engine-data"));

  std::vector<SubmenuSpec> menu = app->menu();
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].text, "Tools");
  EXPECT_TRUE(menu[0].enabled);
  ASSERT_EQ(menu[0].items.size(), 1u);
  EXPECT_EQ(menu[0].items[0].id, "open-notebook");
  EXPECT_EQ(menu[0].items[0].text, "Open Notebook");
  EXPECT_TRUE(menu[0].items[0].enabled);
}

// The cases share one resource directory and run in order, each building on what the one before
// left behind.
TEST_F(Startup, ShellBundleAndKernelScriptFallBackToTheSourceTree) {
  fs::path res = root.path() / "res";
  fs::create_directories(res);
  // The checkout root and the package directory two levels below it; neither fallback target
  // exists here, yet both are still returned.
  const SourceTree tree{root.path() / "clone", root.path() / "clone" / "src" / "app"};
  fs::create_directories(tree.package_dir);
  // The fallbacks are joined as they stand, ".." kept.
  const fs::path shell_fallback = tree.package_dir / "../../shell/dist-desktop";
  const fs::path kernel_fallback = tree.package_dir / "../notebook-kernel/kernel.py";
  struct Case {
    const char* what;
    std::function<std::optional<fs::path>()> prepare;
    fs::path shell, kernel;
  } cases[] = {
      {"no resource directory", [] { return std::nullopt; }, shell_fallback, kernel_fallback},
      {"empty resource directory", [&] { return res; }, shell_fallback, kernel_fallback},
      {"shell-dist a file, kernel.py a directory",
       [&] {
         // The names exist but with the wrong kind, so both lookups still fall back: a file where
         // the bundle folder belongs, and a folder where the script belongs.
         write_text(res / "shell-dist", "not a directory");
         fs::create_directories(res / "notebook-kernel" / "kernel.py");
         return res;
       },
       shell_fallback, kernel_fallback},
      {"both present",
       [&] {
         // Wiped first, because the previous case left a file at shell-dist.
         fs::remove_all(res);
         return full_resources();
       },
       res / "shell-dist", res / "notebook-kernel" / "kernel.py"},
      {"kernel.py a link to a file",
       [&] {
         fs::remove(res / "notebook-kernel" / "kernel.py");
         write_text(root.path() / "elsewhere.py", "");
         // kernel.py is swapped for a link to a regular file and is still accepted, so the file
         // check follows links.
         fs::create_symlink(root.path() / "elsewhere.py", res / "notebook-kernel" / "kernel.py");
         return res;
       },
       res / "shell-dist", res / "notebook-kernel" / "kernel.py"},
  };
  for (const Case& c : cases) {
    std::optional<fs::path> dir = c.prepare();
    EXPECT_EQ(find_shell_dir(dir, tree).string(), c.shell.string()) << c.what;
    EXPECT_EQ(find_kernel_script(dir, tree).string(), c.kernel.string()) << c.what;
  }
}

// A fallback counts only inside the program's own checkout and only where no other
// user can plant or swap it; the rest is no bundle and no kernel.
TEST_F(Startup, DevelopmentFallbacksComeOnlyFromTheUsersOwnSourceTree) {
  // Only root can hand a file to another user, and in a user namespace (the test runs
  // in one) only to a user that the namespace maps.
  const uid_t other_user = 65534;
  write_text(root.path() / "probe", "");
  // Handing a file to another user succeeds only with privilege; as_root decides whether the
  // needs_root cases run at all.
  const bool as_root = ::chown((root.path() / "probe").c_str(), other_user, other_user) == 0;
  struct Case {
    const char* what;
    const char* relative;
    bool package_at_root;  // the package directory is the checkout itself
    // Alters a freshly made checkout that already holds src/notebook-kernel/kernel.py and src/app.
    std::function<void(const fs::path& clone)> prepare;
    // Whether development_fallback returns package_dir joined with relative; otherwise it must
    // return an empty path.
    bool used;
    bool needs_root = false;
  } cases[] = {
      {"the script inside the checkout", "../notebook-kernel/kernel.py", false, [](const fs::path&) {}, true},
      {"a shell bundle not built yet", "../../shell/dist-desktop", false, [](const fs::path&) {}, true},
      {"a script planted beside the checkout", "../notebook-kernel/kernel.py", true,
       [](const fs::path& clone) { write_text(clone.parent_path() / "notebook-kernel" / "kernel.py", "planted"); },
       false},
      {"a link out of the checkout", "../notebook-kernel/kernel.py", false,
       [](const fs::path& clone) {
         // The in-checkout script becomes a link whose target lies outside the checkout, so the
         // lexical path stays inside but the file does not.
         fs::path script = clone / "src" / "notebook-kernel" / "kernel.py";
         write_text(clone.parent_path() / "elsewhere" / "kernel.py", "planted");
         fs::remove(script);
         fs::create_symlink(clone.parent_path() / "elsewhere" / "kernel.py", script);
       },
       false},
      {"a missing part that climbs out", "../../shell/../../notebook-kernel/kernel.py", false,
       [](const fs::path& clone) { write_text(clone.parent_path() / "notebook-kernel" / "kernel.py", "planted"); },
       false},
      {"a folder that anyone may write", "../notebook-kernel/kernel.py", false,
       [](const fs::path& clone) {
         // Only others' write bit is added to the script's folder, which already lies inside the
         // checkout.
         fs::permissions(clone / "src" / "notebook-kernel", fs::perms::others_write, fs::perm_options::add);
       },
       false},
      {"a script that the group may write", "../notebook-kernel/kernel.py", false,
       [](const fs::path& clone) {
         // Group write on the script alone is enough to refuse it.
         fs::permissions(clone / "src" / "notebook-kernel" / "kernel.py", fs::perms::group_write,
                         fs::perm_options::add);
       },
       false},
      {"a checkout that anyone may write, with the bundle missing", "../../shell/dist-desktop", false,
       [](const fs::path& clone) { fs::permissions(clone, fs::perms::others_write, fs::perm_options::add); }, false},
      {"a shared temporary folder above the checkout", "../notebook-kernel/kernel.py", false,
       [](const fs::path& clone) { fs::permissions(clone.parent_path(), fs::perms::all | fs::perms::sticky_bit); },
       true},
      {"a script of another user", "../notebook-kernel/kernel.py", false,
       [&](const fs::path& clone) {
         // Inside a lambda, ASSERT_EQ only returns from the lambda, so on failure the case still
         // runs and is reported twice.
         ASSERT_EQ(::chown((clone / "src" / "notebook-kernel" / "kernel.py").c_str(), other_user, other_user), 0);
       },
       false, true},
      {"a folder of another user", "../notebook-kernel/kernel.py", false,
       [&](const fs::path& clone) { ASSERT_EQ(::chown((clone / "src").c_str(), other_user, other_user), 0); },
       false, true},
  };
  // n advances only for cases that run, so each run case gets its own fresh directory case-0,
  // case-1 and so on.
  int n = 0;
  for (const Case& c : cases) {
    if (c.needs_root && !as_root) continue;
    const fs::path clone = root.path() / ("case-" + std::to_string(n++)) / "clone";
    write_text(clone / "src" / "notebook-kernel" / "kernel.py", "print('kernel')");
    fs::create_directories(clone / "src" / "app");
    c.prepare(clone);
    // With package_at_root, package_dir is the checkout itself, so "../notebook-kernel" climbs
    // beside it rather than staying within it.
    const SourceTree tree{clone, c.package_at_root ? clone : clone / "src" / "app"};
    fs::path found = development_fallback(tree, c.relative);
    // The expected path is the plain join, ".." kept:
    // clone/src/app/../../shell/../../notebook-kernel/kernel.py climbs lexically to clone's
    // parent, where the planted script lies, and so must come back empty.
    EXPECT_EQ(found.string(), c.used ? (tree.package_dir / c.relative).string() : "") << c.what;
  }
}

TEST_F(Startup, WithoutResourcesStartupGoesOnSilently) {
  app->resources = std::nullopt;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_app(app, recording_services(app)).ok());
  ASSERT_TRUE(app->wait_for("engine "));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The control server still starts, with whatever the one-argument lookup yields, which may be an
  // empty path.
  EXPECT_EQ(app->count("control " + app->data->string() + " " + find_shell_dir(std::nullopt).string()), 1u);
  // No kernel thread unless the development script happens to exist.
  EXPECT_EQ(app->count("kernel "), fs::is_regular_file(find_kernel_script(std::nullopt)) ? 1u : 0u);
  // This build's own fallbacks lie inside its checkout, or there are none.
  const fs::path checkout = fs::canonical(LOOMWISE_SOURCE_DIR);
  for (const fs::path& fallback : {find_shell_dir(std::nullopt), find_kernel_script(std::nullopt)})
    EXPECT_TRUE(fallback.empty() || lies_within(fs::weakly_canonical(fallback), checkout)) << fallback;
}

TEST_F(Startup, KernelWorksInEngineDataWithoutAHomeFolder) {
  app->resources = full_resources();
  // Without a home folder the kernel's working directory becomes data/engine-data.
  app->home = std::nullopt;
  ASSERT_TRUE(setup_app(app, recording_services(app)).ok());
  ASSERT_TRUE(app->wait_for("kernel "));
  EXPECT_EQ(app->count("kernel " + (*app->resources / "notebook-kernel" / "kernel.py").string() + " " +
                       (*app->data / "engine-data").string()),
            1u);
}

TEST_F(Startup, FailuresReturnTheFirstErrorAndStopThere) {
  // A plain file where a directory must go makes creating the engine folders below it fail.
  write_text(root.path() / "blocker", "a file where the data directory should be");
  // Listed in the order the steps run, so >= picks every step up to the point where the case
  // fails.
  enum Reached { Window, DataDir, Menu };
  struct Case {
    const char* what;
    std::function<void(RecordingShellApp&)> breaks;
    const char* error_part;
    Reached reached;
  } cases[] = {
      {"window", [](RecordingShellApp& a) { a.window_result = make_error("no display"); }, "no display", Window},
      {"unresolvable data directory", [](RecordingShellApp& a) { a.data = std::nullopt; }, "data directory",
       DataDir},
      {"data directory under a file",
       [&](RecordingShellApp& a) { a.data = root.path() / "blocker" / "nl.loomwise.app"; }, "engine-config",
       DataDir},
      {"menu", [](RecordingShellApp& a) { a.menu_result = make_error("menu refused"); }, "menu refused", Menu},
  };
  const fs::path res = full_resources();
  for (const Case& c : cases) {
    // A fresh app per case; the weak capture means a late thread of an earlier case cannot write
    // into this case's log.
    app = std::make_shared<RecordingShellApp>();
    // Each case gets its own data directory, named after its label.
    app->data = root.path() / "data" / c.what;
    app->resources = res;
    c.breaks(*app);
    Status s = setup_app(app, recording_services(app));
    ASSERT_FALSE(s.ok()) << c.what;
    // Only part of the message is checked, so wording around the cause may change.
    EXPECT_NE(s.error().find(c.error_part), std::string::npos) << c.what << ": " << s.error();
    // What ran before setup_app returned: a data directory failure comes before the
    // control server is started, a menu failure after it.
    std::vector<std::string> steps = {"create main loomwise://localhost/index.html"};
    if (c.reached >= DataDir) steps.push_back("data_dir");
    if (c.reached >= Menu) {
      steps.push_back("control " + app->data->string() + " " + (res / "shell-dist").string());
      steps.push_back("set_application_menu");
    }
    EXPECT_EQ(main_thread_steps(), steps) << c.what;
    // The engine thread is the last step: it never starts after a failure.
    EXPECT_EQ(app->count("engine "), 0u) << c.what;
  }
  // The menu failure came after the kernel thread had been started.
  EXPECT_TRUE(app->wait_for("kernel "));
}

TEST_F(Startup, WindowAndRunEventsStopEngineAndKernel) {
  enum Kind { WindowListener, RunCallback };
  struct Case {
    Kind kind;
    WindowEvent window_event;
    RunEvent run_event;
    const char* label;
    bool stops;
  } cases[] = {
      {WindowListener, WindowEvent::Destroyed, RunEvent::Other, "notebook", true},
      {WindowListener, WindowEvent::Destroyed, RunEvent::Other, "main", true},
      {WindowListener, WindowEvent::Destroyed, RunEvent::Other, "another", true},
      {WindowListener, WindowEvent::Other, RunEvent::Other, "main", false},
      {RunCallback, WindowEvent::Other, RunEvent::Exit, "", true},
      {RunCallback, WindowEvent::Other, RunEvent::Ready, "", false},
      {RunCallback, WindowEvent::Other, RunEvent::Other, "", false},
  };
  // Stores a new sleeper as the state's child; its process id.
  auto hold_sleeper = [](ChildState& state) {
    // Thirty seconds keeps the sleeper alive well past the check, so only the handler can end it.
    Result<Child> child = spawn(Command{.program = "sleep", .args = {"30"}});
    EXPECT_TRUE(child.ok());
    MutexLock lock(state.mutex);
    state.child = std::move(child.value());
    return state.child->pid();
  };
  auto holds = [](ChildState& state) {
    MutexLock lock(state.mutex);
    return state.child.has_value();
  };
  for (const Case& c : cases) {
    std::string what = c.kind == WindowListener ? std::string("window ") + c.label : "run event";
    // Both engine and kernel hold a live child before every case.
    pid_t engine_pid = hold_sleeper(engine_of(*app)), kernel_pid = hold_sleeper(kernel_of(*app));
    if (c.kind == WindowListener) handle_window_event(*app, c.label, c.window_event);
    else handle_run_event(*app, c.run_event);
    // A stop shows up as the child slot being emptied, for the engine and the kernel alike.
    EXPECT_EQ(!holds(engine_of(*app)), c.stops) << what;
    EXPECT_EQ(!holds(kernel_of(*app)), c.stops) << what;
    if (c.stops) {
      // Terminated and reaped: the process ids are gone.
      EXPECT_NE(::kill(engine_pid, 0), 0) << what;
      EXPECT_NE(::kill(kernel_pid, 0), 0) << what;
    }
    // Children left running by the non-stopping cases are killed and cleared, so the next case
    // starts from empty slots and no sleeper outlives the test.
    for (ChildState* state : {static_cast<ChildState*>(&engine_of(*app)), static_cast<ChildState*>(&kernel_of(*app))}) {
      MutexLock lock(state->mutex);
      if (state->child) state->child->kill(), state->child.reset();
    }
  }
  // With nothing held (the stops on a window's destruction came first) Exit does nothing.
  handle_run_event(*app, RunEvent::Exit);
  // After the loop both slots are empty, and Exit must leave them so without failing.
  EXPECT_FALSE(holds(engine_of(*app)) || holds(kernel_of(*app)));
}

TEST_F(Startup, OnlyOpenNotebookInTheMenuDoesAnything) {
  app->resources = full_resources();
  ASSERT_TRUE(setup_app(app, recording_services(app)).ok());
  app->add_window("notebook");
  // Near misses in case, in spacing and the empty id are still delivered (true) but must neither
  // focus nor create a window.
  for (const char* id : {"quit", "about", "close-window", "Open Notebook", "open-notebook ", ""})
    ASSERT_TRUE(app->choose_menu_item(id)) << id;
  EXPECT_EQ(app->count("focus "), 0u);
  // "open-notebook" runs open_notebook on a thread of its own: the window exists, so it
  // is only brought to the front.
  ASSERT_TRUE(app->choose_menu_item("open-notebook"));
  ASSERT_TRUE(app->wait_for("focus notebook"));
  // Gives the thread time to log a second focus or a late create that a bare wait would miss.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(app->count("focus "), 1u);
  EXPECT_EQ(app->count("create notebook"), 0u);
}

}  // namespace
}  // namespace loomwise
