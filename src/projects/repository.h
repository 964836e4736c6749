// Saved versions: every project directory is a git repository, created on first use.
//
// Every git step of the program goes through run_git, which names the project's own
// repository to git: git never searches the directories above a project for one, and
// runs only on a repository that lies wholly inside the project, so a broken or linked
// ".git" can never send a commit, a history read or a push to a repository elsewhere
// (around the data directory, a home folder kept in git).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/open_folder.h"
#include "base/process.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace loomwise {

// The author e-mail of the program's commits: LOOMWISE_GIT_EMAIL when set and not
// empty, else GIT_AUTHOR_EMAIL.
std::string git_author_email();

// The identity options "-c" "user.email=…" "-c" "user.name=Loomwise".
std::vector<std::string> git_identity_args();

// The message of a step on a project folder that is a link.
inline constexpr std::string_view LINKED_FOLDER_MESSAGE =
    "this project's folder is a link to a folder elsewhere, so it is not used";

// Runs `git` with `args` on the repository of the open folder `project`: the directory
// ".git" inside it, with the folder as its work tree, both given to git explicitly
// (GIT_DIR, GIT_WORK_TREE) and relative to the folder, in which git starts (fchdir to
// the descriptor), and every inherited variable that would name another repository,
// index or object store removed. A ".git" that is no repository is git's error, never
// a search upwards. A plain child process (the user's own git configuration applies),
// standard input empty, output captured. `env` is added on top (GIT_CONFIG_COUNT and
// its pairs carry a secret header this way, never on the command line).
//
// git runs only on a repository that lies wholly inside the project: without running
// git, the step is an error when ".git" is there but is not a directory (a file or a
// link that names a repository elsewhere), when anything in ".git" is a link, or when
// ".git" holds a "commondir" or an "objects/info/alternates" that names objects
// elsewhere; so is a repository nested in the project that git would look into (a
// gitlink of the index) and that leads out so. Also an error without running git: a
// step that reads more than refs when one of the files git opens by name
// (".gitignore", ".gitattributes", ".gitmodules" or ".mailmap" at the top of the
// project, any file in ".git/info") is not a regular file (git would wait for ever on
// a pipe there), and such a step when the settings it would run under cannot be
// listed. An error as well when git cannot be started.
//
// Each git has a time limit, LOOMWISE_GIT_LIMIT_SECONDS (120 s when unset) and, for a
// push, LOOMWISE_GIT_PUSH_LIMIT_SECONDS (600 s): past it git's process group (git and
// what it started that stayed in its group: remote helpers, ssh) is killed, and the
// step is the error "git <subcommand> did not finish within <n> seconds and was
// stopped.". What it prints is bounded too (256 MiB for each stream): past it the step
// is stopped the same way, with "git <subcommand> printed more than 256 MiB and was
// stopped.".
//
// A project's repository is written by whoever writes the project, so its own settings
// choose none of the programs git runs: no hook (its own, core.hooksPath or the user's)
// and no file-system monitor runs, in it or in a repository nested in it; a filter
// driver, credential helper, ssh, askpass, editor, pager, signing program, pack program
// or proxy command that the repository's own configuration (or a file it includes)
// names is set aside for the user's own setting or git's default. With `holds_secret`,
// no credential helper or askpass program runs at all, so what `env` carries reaches
// git and the transports it runs itself.
Result<Output> run_git(const OpenFolder& project, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env = {},
                       bool holds_secret = false);

// The same for the folder `dir` names, opened for this one step: a link is refused
// (LINKED_FOLDER_MESSAGE), a missing folder is the system's text.
Result<Output> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env = {},
                       bool holds_secret = false);

