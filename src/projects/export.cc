#include "projects/export.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include "base/files.h"
#include "base/no_destructor.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/text.h"
#include "projects/names.h"
#include "projects/project_lock.h"
#include "projects/zip_writer.h"
#include "server/control_server.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

namespace fs = std::filesystem;

const std::string_view EXPORT_README =
    "# {project} \u2014 exported from Loomwise\n"
    "\n"
    "Made with Loomwise ({site}) \u2014 an EU-sovereign tool that lets\n"
    "non-coders turn a plain-language brief into real, working software. This\n"
    "export is yours to keep: no Loomwise account, license, or runtime is required\n"
    "to run or host it.\n"
    "\n"
    "## What's in this folder\n"
    "\n"
    "The full project source, exactly as it lives on this machine \u2014 including\n"
    "`.git` history if Loomwise had snapshotted any versions (`git log` shows every\n"
    "build/edit as a commit). `node_modules`, build output (`dist`), and other\n"
    "regenerable caches are excluded; if this is an npm/Vite project, run\n"
    "`npm install` before `npm run dev` / `npm run build`.\n"
    "\n"
    "## Host it anywhere\n"
    "\n"
    "Push this folder to your own git host (GitLab, Forgejo, GitHub) and deploy\n"
    "from there, or build it and upload the static output to any static host or EU\n"
    "object storage (e.g. Scaleway Object Storage) \u2014 no Loomwise account or backend\n"
    "is required.\n"
    "\n"
    "One exception: a page that calls Loomwise's `quantum_run` emulator endpoint\n"
    "needs Loomwise's backend for that one feature and won't simulate circuits once\n"
    "re-hosted elsewhere; everything else works standalone.\n";

