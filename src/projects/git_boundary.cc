// The repository-boundary checks: git runs only on a repository that lies wholly inside
// its project, and never on a step that would wait on a file that is not regular.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "projects/git_internal.h"

namespace loomwise::git_internal {

namespace {

// How deep a repository's folders may go before it counts as one that cannot be checked;
// git's own go four levels down (refs/remotes/<remote>/<branch with slashes>).
constexpr int REPOSITORY_DEPTH_LIMIT = 64;

// The first entry below the folder open as `dir` that is a link, its name relative to
// the repository (`shown` is the folder's); a folder too deep to look into counts as one.
// At the top of the repository the push views (folders of linked entries that this
// program made and git never reads for the repository itself) are passed over.
std::optional<std::string> first_link(UniqueFd dir, const std::string& shown, int depth, bool top) {
  if (depth > REPOSITORY_DEPTH_LIMIT) return shown;
  DIR* listing = ::fdopendir(dir.get());
  if (!listing) return std::nullopt;  // gone meanwhile: nothing there to lead out
  dir.release();
  std::optional<std::string> found;
  while (!found) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (top && name.starts_with(PUSH_VIEW_PREFIX)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    const std::string below = shown + "/" + std::string(name);
    if (type == DT_LNK) {
      found = below;
    } else if (type == DT_DIR) {
      UniqueFd sub(::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid() && (errno == ELOOP || errno == ENOTDIR)) found = below;  // swapped for a link meanwhile
      else if (sub.valid()) found = first_link(std::move(sub), below, depth + 1, false);
    }
  }
  ::closedir(listing);
  return found;
}

}  // namespace

// Why the repository of the folder open as `work` does not lie wholly inside it; none
// when it does, or when there is none yet. `shown` names the folder in the message
// ("" for the project, else the nested repository's path). Outside would be reached
// through a ".git" that is a link or a file naming a repository elsewhere, a link
// anywhere in ".git", a "commondir" (the repository a worktree shares) or an
// "objects/info/alternates" (object stores read beside its own).
std::optional<std::string> leaves_the_project(int work, const std::string& shown) {
  const std::string git = shown.empty() ? ".git" : shown + "/.git";
  struct stat st {};
  if (::fstatat(work, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) return "The project's " + git + " is not a directory.";
  auto refused = [&](const std::string& why) {
    return "The project's repository " + (shown.empty() ? std::string() : "at " + shown + " ") +
           "leads out of the project (" + why + "), so git was not run on it.";
  };
  UniqueFd repository(::openat(work, ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!repository.valid()) return refused(git + " cannot be opened");
  if (::fstatat(repository.get(), "commondir", &st, AT_SYMLINK_NOFOLLOW) == 0)
    return refused(git + "/commondir names another repository");
  std::optional<std::string> alternates =
      read_regular_file_beneath_up_to(repository.get(), "objects/info/alternates", SETTINGS_FILE_LIMIT);
  if (alternates && !trim_white_space(*alternates).empty())
    return refused(git + "/objects/info/alternates names objects elsewhere");
  if (std::optional<std::string> link = first_link(std::move(repository), git, 0, true))
    return refused(*link + " is a link");
  return std::nullopt;
}

// Adds the repository-scope settings of the repositories nested in the work tree of
// `place` (the gitlinks of its index), and of those nested in them down to `depth`
// levels: git looks into each with a status of its own, under the options of the step
// that started it, so their filter drivers are set aside by name like the project's
// own. A nested repository is reached only below the work tree, through no link; the
// error when one leads out of the project or its index or settings cannot be read.
Status add_nested_settings(const GitPlace& place, const std::string& shown, std::vector<GitSetting>& settings,
                           int depth) {
  if (depth == 0) return ok_status();
  std::vector<std::string> args = fixed_options();
  args.insert(args.end(), {"ls-files", "--stage", "-z"});
  Result<Output> staged = run_bounded(git_command(place, args), "ls-files");
  if (!staged) return make_error(staged.error());
  if (staged->status != 0) return ok_status();  // a repository without an index yet
  for (std::string_view rest = staged->out; !rest.empty();) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t tab = entry.find('\t');
    if (!entry.starts_with("160000 ") || tab == std::string_view::npos) continue;
    const std::filesystem::path path = std::filesystem::path(entry.substr(tab + 1)).lexically_normal();
    if (path.empty() || path.is_absolute() || *path.begin() == "..") continue;
    // A nested folder that is missing, or reached through a link, is no repository git
    // looks into: it sees the link itself.
    UniqueFd nested(open_beneath(place.work, path, O_RDONLY | O_DIRECTORY, true));
    if (!nested.valid()) continue;
    const std::string nested_shown = shown.empty() ? path.string() : shown + "/" + path.string();
    if (std::optional<std::string> why = leaves_the_project(nested.get(), nested_shown)) return make_error(*why);
    struct stat st {};
    if (::fstatat(nested.get(), ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::optional<std::vector<GitSetting>> own = list_settings(own_place(nested.get()));
    if (!own) return make_error(UNLISTED_SETTINGS);
    for (GitSetting& setting : *own)
      if (is_repository_scope(setting)) settings.push_back(std::move(setting));
    if (Status deeper = add_nested_settings(own_place(nested.get()), nested_shown, settings, depth - 1); !deeper)
      return deeper;
  }
  return ok_status();
}

namespace {

// The files that git opens by name in a project whenever it reads its work tree, its
// history or its ignore rules. One that is a pipe or a device would keep git waiting on
// it for ever, so a step is refused up front when one of them is not a regular file
// (what a link leads to counts); the name is that file's, relative to the project.
// Only the top of the work tree is looked at: one further down ends by the step's limit.
std::optional<std::string> irregular_control_file(int work) {
  namespace fs = std::filesystem;
  auto irregular = [work](const std::string& name) {
    struct stat st {};
    return ::fstatat(work, name.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode);
  };
  for (const char* name : {".gitignore", ".gitattributes", ".gitmodules", ".mailmap"})
    if (irregular(name)) return name;
  std::error_code ec;
  for (fs::directory_iterator it(open_folder_path(work) + "/.git/info", ec), end; !ec && it != end; it.increment(ec))
    if (irregular(".git/info/" + it->path().filename().string())) return ".git/info/" + it->path().filename().string();
  return std::nullopt;
}

}  // namespace

// The checks before any step on the project open as `work`: its repository lies wholly
// inside it and, for a step that reads more than refs, the files git opens by name are
// regular files.
Status check_before_git(int work, std::string_view subcommand) {
  if (std::optional<std::string> why = leaves_the_project(work, "")) return make_error(*why, ErrorKind::Refused);
  if (!is_refs_or_settings_step(subcommand))
    if (std::optional<std::string> name = irregular_control_file(work))
      return make_error("The project's " + *name + " is not a regular file; git cannot read it.", ErrorKind::Refused);
  return ok_status();
}

}  // namespace loomwise::git_internal
