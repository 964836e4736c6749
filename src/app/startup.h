// Start-up of the desktop program: the set-up hook and the window, run and menu event
// listeners. All of them run on the shell's main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell_api.h"

namespace loomwise {

// Where the development fallbacks are looked for: the program's own source tree, and
// the build's package directory inside it, onto which their relative paths are joined.
struct SourceTree {
  std::filesystem::path root;
  std::filesystem::path package_dir;
};
// This build's: the checkout it was built from and its folder "src/app", so that both
// fallbacks ("../notebook-kernel/kernel.py", "../../shell/dist-desktop") lie inside it.
SourceTree build_source_tree();

// `relative` joined as it stands (".." kept) onto the package directory, when what it
// names, links followed, lies inside the tree's root and no other user can change it
// or a folder above it (only_this_user_can_change); the path need not exist yet.
// Otherwise an empty path: a fallback that another user could plant or swap is none.
std::filesystem::path development_fallback(const SourceTree& tree, const std::filesystem::path& relative);

// The UI shell bundle: resource_dir/"shell-dist" when that is a directory, else the
// development fallback "../../shell/dist-desktop" (used whether or not it exists; empty,
// so no bundle, when it is not to be trusted).
std::filesystem::path find_shell_dir(const std::optional<std::filesystem::path>& resource_dir,
                                     const SourceTree& tree = build_source_tree());
// The notebook kernel script: resource_dir/"notebook-kernel/kernel.py" when that is a
// file, else the development fallback "../notebook-kernel/kernel.py" (empty when it is
// not to be trusted).
std::filesystem::path find_kernel_script(const std::optional<std::filesystem::path>& resource_dir,
                                         const SourceTree& tree = build_source_tree());

// The services that set-up starts: the control server (returns at once), and the
// bodies of the kernel-start and engine start-up threads. The program uses
// start_control_server, start_notebook_kernel and engine_startup.
struct StartupServices {
  std::function<void(std::filesystem::path data_dir, std::filesystem::path shell_dir,
                     std::shared_ptr<AppHandle> app)>
      start_control_server;
  std::function<void(std::shared_ptr<AppHandle> app, std::filesystem::path script,
                     std::filesystem::path work_dir)>
      start_notebook_kernel;
  std::function<void(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir,
                     std::filesystem::path config_dir, std::filesystem::path engine_data_dir)>
      engine_startup;
};
StartupServices program_services();

// The set-up hook: window "main" on the loader page, the engine directories, the
// removal of what a killed earlier run left (remove_stale_leftovers), the shell
// bundle, the control server, the notebook kernel, the menu and the engine start, in
// this order. The error of the first step that failed (window, directories, menu);
// the steps before it are not undone.
Status setup_app(const std::shared_ptr<ShellApp>& app, const StartupServices& services);
// With the program's services.
Status setup_app(const std::shared_ptr<ShellApp>& app);

void handle_window_event(ShellApp& app, const std::string& label, WindowEvent event);
void handle_run_event(ShellApp& app, RunEvent event);
void handle_menu_event(const std::shared_ptr<ShellApp>& app, const std::string& id);

}  // namespace loomwise