namespace {

// Directory names whose trees are regenerable output or caches.
constexpr std::string_view LEFT_OUT_DIRS[] = {"dist",   ".cache",       "node_modules",
                                              ".vite",  ".next",        "target",
                                              "dist-desktop"};

Mutex LISTER_MUTEX;
NoDestructor<std::optional<ExportLister>> LISTER_OVERRIDE GUARDED_BY(LISTER_MUTEX);

ExportLister current_lister() {
  MutexLock lock(LISTER_MUTEX);
  return *LISTER_OVERRIDE ? **LISTER_OVERRIDE : ExportLister(list_export_directory);
}

bool is_left_out_dir(std::string_view name) {
  return std::find(std::begin(LEFT_OUT_DIRS), std::end(LEFT_OUT_DIRS), name) !=
         std::end(LEFT_OUT_DIRS);
}

// The entry name of a path: relative to the root (the full path when it does not lie
// under it), as text, with "/" between components.
std::string entry_name(const fs::path& path, const fs::path& root) {
  fs::path relative = path.lexically_relative(root);
  const fs::path& shown =
      relative.empty() || *relative.begin() == ".." ? path : relative;
  std::string name = utf8_lossy(shown.native());
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The value of an environment variable when it is set and valid UTF-8 (even empty).
std::optional<std::string> text_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string error_body(std::string_view text) { return "{\"error\":" + json_quote(text) + "}"; }

// Why an archive could not be written: a project file that could not be read, or the
// archive itself (its file, or a limit of the format).
struct WriteFailure {
  bool reading;
  std::string text;
};

// Copies the content of every entry into the archive, file by file through one buffer.
std::optional<WriteFailure> write_entries(ZipWriter& zip, const std::vector<ExportFile>& files,
                                          const fs::path& real_root) {
  std::vector<char> chunk(1 << 20);
  for (const ExportFile& file : files) {
    if (file.source.empty()) {
      if (Status added = zip.add(file.name, file.data); !added)
        return WriteFailure{false, added.error()};
      continue;
    }
    // Judged on what the open found: a file that now leads out of the project (a folder
    // swapped for a link since the listing) is left out as a missing one is.
    UniqueFd source(open_within(file.source, real_root));
    // Gone since the listing (a dev server's temporary files come and go): left out,
    // like an entry that could not be read while listing.
    if (!source.valid() && errno == ENOENT) continue;
    if (!source.valid()) return WriteFailure{true, errno_text(errno)};
    ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (Status begun = zip.begin_entry(file.name); !begun) return WriteFailure{false, begun.error()};
    for (;;) {
      ssize_t n = ::read(source.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return WriteFailure{true, errno_text(errno)};
      if (n == 0) break;
      Status written = zip.write_data(std::string_view(chunk.data(), static_cast<size_t>(n)));
      if (!written) return WriteFailure{false, written.error()};
    }
    if (Status ended = zip.end_entry(); !ended) return WriteFailure{false, ended.error()};
  }
  if (Status finished = zip.finish(); !finished) return WriteFailure{false, finished.error()};
  return std::nullopt;
}

// An archive under construction is named "." + its final name + ".part-<pid>-<n>", the
// final name being "<project>-loomwise-export-<time>.zip".
constexpr std::string_view PART_MARKER = ".zip.part-";
constexpr std::string_view ARCHIVE_INFIX = "-loomwise-export-";

// The archive under construction: a hidden temporary file beside the final name,
// removed unless it is committed.
class PartialArchive {
 public:
  explicit PartialArchive(const fs::path& final_path) : final_(final_path) {
    std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The pid in the name tells a later start whether the export that made it is gone.
      fs::path temp = final_path.parent_path() / ("." + final_path.filename().string() + ".part-" +
                                                  std::to_string(::getpid()) + "-" +
                                                  std::to_string(random() % 1'000'000'000));
      // Created with the mode the user's umask gives any new file, as a download is:
      // the archive holds ".env" and ".git", which a umask of 077 keeps to the user.
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) {
        error_ = errno_text(errno);
        return;
      }
      fd_.reset(fd);
      temp_ = std::move(temp);
      return;
    }
    error_ = errno_text(EEXIST);
  }
  PartialArchive(const PartialArchive&) = delete;
  PartialArchive& operator=(const PartialArchive&) = delete;
  ~PartialArchive() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  int fd() const { return fd_.get(); }
  // The text of the failure to create the temporary file, empty when it was created.
  const std::string& error() const { return error_; }

  // Puts the content on disk and renames the file into place.
  Status commit() {
    if (::fsync(fd_.get()) != 0) return make_error(errno_text(errno));
    if (::close(fd_.release()) != 0) return make_error(errno_text(errno));
    if (::rename(temp_.c_str(), final_.c_str()) != 0) return make_error(errno_text(errno));
    temp_.clear();
    return ok_status();
  }

 private:
  fs::path final_;
  fs::path temp_;
  UniqueFd fd_;
  std::string error_;
};

}  // namespace

std::string export_readme(std::string_view project) {
  std::string out;
  std::string_view rest = EXPORT_README;
  // Placeholders are looked for in the template only, never in what was put in.
  while (!rest.empty()) {
    size_t open = rest.find('{');
    if (open == std::string_view::npos) break;
    out.append(rest.substr(0, open));
    rest.remove_prefix(open);
    if (rest.starts_with("{project}")) {
      out.append(project);
      rest.remove_prefix(9);
    } else if (rest.starts_with("{site}")) {
      out.append(SITE_BASE);
      rest.remove_prefix(6);
    } else {
      out.push_back('{');
      rest.remove_prefix(1);
    }
  }
  out.append(rest);
  return out;
}

namespace {

// What one walk takes: every file of the history, or the working files that fit.
struct WalkRules {
  bool history = false;
  uint64_t limit = EXPORT_SIZE_LIMIT;
  std::vector<std::string>* left_out = nullptr;
};

// The walk of one directory; `real_root` is the root with every link resolved.
Status walk_export_dir(std::vector<ExportFile>& files, const fs::path& root,
                       const fs::path& real_root, const fs::path& dir, uint64_t& total,
                       const ExportLister& list, const WalkRules& rules) {
  return list(dir, [&](const fs::directory_entry& entry) -> Status {
    std::error_code entry_ec;
    fs::file_status own = entry.symlink_status(entry_ec);
    if (entry_ec) return ok_status();
    const bool is_link = fs::is_symlink(own);
    fs::file_status target = is_link ? entry.status(entry_ec) : own;
    if (entry_ec) return ok_status();  // a dangling link: neither a directory nor a file
    const std::string name = utf8_lossy(entry.path().filename().native());

    if (fs::is_directory(target)) {
      if (is_link || (!rules.history && is_left_out_dir(name))) return ok_status();
      // The history was taken first, whole.
      if (!rules.history && entry.path() == root / ".git") return ok_status();
      return walk_export_dir(files, root, real_root, entry.path(), total, list, rules);
    }
    if (!fs::is_regular_file(target) || name == ".DS_Store") return ok_status();
    fs::path source = entry.path();
    if (is_link) {
      // A link's file is taken only when it lies in the project: a link to a key file
      // elsewhere must not carry that file into an archive made for sharing.
      source = fs::canonical(entry.path(), entry_ec);
      if (entry_ec || !lies_within(source, real_root)) return ok_status();
    }
    uintmax_t size = entry.file_size(entry_ec);
    if (entry_ec) return ok_status();
    if (!rules.history && (size > rules.limit || total + size > rules.limit)) {
      if (rules.left_out) rules.left_out->push_back(entry_name(entry.path(), root));
      return ok_status();
    }
    total += size;
    files.push_back({entry_name(entry.path(), root), std::move(source), size, {}});
    return ok_status();
  });
}

// How the walk's error for a history past the limit begins.
constexpr std::string_view HISTORY_TOO_LARGE = "the project's history (.git) holds ";

Mutex LIMIT_MUTEX;
std::optional<uint64_t> LIMIT_OVERRIDE GUARDED_BY(LIMIT_MUTEX);

}  // namespace

uint64_t export_size_limit() {
  MutexLock lock(LIMIT_MUTEX);
  return LIMIT_OVERRIDE.value_or(EXPORT_SIZE_LIMIT);
}

void override_export_size_limit(std::optional<uint64_t> limit) {
  MutexLock lock(LIMIT_MUTEX);
  LIMIT_OVERRIDE = limit;
}

Status list_export_directory(const fs::path& dir, const ExportEntryFn& on_entry) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return make_error(ec.message());
  // An error part-way ends the iteration with `ec` set: the listing is short, which
  // fails the export like a directory that cannot be listed at all.
  for (; it != fs::directory_iterator(); it.increment(ec))
    if (Status taken = on_entry(*it); !taken) return taken;
  if (ec) return make_error(ec.message());
  return ok_status();
}

void override_export_lister(std::optional<ExportLister> lister) {
  MutexLock lock(LISTER_MUTEX);
  *LISTER_OVERRIDE = std::move(lister);
}

Status collect_export_files(std::vector<ExportFile>& files, const fs::path& root,
                            const fs::path& dir, uint64_t& total, std::vector<std::string>* left_out) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) real_root = root;
  const ExportLister list = current_lister();
  const uint64_t limit = export_size_limit();
  const fs::path history = root / ".git";
  if (dir == root && fs::is_directory(fs::symlink_status(history, ec))) {
    const uint64_t before = total;
    if (Status taken = walk_export_dir(files, root, real_root, history, total, list, {true, limit, nullptr}); !taken)
      return taken;
    if (total > limit) {
      // In MiB, or KiB for a limit under one MiB; rounded up, so a history past the limit
      // never reads as equal to it.
      const unsigned shift = limit >= (uint64_t{1} << 20) ? 20 : 10;
      const char* unit = shift == 20 ? " MiB" : " KiB";
      auto shown = [shift, unit](uint64_t bytes) {
        return std::to_string((bytes + (uint64_t{1} << shift) - 1) >> shift) + unit;
      };
      return make_error(std::string(HISTORY_TOO_LARGE) + shown(total - before) + ", more than the " + shown(limit) +
                        " that one export takes");
    }
  }
  return walk_export_dir(files, root, real_root, dir, total, list, {false, limit, left_out});
}

