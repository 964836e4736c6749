// Program entry. With the desktop shell this runs the desktop application; a build
// without it (the sanitizer build) serves the control server headless.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/app_context.h"
#include "app/leftovers.h"
#include "app/runs.h"
#include "base/app_values.h"
#include "base/proc.h"
#include "server/control_server.h"

#ifdef LOOMWISE_HAVE_SHELL
#include "shell/run.h"
#endif

namespace fs = std::filesystem;

int main() {
  ::signal(SIGPIPE, SIG_IGN);
#ifdef LOOMWISE_HAVE_SHELL
  return loomwise::shell::run();
#else
  const char* home = std::getenv("HOME");
  fs::path data = *loomwise::user_data_dir(loomwise::EmbeddedConfig().identifier, fs::path(home ? home : "."));
  std::error_code ec;
  fs::create_directories(data, ec);
  loomwise::end_what_dead_runs_left(data);
  loomwise::remove_stale_leftovers(data);
  loomwise::start_control_server(data, loomwise::own_executable_dir().value_or(fs::path()) / "shell-dist", nullptr);
  for (;;) ::pause();
#endif
}