// A repository for the steps that carry a secret (a push with the GitLab header): a
// directory made inside the project's ".git" that links to the project's refs, objects
// and reflogs (so what a push updates, its remote-tracking branches, is the project's)
// and has a configuration of its own that keeps, of the repository's settings, only
// those that say which branch goes to which remote at which address (remotes'
// addresses and ref mappings, branches' upstreams, push.default, the repository's
// format). Whatever else the repository sets, in its ".git/config", a worktree's
// configuration or a file they include, is not read at all: how git connects and to
// what address (http.*, a proxy, url rewriting, curl's resolving), how it checks the
// server, what it sends or writes over http, credential helpers, ssh and protocols. The
// user's own configuration applies as everywhere. The view works from a descriptor of
// the project folder of its own and its directory is removed when it is dropped.
class PushView {
 public:
  // The error is the system's text when the directory cannot be made or written, is
  // run_git's when the repository leads out of the project, and says so when the
  // project's ".git" is no directory or its settings or HEAD cannot be read.
  static Result<PushView> open(const OpenFolder& project);
  PushView(PushView&& other) noexcept;
  PushView& operator=(PushView&&) = delete;
  PushView(const PushView&) = delete;
  PushView& operator=(const PushView&) = delete;
  ~PushView();

  // run_git on the view, with the project as the work tree. A push that sets a
  // branch's upstream ("-u") sets it in the project's repository too.
  Result<Output> run(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     bool holds_secret = false) const;

 private:
  PushView(UniqueFd work, std::string name) : work_(std::move(work)), name_(std::move(name)) {}
  UniqueFd work_;     // the project folder
  std::string name_;  // the view's directory in its ".git"
};

// Replaces the bound on what one git step may print (256 MiB) until called again with
// none; for tests, which show the bound with a small one.
void override_git_output_limit(std::optional<size_t> bytes);

// git's own words for a failed step: its standard error (or, when that is blank, its
// standard output), invalid UTF-8 replaced, white space trimmed at both ends.
std::string git_failure_text(const Output& output);

// Makes sure the project holds a repository of its own: `git init -q` when its ".git" is
// missing or not a repository git can open (an empty directory left by an interrupted
// init, a ".git" without HEAD); init keeps what is there. The error is the system's
// text when git cannot be started, or git's words when the repository cannot be made.
Status ensure_repository(const OpenFolder& project);

// Commits everything in the project with `message` as it is: ensure_repository, `add -A`,
// `status --porcelain`, then the commit with the identity options. True when a commit
// was made, false when there was nothing to commit; the error is the system's text or
// git's words (a full disk, a lock left in ".git", a hook that refused) of the first
// step that failed.
Result<bool> commit_everything(const OpenFolder& project, const std::string& message);
Result<bool> commit_everything(const std::filesystem::path& dir, const std::string& message);

// Removes the locks that a git killed mid-step left in `dir`'s repository, so that the
// history goes on: regular files of this user named "*.lock" at the top of ".git" or
// below its "refs" (index.lock, HEAD.lock, a branch's lock), last changed before this
// process started, that no process holds open. While any process works inside `dir`
// (a git between two writes holds its lock closed) nothing is removed, and a ".git"
// that is a link is passed over. Returns how many were removed. Called at start-up.
size_t remove_stale_git_locks(const std::filesystem::path& dir);

// Removes the push views (see PushView) that a run killed during a push left in `dir`'s
// repository: folders of the view's name form at the top of ".git", of this user, whose
// name carries a run (this_run() of the program that made it) that no longer lives;
// never one of a live run, another copy of the program included. A view of the form
// without a run (an earlier version's) goes when it was last changed before this
// process started. Only their links go, never the objects and refs they lead to.
// Returns how many were removed. Called at start-up.
size_t remove_stale_push_views(const std::filesystem::path& dir);

// The commit message of a snapshot: the first 72 characters of `message`, or
// "snapshot" when those are blank.
std::string snapshot_message(std::string_view message);

// Commits everything in the project (creating or repairing the repository first) with
// snapshot_message. Every failure is silent.
void git_snapshot(const OpenFolder& project, std::string_view message);
void git_snapshot(const std::filesystem::path& dir, std::string_view message);

}  // namespace loomwise