void remove_stale_export_parts(const fs::path& downloads) {
  std::error_code ec;
  for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    std::optional<pid_t> pid = temporary_name_pid(name, PART_MARKER);
    struct stat st {};
    if (!pid || !name.starts_with('.') || name.find(ARCHIVE_INFIX) == std::string::npos ||
        ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || may_own_temporary(*pid, st.st_mtim))
      continue;
    ::unlink(path.c_str());
  }
}

HttpResponse export_json_response(int status, std::string body) {
  HttpResponse response;
  json_response_no_cors(response, status, std::move(body));
  return response;
}

fs::path export_downloads_dir() {
  fs::path folder;
  if (std::optional<std::string> home = text_env("HOME")) {
    folder = fs::path(*home) / "Downloads";
  } else if (std::optional<std::string> profile = text_env("USERPROFILE")) {
    folder = fs::path(*profile) / "Downloads";
  } else {
    folder = ".";
  }
  if (folder.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) folder = folder == "." ? cwd : cwd / folder;
  }
  return folder;
}

std::string export_file_name(std::string_view project, int64_t unix_seconds) {
  return std::string(project) + "-loomwise-export-" +
         std::to_string(std::max<int64_t>(unix_seconds, 0)) + ".zip";
}

void export_project(const HttpRequest& request, HttpResponse& response) {
  if (!is_loopback_peer(request)) {
    response = export_json_response(403, R"({"error":"loopback only"})");
    return;
  }
  std::optional<std::string> project = json_optional_string(read_json_body(request), "project");
  if (!project || !is_valid_project_name(*project)) {
    response = export_json_response(400, R"({"error":"invalid or missing project"})");
    return;
  }
  const fs::path dir = projects_dir() / *project;
  std::error_code ec;
  // A project folder that is a link leading elsewhere is no project: exporting it would
  // pack the folder it leads to.
  if (!fs::is_directory(dir, ec) || !resolves_in_place(dir, projects_dir())) {
    response = export_json_response(404, R"({"error":"project not found"})");
    return;
  }
  const fs::path real_root = resolved_path(dir).value_or(dir);

  // Page changes and restores write and commit under this lock: held from the listing
  // to the last byte copied, the archive holds one state of the files and a ".git"
  // whose objects and refs belong together.
  ProjectLock lock(dir);
  std::vector<ExportFile> files;
  std::vector<std::string> left_out;
  uint64_t total = 0;
  if (Status collected = collect_export_files(files, dir, dir, total, &left_out); !collected) {
    const bool too_large = collected.error().starts_with(HISTORY_TOO_LARGE);
    response = export_json_response(
        500, error_body((too_large ? "could not write the export: " : "could not read project files: ") +
                        collected.error()));
    return;
  }
  files.push_back({std::string(EXPORT_README_NAME), {}, 0, export_readme(*project)});
  // The end record counts entries in 16 bits; a larger archive would be damaged.
  if (files.size() > ZIP_MAX_ENTRIES) {
    response = export_json_response(
        500, error_body("could not write the export: too many files for one archive (" +
                        std::to_string(files.size()) + " entries, at most " +
                        std::to_string(ZIP_MAX_ENTRIES) + ")"));
    return;
  }

  const fs::path downloads = export_downloads_dir();
  fs::create_directories(downloads, ec);
  if (ec) {
    response = export_json_response(
        500, error_body("could not find your Downloads folder: " + ec.message()));
    return;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const fs::path path = downloads / export_file_name(*project, now);

  PartialArchive partial(path);
  if (!partial.error().empty()) {
    response = export_json_response(
        500, error_body("could not write the export: " + partial.error()));
    return;
  }
  ZipWriter zip(partial.fd());
  if (std::optional<WriteFailure> failed = write_entries(zip, files, real_root)) {
    const char* what = failed->reading ? "could not read project files: "
                                       : "could not write the export: ";
    response = export_json_response(500, error_body(what + failed->text));
    return;
  }
  if (Status committed = partial.commit(); !committed) {
    response = export_json_response(
        500, error_body("could not write the export: " + committed.error()));
    return;
  }
  std::string body = "{\"ok\":true,\"path\":" + json_quote(path.native()) + ",\"bytes\":" + std::to_string(zip.size());
  if (!left_out.empty()) {
    body += ",\"left_out\":[";
    for (size_t i = 0; i < left_out.size(); ++i) body += (i ? "," : "") + json_quote(left_out[i]);
    body += "]";
  }
  response = export_json_response(200, body + "}");
}

void handle_export(const HttpRequest& request, HttpResponse& response, const fs::path&) {
  export_project(request, response);
}

}  // namespace loomwise
