#include "app/leftovers.h"

#include <system_error>

#include "base/files.h"
#include "engine/engine_interface.h"
#include "making/maker.h"
#include "projects/export.h"
#include "projects/publish.h"

namespace loomwise {

namespace fs = std::filesystem;

void remove_stale_leftovers(const fs::path& data_dir) {
  // The folders of every atomic write: packs, the library folder and the GitLab
  // connection in the data directory itself, the session, the library's text cache,
  // the engine's configuration and credentials.
  for (const fs::path& dir : {data_dir, data_dir / "auth", data_dir / "libcache",
                              data_dir / "engine-config" / ENGINE_FILES_DIR,
                              data_dir / "engine-data" / ENGINE_FILES_DIR})
    remove_stale_temporaries(dir);
  // A project's page and its ".gitignore" are written at its top.
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "projects", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) remove_stale_temporaries(it->path());
  }
  remove_stale_staging(data_dir / "published");
  remove_stale_export_parts(export_downloads_dir());
  remove_stale_body_files();
}

}  // namespace loomwise
