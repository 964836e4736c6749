#include "app/leftovers.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "app/runs.h"
#include "base/files.h"
#include "base/text.h"
#include "engine/engine_config.h"
#include "engine/engine_interface.h"
#include "making/maker.h"
#include "projects/export.h"
#include "projects/publish.h"
#include "projects/repository.h"

namespace loomwise {

namespace fs = std::filesystem;

namespace {

// The names the library's text cache is written under: decimal digits and ".txt".
bool is_library_cache_name(std::string_view name) {
  if (!name.ends_with(".txt") || name.size() == 4) return false;
  name.remove_suffix(4);
  return is_ascii_digits(name);
}

}  // namespace

void remove_stale_leftovers(const fs::path& data_dir) {
  // The files written through temporaries, each in its own folder: packs, the library
  // folder and the GitLab connection in the data directory itself, the session, the
  // library's text cache, the engine's configuration and credentials. Only their own
  // temporaries are taken: whatever else a user keeps there stays.
  remove_stale_temporaries(data_dir, {"packs.json", "library_path.txt", "gitlab.json"});
  remove_stale_temporaries(data_dir / "auth", {"session.json"});
  remove_stale_temporaries(data_dir / "libcache", is_library_cache_name);
  remove_stale_temporaries(data_dir / "engine-config" / ENGINE_FILES_DIR, {ENGINE_CONFIG_FILE});
  remove_stale_temporaries(data_dir / "engine-data" / ENGINE_FILES_DIR, {ENGINE_CREDENTIALS_FILE});
  // A chat of a run that was killed left the engine configuration it set aside so.
  put_back_engine_config_left(data_dir);
  put_back_engine_config_left(data_dir / "projects");
  // A project's page and its ".gitignore" are written at its top; a git that was killed
  // with the program left its locks in the project's repository, a push its view. A
  // view names the run that made it; a lock (git's own) names none, so locks are only
  // taken while no other copy of the program works on this data directory.
  const bool alone = !another_run_is_live(data_dir);
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "projects", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    remove_stale_temporaries(it->path(), {"index.html", ".gitignore"});
    if (alone) remove_stale_git_locks(it->path());
    remove_stale_push_views(it->path());
    put_back_engine_config_left(it->path());
  }
  remove_stale_staging(data_dir / "published");
  remove_stale_export_parts(export_downloads_dir());
  remove_stale_body_files();
}

}  // namespace loomwise
