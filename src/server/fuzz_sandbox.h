// A throw-away world for the fuzzers that drive the control server's routes: a data
// directory with one project and one published site, a shell bundle, HOME and the XDG
// directories inside it, outside addresses pointed at a closed loopback port, and a
// search path with no programs on it, so that no route can start git, curl, a
// package manager or a browser, or reach any other machine. Files named SECRET_TEXT
// lie beside (outside) each served root: no file route may ever answer with them.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "server/control_server.h"

namespace loomwise::fuzzing {

inline constexpr std::string_view SECRET_TEXT = "outside-of-every-served-root";

inline void put_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The published directory. Sets DATA_DIR and SHELL_DIR; call once.
inline std::filesystem::path prepare_sandbox() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "lw-fuzz-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) ::abort();
  const fs::path root = tmpl;
  const fs::path data = root / "data";
  const fs::path shell = root / "shell";
  put_file(data / "projects" / "site" / "index.html", "<h1>site</h1>");
  put_file(data / "projects" / "site" / "css" / "a.css", "a{}");
  put_file(data / "published" / "site" / "index.html", "<h1>published</h1>");
  put_file(shell / "index.html", "<h1>shell</h1>");
  put_file(shell / "assets" / "app.js", "1");
  put_file(root / "secret.txt", SECRET_TEXT);
  put_file(data / "secret.txt", SECRET_TEXT);
  put_file(data / "projects.txt", SECRET_TEXT);
  put_file(root / "shell.txt", SECRET_TEXT);
  fs::create_directories(root / "empty-bin");
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "home" / ".local").c_str(), 1);
  ::setenv("PATH", (root / "empty-bin").c_str(), 1);
  for (const char* name : {"LOOMWISE_GATEWAY_URL", "LOOMWISE_PROMPT_CORE_URL",
                           "LOOMWISE_ACCOUNT_URL", "LOOMWISE_GITLAB_HOST"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  ::signal(SIGPIPE, SIG_IGN);
  DATA_DIR.set(data);
  SHELL_DIR.set(shell);
  return data / "published";
}

}  // namespace loomwise::fuzzing
