// The application builder: the toolkit's start, the application object (gtk_app.h)
// with its scheme and guard rules, and the event loop with its ends.
#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "shell/gtk_app.h"
#include "shell/run.h"

namespace loomwise::shell {

Builder::Builder() = default;

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}

Builder& Builder::manage_child_states() {
  states_ = true;
  return *this;
}

Builder& Builder::setup(std::function<Status(const std::shared_ptr<ShellApp>&)> hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(std::function<void(ShellApp&, const std::string&, WindowEvent)> listener) {
  window_listener_ = std::move(listener);
  return *this;
}

Result<std::shared_ptr<ShellApp>> Builder::build(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open a display");
  auto app = std::make_shared<GtkApp>(std::move(context), plugins_, window_listener_);
  app->register_scheme();
  app->compile_guard_rules();
  return std::shared_ptr<ShellApp>(app);
}

int Builder::run(const std::shared_ptr<ShellApp>& app, std::function<void(ShellApp&, RunEvent)> on_run_event) {
  auto* task = new std::function<void()>([this, app, on_run_event] {
    if (on_run_event) on_run_event(*app, RunEvent::Ready);
    if (setup_) {
      Status s = setup_(app);
      if (!s) {
        std::fprintf(stderr, "Failed to setup app: %s\n", s.error().c_str());
        std::fflush(stderr);
        static_cast<GtkApp*>(app.get())->remove_temporary_rules();
        std::_Exit(1);
      }
    }
  });
  g_idle_add(run_task, task);
  // The desktop ends a program with these (log-out, Ctrl+C, a closed terminal); they
  // take the same way out as closing the windows, so the engine and the kernel stop.
  // Handled on the main loop, the sources stay until the process ends.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer data) -> gboolean {
      static_cast<GtkApp*>(data)->close_all_windows();
      return G_SOURCE_CONTINUE;
    }, static_cast<GtkApp*>(app.get()));
  gtk_main();
  static_cast<GtkApp*>(app.get())->mark_ended();
  static_cast<GtkApp*>(app.get())->remove_temporary_rules();
  if (on_run_event) on_run_event(*app, RunEvent::Exit);
  return 0;
}

IconMetrics large_icon_metrics() {
  int width = 0, height = 0;
  if (!gtk_icon_size_lookup(GTK_ICON_SIZE_DIALOG, &width, &height)) return {};
  return {width, height};
}

bool gtk_available() { return gtk_init_check(nullptr, nullptr); }

}  // namespace loomwise::shell
