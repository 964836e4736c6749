// Saved versions: every project directory is a git repository, created on first use.
//
// Every git step of the program goes through run_git, which names the project's own
// repository to git: git never searches the directories above a project for one, so a
// broken ".git" can never send a commit, a history read or a push to a repository
// around the data directory (a home folder kept in git).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace loomwise {

// The author e-mail of the program's commits: LOOMWISE_GIT_EMAIL when set and not
// empty, else GIT_AUTHOR_EMAIL.
std::string git_author_email();

// The identity options "-c" "user.email=…" "-c" "user.name=Loomwise".
std::vector<std::string> git_identity_args();

// Runs `git` with `args` on the repository of `dir`: the directory ".git" inside it,
// with `dir` as its work tree, both given to git explicitly (GIT_DIR, GIT_WORK_TREE),
// and every inherited variable that would name another repository, index or object
// store removed. A ".git" that is no repository is git's error, never a search upwards.
// A plain child process (the user's own git configuration applies), `dir` as working
// directory, standard input empty, output captured. `env` is added on
// top (GIT_CONFIG_COUNT and its pairs carry a secret header this way, never on the
// command line). An error when git cannot be started, and, without running git, when
// ".git" is there but is not a directory (a file or a link that names a repository
// elsewhere), or when a step that reads more than refs finds one of the files git
// opens by name (".gitignore", ".gitattributes", ".gitmodules" or ".mailmap" at the
// top of the project, any file in ".git/info") that is not a regular file: git would
// wait for ever on a pipe there.
//
// Each git has a time limit, LOOMWISE_GIT_LIMIT_SECONDS (120 s when unset) and, for a
// push, LOOMWISE_GIT_PUSH_LIMIT_SECONDS (600 s): past it git and every process it
// started are killed, and the step is the error "git <subcommand> did not finish within
// <n> seconds and was stopped.". Its standard output and error may hold 256 MiB each:
// past that it is killed the same way, and the step is the error "git <subcommand>
// printed more than 256 MiB and was stopped.".
//
// A project's repository is written by whoever writes the project, so what it holds
// chooses no program: no hook (its own, core.hooksPath or the user's) and no
// file-system monitor runs, in it or in a repository nested in it; a filter driver,
// credential helper, ssh, askpass, editor, pager, signing program, pack program or
// proxy command that the repository's own configuration (or a file it includes) names
// is set aside for the user's own setting or git's default. With `holds_secret`, no
// credential helper or askpass program runs at all, so what `env` carries reaches git
// and the transports it runs itself.
Result<Output> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env = {},
                       bool holds_secret = false);

// A repository for the steps that carry a secret (a push with the GitLab header): a
// directory made inside `dir`'s ".git" that links to the project's refs, objects and
// reflogs (so what a push updates, its remote-tracking branches, is the project's) and
// has a configuration of its own that keeps, of the repository's settings, only those
// that say which branch goes to which remote at which address (remotes' addresses and
// ref mappings, branches' upstreams, push.default, the repository's format). Whatever
// else the repository sets, in its ".git/config", a worktree's configuration or a file
// they include, is not read at all: how git connects and to what address (http.*, a
// proxy, url rewriting, curl's resolving), how it checks the server, what it sends or
// writes over http, credential helpers, ssh and protocols. The user's own configuration
// applies as everywhere. The directory is removed when the view is dropped.
class PushView {
 public:
  // The error is the system's text when the directory cannot be made or written, and
  // says so when the project's ".git" is no directory or its settings or HEAD cannot be
  // read.
  static Result<PushView> open(const std::filesystem::path& dir);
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
  PushView(std::filesystem::path work, std::filesystem::path view)
      : work_(std::move(work)), view_(std::move(view)) {}
  std::filesystem::path work_;
  std::filesystem::path view_;
};

// Replaces the bound on what one git step may print (256 MiB) until called again with
// none; for tests, which show the bound with a small one.
void override_git_output_limit(std::optional<size_t> bytes);

// git's own words for a failed step: its standard error (or, when that is blank, its
// standard output), invalid UTF-8 replaced, white space trimmed at both ends.
std::string git_failure_text(const Output& output);

// Makes sure `dir` holds a repository of its own: `git init -q` when its ".git" is
// missing or not a repository git can open (an empty directory left by an interrupted
// init, a ".git" without HEAD); init keeps what is there. The error is the system's
// text when git cannot be started, or git's words when the repository cannot be made.
Status ensure_repository(const std::filesystem::path& dir);

// Commits everything in `dir` with `message` as it is: ensure_repository, `add -A`,
// `status --porcelain`, then the commit with the identity options. True when a commit
// was made, false when there was nothing to commit; the error is the system's text or
// git's words (a full disk, a lock left in ".git", a hook that refused) of the first
// step that failed.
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

// Commits everything in `dir` (creating or repairing the repository first), with the
// first 72 characters of `message`, or "snapshot" when those are blank. Every failure
// is silent.
void git_snapshot(const std::filesystem::path& dir, std::string_view message);

}  // namespace loomwise
