// File helpers shared by every module.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace loomwise {

namespace fs = std::filesystem;

// The whole content of a file. None when it cannot be opened or read.
std::optional<std::string> read_file(const fs::path& path);

// The same for a regular file only (a link to one counts): anything else, a FIFO or a
// device included, is none at once, and opening it never blocks.
std::optional<std::string> read_regular_file(const fs::path& path);

// The bound on the small files that hold settings and the stored session: they hold a
// few hundred bytes, so one larger than this is damaged.
inline constexpr size_t SETTINGS_FILE_LIMIT = size_t{1} << 20;

// As read_regular_file, and none as well when the file holds more than `limit` bytes;
// no more than `limit` + 1 bytes are ever read, so a huge file costs nothing.
std::optional<std::string> read_regular_file_up_to(const fs::path& path, size_t limit);

// Writes `data` to `path` through a temporary file in the same directory, flushed to
// disk and renamed over the target, so that readers see either the old or the new
// content and a failed write never leaves a truncated file under the final name.
// The temporary file is created with `mode` before anything is written (0600 for
// files that hold secrets). Missing parent directories are not created.
Status write_file_atomic(const fs::path& path, std::string_view data, unsigned mode = 0644);

// True when `path` is `root` or lies below it, compared component by component; both
// are taken as given, so callers pass canonical paths to judge where links lead.
bool lies_within(const fs::path& path, const fs::path& root);

// The text of errno as the system gives it ("No such file or directory").
std::string errno_text(int err);

}  // namespace loomwise
