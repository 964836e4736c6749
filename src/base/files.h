// File helpers shared by every module.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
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

// The temporary files of write_file_atomic are named "<target name>.tmp-<pid>-<n>", with
// the writer's pid. A program killed mid-write leaves one behind, and since its name
// holds a pid that is gone, no later write ever takes it over.
//
// Creates a new file "<target name>.tmp-<pid>-<n>" beside `target`, exclusively (a new
// name on a clash) and with `mode`, its path in `temp`: the open descriptor, or -1 with
// errno set.
int create_temporary(const fs::path& target, unsigned mode, fs::path& temp);

// Removes from `dir` itself (not below it) every regular file of exactly that form,
// owned by this user, that no running write owns (see may_own_temporary), whose target
// name (the part before ".tmp-") is one that the program writes there: `is_target`
// says which, or `targets` names them. A user's own file of a like shape beside other
// names ("draft.html.tmp-31337-2"), other names, links and folders are never touched;
// files that cannot be removed stay. Safe beside running writes, of this process or
// another run of the program. Returns how many files were removed.
size_t remove_stale_temporaries(const fs::path& dir, const std::function<bool(std::string_view)>& is_target);
size_t remove_stale_temporaries(const fs::path& dir, std::initializer_list<std::string_view> targets);
size_t remove_stale_temporaries(const fs::path& dir, std::string_view target);

// The pid of a name that ends in "<marker><pid>-<n>" (both decimal, the pid without a
// leading zero) with at least one character before the marker; none for any other name.
std::optional<pid_t> temporary_name_pid(std::string_view name, std::string_view marker);

// True when process `pid` may be the writer of a temporary that carries its pid and was
// last changed at `changed`: it is alive and had started by then. A process that
// started later has only been given the pid of a writer that is gone (pids are reused,
// and after a restart this very process may hold the pid of the run that died). A live
// process that had started, whatever program it runs, is kept as a possible writer,
// since a file of exactly this form could be its own. When in doubt, true.
bool may_own_temporary(pid_t pid, const timespec& changed);

// True when `path` is `root` or lies below it, compared component by component; both
// are taken as given, so callers pass canonical paths to judge where links lead.
bool lies_within(const fs::path& path, const fs::path& root);

// True when no other user can change what `path` names: it and every folder above it
// belong to this user or to root, and none of them can be written by its group or by
// anyone else, except a folder with the sticky bit (a shared temporary folder), in
// which others cannot rename or remove what this user or root owns. `path` is taken as
// given and a link in it counts as changeable, so callers pass a canonical path; a
// part that cannot be examined counts as changeable too.
bool only_this_user_can_change(const fs::path& path);

// `path` with every link resolved; none when it does not exist.
std::optional<fs::path> resolved_path(const fs::path& path);

// True when `path` lies below `base` as written and, with every link on the way
// resolved, is still the same place below `base` resolved: no component between them
// is a link that leads elsewhere (outside, or to another place inside). False when
// either is missing.
bool resolves_in_place(const fs::path& path, const fs::path& base);

// Opens `path` for reading (without blocking, so a FIFO is no wait) when the file that
// was opened lies within `real_root`, a path with every link resolved; its resolved
// path is stored in *real when given. The place is judged on the open descriptor, so
// a link swapped in after any earlier look cannot lead elsewhere. Returns the
// descriptor, or -1 with errno set; a file outside `real_root` counts as missing
// (ENOENT).
int open_within(const fs::path& path, const fs::path& real_root, fs::path* real = nullptr);

// As read_regular_file, for a file that lies within `real_root` as open_within judges,
// with the bound of read_regular_file_up_to: none as well when the file holds more than
// `limit` bytes, which then sets *too_large when given.
std::optional<std::string> read_regular_file_within_up_to(const fs::path& path, const fs::path& real_root,
                                                          size_t limit, bool* too_large = nullptr);

// As write_file_atomic, for the file `name` in the folder open as `dirfd`: the
// temporary is made there (never through a link) and renamed over `name`, so what the
// folder's path names by then does not matter.
Status write_file_atomic_at(int dirfd, std::string_view name, std::string_view data, unsigned mode = 0644);

// Opens `relative` below the folder open as `dirfd` (openat2 with RESOLVE_BENEATH): a
// link on the way may lead anywhere below that folder but never out of it (EXDEV), and
// with `no_links` no link is followed at all (ELOOP). `flags` as for open(2); the
// descriptor is close-on-exec. Returns it, or -1 with errno set.
int open_beneath(int dirfd, const fs::path& relative, int flags, bool no_links = false);

// As read_regular_file_up_to, for a file that open_beneath opens below `dirfd`; a
// larger file sets *too_large when given.
std::optional<std::string> read_regular_file_beneath_up_to(int dirfd, const fs::path& relative, size_t limit,
                                                          bool* too_large = nullptr);

// The text of errno as the system gives it ("No such file or directory").
std::string errno_text(int err);

}  // namespace loomwise
