// The process-wide values of the program: where it keeps its data and the handle of its
// window. Set once at start-up (start_control_server), before any thread reads them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/app_handle.h"
#include "base/set_once.h"

namespace loomwise {

inline SetOnce<std::filesystem::path> DATA_DIR;
inline SetOnce<std::shared_ptr<AppHandle>> APP_HANDLE;
// The control server's connection threads read them until the process is gone:
// nothing here is torn down at exit.
static_assert(std::is_trivially_destructible_v<SetOnce<std::filesystem::path>> &&
              std::is_trivially_destructible_v<SetOnce<std::shared_ptr<AppHandle>>>);

// The per-user data directory of the program whose identifier is `app_id`:
// $XDG_DATA_HOME/<app_id> when that variable is set and not empty, else
// <home>/.local/share/<app_id>; none without either.
std::optional<std::filesystem::path> user_data_dir(std::string_view app_id,
                                                   const std::optional<std::filesystem::path>& home);

// DATA_DIR, or the empty path while unset.
const std::filesystem::path& data_dir();
// DATA_DIR joined with "projects".
std::filesystem::path projects_dir();

}  // namespace loomwise
