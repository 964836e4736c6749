// The program's entry on the desktop shell: plugins, managed states, the set-up hook
// and the event listeners; the application context is assembled on a thread of its
// own with an 8 MiB stack.
#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "shell/gtk_shell.h"
#include "shell/run.h"

namespace loomwise::shell {

int run() {
  Builder builder;
  builder.plugin({"opener", Json::object()}).plugin({"dialog", Json::object()});
  builder.plugin({"updater", update_settings().to_json()});
  builder.manage_child_states();
  builder.setup([](const std::shared_ptr<ShellApp>& app) { return setup_app(app); });
  builder.on_window_event(handle_window_event);

  // The toolkit must be up to read the icon metrics; without a display the build fails.
  if (!gtk_available()) {
    std::fprintf(stderr, "error while building Loomwise: cannot open a display\n");
    return 1;
  }
  Result<AppContext> context = assemble_app_context(loader_assets(), large_icon_metrics(), application_icon_png());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  Result<std::shared_ptr<ShellApp>> app = builder.build(std::move(context.value()));
  if (!app) {
    std::fprintf(stderr, "error while building Loomwise: %s\n", app.error().c_str());
    return 1;
  }
  return builder.run(app.value(), handle_run_event);
}

}  // namespace loomwise::shell
