#include "engine/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace loomwise {

namespace {

// Creates an empty file when nothing at all exists at `path` (a dangling link counts
// as something). O_EXCL makes a concurrent creation harmless: the loser finds the
// winner's empty file.
void create_empty_if_absent(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace

Command sandboxed_command(std::string program, const std::filesystem::path& data_dir) {
  const std::filesystem::path sandbox = data_dir / "sandbox";
  std::error_code ignored;
  std::filesystem::create_directories(sandbox / "cache", ignored);
  create_empty_if_absent(sandbox / "npmrc");
  create_empty_if_absent(sandbox / "gitconfig");

  Command command;
  command.program = std::move(program);
  command.env = {
      {"npm_config_userconfig", (sandbox / "npmrc").string()},
      {"npm_config_cache", (sandbox / "cache" / "npm").string()},
      {"XDG_CACHE_HOME", (sandbox / "cache").string()},
      {"GIT_CONFIG_GLOBAL", (sandbox / "gitconfig").string()},
  };
  return command;
}

}  // namespace loomwise
