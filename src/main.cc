// Program entry. Until the desktop start-up replaces it, this starts the control
// server with the platform's data directory and the shell bundle beside the
// executable, and runs until stopped.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/control_server.h"

namespace fs = std::filesystem;

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : ".") / ".local/share";
  fs::path data = base / "nl.loomwise.app";
  std::error_code ec;
  fs::create_directories(data, ec);
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path shell = exe.parent_path() / "shell-dist";
  loomwise::start_control_server(data, shell, nullptr);
  for (;;) ::pause();
}
