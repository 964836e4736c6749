// What the files of the project's repository share between them: the git runner
// (git_runner.cc), the settings that choose no program (git_settings.cc), the checks
// that a repository stays inside its project (git_boundary.cc), the lock sweeper
// (git_locks.cc) and the push view (push_view.cc). Nothing outside src/projects/
// includes it; the public steps are in repository.h.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/open_folder.h"
#include "base/process.h"
#include "base/result.h"

namespace loomwise::git_internal {

// The name of each push view's folder at the top of ".git", before mkdtemp's six
// letters and digits.
inline constexpr std::string_view PUSH_VIEW_PREFIX = "push-view-";

// The error of a step whose settings could not be listed.
inline constexpr const char* UNLISTED_SETTINGS =
    "The project's git settings could not be read, so git was not run on it.";

// One setting as `git config --list --show-scope -z` prints it.
struct GitSetting {
  std::string scope;
  std::string key;  // section and name in lower case, a subsection as written
  std::string value;
  bool valueless = false;  // a bare name, which git reads as true
};

// Where a step runs: the work tree, open, and the repository that git is given for it,
// named from there (the project's ".git", or a push view of it).
struct GitPlace {
  int work;
  std::string git_dir;
};

// --- the git runner (git_runner.cc)

// The place of the project's own repository: ".git" in the folder open as `work`.
GitPlace own_place(int work);
// "/proc/self/fd/<fd>": a path the kernel follows to the very folder open as `fd`.
std::string open_folder_path(int fd);
// git with `args` on `place`, inherited repository variables removed, output captured, in a group of its own.
Command git_command(const GitPlace& place, std::vector<std::string> args);
// Runs one git within the time and output limits of `subcommand`'s kind; errors name the limit hit.
Result<Output> run_bounded(const Command& command, std::string_view subcommand);
// The subcommand of a step's arguments: the first after the "-c" options.
std::string git_subcommand(const std::vector<std::string>& args);
// True for a step on refs, history or settings alone, or one that makes a repository.
bool is_refs_or_settings_step(std::string_view subcommand);
// run_git on `place` once it is known to be one git can be given, under the neutralising options.
Result<Output> run_git_at(const GitPlace& place, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env, bool holds_secret);
// The message of a folder that could not be opened: LINKED_FOLDER_MESSAGE for a link, else the system's text.
std::string folder_error(const Result<OpenFolder>& opened);

// --- the settings neutraliser (git_settings.cc)

// True for a setting read from the repository itself (".git/config", "config.worktree", their includes).
bool is_repository_scope(const GitSetting& setting);
// The "-c" options that come first on every step: no hook and no file-system monitor runs.
std::vector<std::string> fixed_options();
// The "-c" options under which the repository's own settings choose no program.
std::vector<std::string> neutralising_options(const std::vector<GitSetting>& settings, bool holds_secret);
// Every setting git reads for the repository of `place`; none when git cannot list them.
std::optional<std::vector<GitSetting>> list_settings(const GitPlace& place);

// --- the repository-boundary checks (git_boundary.cc)

// Why the repository of the folder open as `work` does not lie wholly inside it; none when it does or there is none.
std::optional<std::string> leaves_the_project(int work, const std::string& shown);
// Adds the repository-scope settings of the repositories nested in `place` down to `depth`; an error when one leads out.
Status add_nested_settings(const GitPlace& place, const std::string& shown, std::vector<GitSetting>& settings,
                           int depth);
// The checks before any step on the project open as `work`: its repository and the files git opens by name.
Status check_before_git(int work, std::string_view subcommand);

// --- the lock sweeper (git_locks.cc)

// Whether a sweep waits until no process works inside the project, or removes locks regardless.
enum class LockSweep { OnlyWhileIdle, EvenWhileOthersWork };
// Removes the "*.lock" files of the repository in `work` that `fits` takes and no process holds; returns how many.
size_t remove_git_locks(int work, const std::function<bool(const struct stat&)>& fits, LockSweep sweep);

}  // namespace loomwise::git_internal
