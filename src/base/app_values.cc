/*
 * Resolves the program's per-user data directory and exposes the process-wide one along with its
 * projects folder.
 */
#include "base/app_values.h"
#include "base/no_destructor.h"

#include <cstdlib>

namespace loomwise {

std::optional<std::filesystem::path> user_data_dir(std::string_view app_id,
                                                   const std::optional<std::filesystem::path>& home) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return std::filesystem::path(xdg) / app_id;
  if (!home) return std::nullopt;
  return *home / ".local/share" / app_id;
}

const std::filesystem::path& data_dir() {
  // This static is never destroyed, so the reference returned while DATA_DIR is unset stays valid
  // for threads still reading at exit.
  static const NoDestructor<std::filesystem::path> empty;
  return DATA_DIR.get_or(*empty);
}

std::filesystem::path projects_dir() { return data_dir() / "projects"; }

}  // namespace loomwise
