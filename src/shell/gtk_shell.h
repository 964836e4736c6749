// The desktop shell on GTK 3 and WebKitGTK 4.1: the application builder, windows with
// web views, the application's own origin (the "loomwise" URI scheme serving the
// embedded loader page), the injected script API with its command authority, the
// application menu, dialogs and main-thread dispatch. GTK and WebKit stay in this folder.
//
// Each window keeps its own start address: where it was created, then wherever the
// program last navigated it. When the window's web process ends (a crash, an
// out-of-memory kill) the window writes a "[loomwise] " line and loads that address
// again; after three such ends within a minute it stops and says so.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/shell_api.h"

namespace loomwise::shell {

// The shell's own origin: pages of the application are "loomwise://localhost/...".
// The shell serves them only under its scheme, so it has no http host of its own.
inline constexpr const char* APP_SCHEME = "loomwise";
inline constexpr const char* APP_SCHEME_HOST = "localhost";

// A plugin of the shell: its name and the settings it was registered with.
struct Plugin {
  std::string name;  // "opener", "dialog", "updater"
  Json settings;
};

class Builder;

// Builds and runs the desktop application. All callbacks run on the main thread.
class Builder {
 public:
  Builder();
  Builder& plugin(Plugin plugin);
  // Registers the managed states (the engine's, the kernel's): the handle makes each
  // empty on its first use (AppHandle::held).
  Builder& manage_child_states();
  Builder& setup(std::function<Status(const std::shared_ptr<ShellApp>&)> hook);
  Builder& on_window_event(std::function<void(ShellApp&, const std::string&, WindowEvent)> listener);
  // Builds the application from the context; an error when the toolkit cannot start
  // (no display).
  Result<std::shared_ptr<ShellApp>> build(AppContext context);
  // Runs the event loop until the last window is gone; SIGTERM, SIGINT and SIGHUP close
  // every window, as closing them one by one would. The run-event callback sees Ready
  // first and Exit last. Returns the process exit status.
  int run(const std::shared_ptr<ShellApp>& app, std::function<void(ShellApp&, RunEvent)> on_run_event);

  const std::vector<Plugin>& plugins() const { return plugins_; }

 private:
  std::vector<Plugin> plugins_;
  bool states_ = false;
  std::function<Status(const std::shared_ptr<ShellApp>&)> setup_;
  std::function<void(ShellApp&, const std::string&, WindowEvent)> window_listener_;
};

// The desktop's large-icon size (for the default window icon). Needs the toolkit.
IconMetrics large_icon_metrics();

}  // namespace loomwise::shell
