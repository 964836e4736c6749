// Project export: one project directory as a ZIP archive of stored entries in the
// user's Downloads folder (POST /api/export), with a generated read-me entry last.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/http.h"

namespace loomwise {

// One entry of the archive: a collected file, whose content is copied from `source`
// when the archive is written, or a generated entry (the read-me) with its `data`.
struct ExportFile {
  std::string name;                  // relative to the project, "/" between components, UTF-8
  std::filesystem::path source;      // the file to copy; empty for a generated entry
  uint64_t size = 0;                 // the size the listing gave
  std::string data;                  // a generated entry's content
};

// The most file data one export takes in (200 MiB); the read-me does not count.
inline constexpr uint64_t EXPORT_SIZE_LIMIT = 209'715'200;

// The limit in force: EXPORT_SIZE_LIMIT, or the one that override_export_size_limit put
// in its place for the whole process (none gives it back), the seam through which tests
// reach the limit with small projects. Safe while exports run.
uint64_t export_size_limit();
void override_export_size_limit(std::optional<uint64_t> limit);

// The read-me entry's name.
inline constexpr std::string_view EXPORT_README_NAME = "LOOMWISE_EXPORT.md";

// The read-me text, 25 lines each ended by LF, with "{project}" and "{site}" standing
// for the project name and SITE_BASE.
extern const std::string_view EXPORT_README;

// EXPORT_README with the project name and SITE_BASE put in.
std::string export_readme(std::string_view project);

// Hands each entry of `dir` to the walk, in the order the system lists them; a Status
// that is not ok stops the listing and is its result.
using ExportEntryFn = std::function<Status(const std::filesystem::directory_entry&)>;
// Lists one directory for the walk: each entry to `on_entry` until it gives an error.
// The result is that error, or the error that ended the listing at its start or
// part-way (the system's text), else ok.
using ExportLister =
    std::function<Status(const std::filesystem::path& dir, const ExportEntryFn& on_entry)>;

// The system's listing, the walk's own.
Status list_export_directory(const std::filesystem::path& dir, const ExportEntryFn& on_entry);

// Puts another lister in place of the system's for the whole process, none gives the
// system's back: the seam through which tests make a listing fail or an entry vanish
// after it was listed. Safe while exports run.
void override_export_lister(std::optional<ExportLister> lister);

// Appends the files under `dir` (walked depth-first in the order the system lists
// them, names relative to `root`) to `files`, adding their listed sizes to `total`.
// Directories named dist, .vite, .next, target, .cache, node_modules and dist-desktop
// are left out with everything in them, and so are files named ".DS_Store"; a link to
// a directory is not followed, so that a link back into the tree cannot make the walk
// endless. A link to a file is taken (its `source` the file it leads to) only when
// that file lies inside `root`; a link leading out of the project is left out. A file
// that would bring `total` past export_size_limit() is left out (its name appended to
// `left_out` when given) and the walk goes on.
// The project's history, `root`/".git" when it is a directory, is taken whole or not
// at all, since an archive with part of it would hold a broken history: it is walked
// first, before any working file (when `dir` is `root`), with no folder left out by
// name (a branch may be called "dist"), and when it alone passes the limit the result
// is the error "the project's history (.git) holds <n> MiB, more than the <limit> MiB
// that one export takes" (KiB for a limit under one MiB; both rounded up).
// Entries that are neither directories nor files, and entries that cannot be read
// while listing, are passed over. Returns the first error of listing a directory,
// whether at its start or part-way, with the system's text; `files` may then hold part
// of the walk.
Status collect_export_files(std::vector<ExportFile>& files, const std::filesystem::path& root,
                            const std::filesystem::path& dir, uint64_t& total,
                            std::vector<std::string>* left_out = nullptr);

// Removes from `downloads` the partial archives (".<name>-loomwise-export-<time>.zip
// .part-<pid>-<n>") of exports that were killed part-way, those whose export is no
// longer running (may_own_temporary). No other name is touched.
void remove_stale_export_parts(const std::filesystem::path& downloads);

// The answer with `body`, `status` and "Content-Type" "application/json" only.
HttpResponse export_json_response(int status, std::string body);

// The folder that exports go to: $HOME/Downloads, else $USERPROFILE/Downloads (each
// when set and valid UTF-8, even empty), else the current directory; made absolute.
std::filesystem::path export_downloads_dir();

// "<project>-loomwise-export-<unix seconds>.zip" (0 for a clock before 1970).
std::string export_file_name(std::string_view project, int64_t unix_seconds);

// Answers a POST to /api/export, exactly once: checks the peer (loopback only) and the
// body's "project", collects the project's files under DATA_DIR/projects, streams the
// archive into a temporary file in the Downloads folder that is renamed into place once
// it is complete and on disk (a failed export leaves no archive and no temporary file),
// and answers {"ok":true,"path":...,"bytes":...} or a JSON error (400, 403, 404, 500);
// when working files were left out for the size limit, the answer also holds
// "left_out", their names in the order of the walk.
// A file that is gone by the time its content is copied is left out; the archive gets
// the mode that the umask gives a new file (0666 less the umask).
void export_project(const HttpRequest& request, HttpResponse& response);

}  // namespace loomwise
