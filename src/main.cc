// Program entry. With the desktop shell this runs the desktop application; a build
// without it (the sanitizer build) serves the control server headless.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/leftovers.h"
#include "app/runs.h"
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
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : ".") / ".local/share";
  fs::path data = base / "nl.loomwise.app";
  std::error_code ec;
  fs::create_directories(data, ec);
  loomwise::end_what_dead_runs_left(data);
  loomwise::remove_stale_leftovers(data);
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  loomwise::start_control_server(data, exe.parent_path() / "shell-dist", nullptr);
  for (;;) ::pause();
#endif
}
