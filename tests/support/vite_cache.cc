/*
 * Installs the Vite fixture's npm packages once into a shared cache directory and returns the path
 * of their node_modules. cached_node_modules takes an exclusive flock on the cache's .lock file
 * before anything else, so parallel test programs wait for one another instead of installing side
 * by side. A copy of package.json saved as installed-package.json after a good install records
 * which package.json content the node_modules belongs to; any other content triggers a fresh
 * install. A failed install leaves its reason in install-failed, and that file's modification time
 * blocks new attempts for 15 minutes.
 */
#include "support/vite_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "base/unique_fd.h"

namespace loomwise::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path cache_dir() {
  const char* custom = std::getenv("LOOMWISE_TEST_CACHE");
  // An empty LOOMWISE_TEST_CACHE counts as unset.
  fs::path root = custom && *custom ? fs::path(custom) : fs::path(LOOMWISE_SOURCE_DIR) / ".cache";
  return root / "vite-site";
}

}  // namespace

fs::path vite_fixture() { return fs::path(LOOMWISE_SOURCE_DIR) / "tests" / "fixtures" / "vite-site"; }

Result<fs::path> cached_node_modules() {
  const fs::path cache = cache_dir();
  std::error_code ec;
  fs::create_directories(cache, ec);
  // O_CREAT lets the first run create the lock file.
  UniqueFd lock(::open((cache / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) return make_error("cannot lock " + cache.string());

  std::optional<std::string> package = read_file(vite_fixture() / "package.json");
  if (!package) return make_error("fixture package.json missing");
  // A missing stamp reads as an empty optional, which never equals the present package.json, so
  // the first run always installs.
  if (read_file(cache / "installed-package.json") == package && fs::is_directory(cache / "node_modules"))
    return cache / "node_modules";

  // A recent failed attempt is not repeated, so that an unreachable registry costs one
  // attempt per run rather than one per test.
  const fs::path failed = cache / "install-failed";
  auto failed_at = fs::last_write_time(failed, ec);
  // A missing install-failed file sets ec, so this check is skipped.
  if (!ec && fs::file_time_type::clock::now() - failed_at < 15min)
    return make_error(read_file(failed).value_or("an earlier attempt failed"));

  // The stamp goes before npm runs, so an interrupted install never looks complete to a later run.
  fs::remove_all(cache / "node_modules", ec);
  fs::remove(cache / "installed-package.json", ec);
  if (!write_file_atomic(cache / "package.json", *package)) return make_error("cannot write the cache");
  Command install{.program = "npm",
                  .args = {"install", "--no-audit", "--no-fund", "--no-update-notifier",
                           "--fetch-retries=0", "--fetch-timeout=30000"}};
  install.cwd = cache;
  // npm's download cache and user configuration both sit inside the cache directory.
  install.env = {{"npm_config_cache", (cache / "npm").string()},
                 {"npm_config_userconfig", (cache / "npmrc").string()},
                 {"npm_config_offline", "false"}};
  install.out = install.err = Stdio::Pipe;
  Result<Output> run = run_command(install, {}, std::chrono::milliseconds(240s));
  std::string why;
  if (!run) why = "npm install: " + run.error();
  else if (run->status != 0 || !fs::is_directory(cache / "node_modules" / "vite"))
    why = "npm install failed: " + run->out + run->err;
  if (!why.empty()) {
    (void)write_file_atomic(failed, why.substr(0, 2000));
    return make_error(why.substr(0, 2000));
  }
  fs::remove(failed, ec);
  if (!write_file_atomic(cache / "installed-package.json", *package))
    return make_error("cannot write the cache stamp");
  return cache / "node_modules";
}

}  // namespace loomwise::testing
