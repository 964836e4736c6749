#include "app/startup.h"

#include <chrono>
#include <system_error>

#include "app/leftovers.h"
#include "app/notebook.h"
#include "app/runs.h"
#include "base/files.h"
#include "base/threads.h"
#include "engine/lifecycle.h"
#include "engine/startup.h"
#include "projects/dev_servers.h"
#include "server/control_server.h"

#ifndef LOOMWISE_SOURCE_TREE
#define LOOMWISE_SOURCE_TREE "."
#endif
#ifndef LOOMWISE_BUILD_SOURCE_DIR
#define LOOMWISE_BUILD_SOURCE_DIR LOOMWISE_SOURCE_TREE "/src/app"
#endif

namespace loomwise {

namespace fs = std::filesystem;

SourceTree build_source_tree() { return SourceTree{LOOMWISE_SOURCE_TREE, LOOMWISE_BUILD_SOURCE_DIR}; }

fs::path development_fallback(const SourceTree& tree, const fs::path& relative) {
  const fs::path joined = tree.package_dir / relative;
  std::error_code ec;
  const fs::path root = fs::canonical(tree.root, ec);
  if (ec) return {};
  // Links followed as far as the path exists; the rest, lexically normalised, must not
  // climb out of the tree either.
  const fs::path resolved = fs::weakly_canonical(joined, ec);
  if (ec || !resolved.is_absolute() || !lies_within(resolved, root)) return {};
  // What does not exist yet can only be made in the deepest folder that does.
  fs::path existing = resolved;
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path())
    existing = existing.parent_path();
  if (!only_this_user_can_change(existing)) return {};
  return joined;
}

fs::path find_shell_dir(const std::optional<fs::path>& resource_dir, const SourceTree& tree) {
  std::error_code ec;
  if (resource_dir && fs::is_directory(*resource_dir / "shell-dist", ec)) return *resource_dir / "shell-dist";
  return development_fallback(tree, "../../shell/dist-desktop");
}

fs::path find_kernel_script(const std::optional<fs::path>& resource_dir, const SourceTree& tree) {
  std::error_code ec;
  if (resource_dir && fs::is_regular_file(*resource_dir / "notebook-kernel/kernel.py", ec))
    return *resource_dir / "notebook-kernel/kernel.py";
  return development_fallback(tree, "../notebook-kernel/kernel.py");
}

StartupServices program_services() {
  return StartupServices{
      .start_control_server = [](fs::path data, fs::path shell,
                                 std::shared_ptr<AppHandle> app) { start_control_server(data, shell, app); },
      .start_notebook_kernel = start_notebook_kernel,
      .engine_startup = engine_startup,
  };
}

Status setup_app(const std::shared_ptr<ShellApp>& app) { return setup_app(app, program_services()); }

Status setup_app(const std::shared_ptr<ShellApp>& app, const StartupServices& services) {
  WindowSpec main_window{.label = "main",
                         .url = app->app_url("index.html"),
                         .title = "Loomwise",
                         .width = 1180,
                         .height = 800,
                         .min_size = std::pair{900, 600}};
  if (Status s = app->create_window(main_window); !s) return s;

  std::optional<fs::path> data = app->data_dir();
  if (!data) return make_error("unable to resolve the data directory");
  const fs::path config_dir = *data / "engine-config";
  const fs::path engine_data_dir = *data / "engine-data";
  for (const fs::path& dir : {config_dir, engine_data_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return make_error(ec.message() + ": " + dir.string());
  }

  // Before the control server, the engine and the kernel start: an earlier run that
  // was killed may still hold their ports. Its leftovers come after, told from another
  // copy's work by the record of runs.
  end_what_dead_runs_left(*data);
  remove_stale_leftovers(*data);

  fs::path shell_dir = find_shell_dir(app->resource_dir());
  services.start_control_server(*data, shell_dir, app);

  fs::path kernel_dir = app->home_dir().value_or(engine_data_dir);
  fs::path script = find_kernel_script(app->resource_dir());
  std::error_code ec;
  if (fs::is_regular_file(script, ec)) {
    spawn_detached([start = services.start_notebook_kernel, app, script, kernel_dir] {
      start(app, script, kernel_dir);
    });
  }

  SubmenuSpec tools{.text = "Tools", .enabled = true, .items = {{"open-notebook", "Open Notebook", true}}};
  if (Status s = app->set_application_menu({tools}); !s) return s;
  std::weak_ptr<ShellApp> weak = app;
  app->on_menu_event([weak](const std::string& id) {
    if (auto strong = weak.lock()) handle_menu_event(strong, id);
  });

  spawn_detached([start = services.engine_startup, app, data = *data, config_dir, engine_data_dir] {
    start(app, data, config_dir, engine_data_dir);
  });
  return ok_status();
}

void handle_window_event(ShellApp& app, const std::string&, WindowEvent event) {
  if (event != WindowEvent::Destroyed) return;
  // Any window's close stops both; a later chat starts the engine again.
  stop_engine_until_needed(engine_of(app));
  stop_kernel(kernel_of(app));
}

void handle_run_event(ShellApp& app, RunEvent event) {
  if (event != RunEvent::Exit) return;
  stop_engine_for_good(engine_of(app));
  stop_kernel(kernel_of(app));
  // A publish's or a preview's install or build has no owner after the program.
  end_package_steps(std::chrono::seconds(2));
}

void handle_menu_event(const std::shared_ptr<ShellApp>& app, const std::string& id) {
  if (id == "open-notebook") spawn_open_notebook(app);
}

}  // namespace loomwise
