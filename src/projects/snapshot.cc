#include "projects/snapshot.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_values.h"
#include "base/curl.h"
#include "base/json.h"
#include "base/text.h"
#include "projects/gitlab.h"
#include "projects/names.h"
#include "projects/project_lock.h"
#include "projects/repository.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

namespace {

namespace fs = std::filesystem;

using Env = std::vector<std::pair<std::string, std::string>>;

// A push runs without a terminal to answer it: git must fail rather than wait for a
// user name on a terminal that nobody watches (the request would never end).
Env push_env(const std::optional<GitLabConnection>& connection) {
  Env env = connection ? gitlab_push_env(*connection) : Env{};
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  return env;
}

// True when every address that `run` pushes `remote` to is https under the
// connection's host and no remote helper takes the push: git hands its whole
// environment to whatever it runs for another address (ssh, a remote helper).
template <typename Runner>
bool pushes_only_to(const Runner& run, const std::string& remote, const GitLabConnection& connection) {
  Result<Output> urls = run({"remote", "get-url", "--push", "--all", remote});
  Result<Output> helper = run({"config", "--get", "remote." + remote + ".vcs"});
  if (!urls || urls->status != 0 || urls->out.empty() || !helper || helper->status != 1) return false;
  const std::string prefix = "https://" + connection.host + "/";
  for (std::string_view rest = urls->out; !rest.empty();) {
    size_t nl = rest.find('\n');
    if (!rest.substr(0, nl).starts_with(prefix)) return false;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return true;
}

// Pushes to `remote`. The GitLab header goes with it only when every address git
// pushes that remote to is the connection's host, both as the repository reads them
// (a push elsewhere, by the repository's own rewriting of addresses too, goes there as
// it says, without the header) and on a view of the repository (PushView) in which
// its own settings choose neither the address nor how git connects to it, checks the
// server or what it sends. The push with the header runs on that view: the address and
// these settings are the repository's to write, the token is not.
Result<Output> push(const OpenFolder& project, std::string_view remote, const std::vector<std::string>& args,
                    const std::optional<GitLabConnection>& connection) {
  auto in_project = [&project](const std::vector<std::string>& step) { return run_git(project, step); };
  if (connection && !remote.empty() && pushes_only_to(in_project, std::string(remote), *connection)) {
    Result<PushView> view = PushView::open(project);
    if (!view) return make_error("The push could not be prepared: " + view.error());
    auto in_view = [&view](const std::vector<std::string>& step) { return view->run(step); };
    if (pushes_only_to(in_view, std::string(remote), *connection))
      return view->run(args, push_env(connection), true);
  }
  return run_git(project, args, push_env(std::nullopt));
}

// The GitLab project name of a directory: its last component when that is valid UTF-8.
std::string project_name(const fs::path& dir) {
  std::string last;
  for (const fs::path& part : dir)
    if (!part.empty() && part != "/") last = part.string();
  return is_valid_utf8(last) ? last : "loomwise-project";
}

long long unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

// True when the current branch holds a commit that no remote-tracking branch holds: a
// commit the remote lacks, or, without a remote, any commit at all. False for a
// repository without commits, and when git cannot tell.
bool has_unpushed_commits(const OpenFolder& project) {
  Result<Output> ahead = run_git(project, {"rev-list", "-n", "1", "HEAD", "--not", "--remotes"});
  return ahead && ahead->status == 0 && !ahead->out.empty();
}

// The error of a push: the system's text when git cannot be started, else git's words.
Status push_status(const Result<Output>& pushed) {
  if (!pushed) return make_error(pushed.error());
  if (pushed->status != 0) return make_error(git_failure_text(*pushed));
  return ok_status();
}

// Pushes the current branch. A branch that tracks a remote branch is pushed with a
// plain "git push"; one that tracks nothing yet (a remote added by hand) goes to
// "origin", or to the first remote when there is no "origin", and tracks it from then
// on. The error is git's words (a remote that is gone or cannot be reached, a refusal).
Status push_to_remote(const OpenFolder& project, std::string_view remote_list,
                      const std::optional<GitLabConnection>& connection) {
  Result<Output> upstream = run_git(project, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (upstream && upstream->status == 0) {
    // The remote that a plain push goes to (a branch's pushRemote, remote.pushDefault).
    std::string name;
    Result<Output> branch = run_git(project, {"symbolic-ref", "-q", "HEAD"});
    if (branch && branch->status == 0) {
      Result<Output> target = run_git(
          project, {"for-each-ref", "--format=%(push:remotename)", std::string(trim_white_space(branch->out))});
      if (target && target->status == 0) name = trim_white_space(target->out);
    }
    return push_status(push(project, name, {"push", "-q"}, connection));
  }
  std::string remote;
  for (std::string_view rest = remote_list; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view name = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (name.empty()) continue;
    if (remote.empty() || name == "origin") remote = std::string(name);
  }
  if (remote.empty()) return make_error("The repository names no remote to push to.");
  return push_status(push(project, remote, {"push", "-u", "-q", remote, "HEAD"}, connection));
}

}  // namespace

Result<std::string> snapshot_and_push(const fs::path& dir) {
  // Every step of the save, the commit and the push, works on the folder as it is
  // opened here: one swapped for a link meanwhile leads no step elsewhere.
  Result<OpenFolder> project = OpenFolder::open(dir);
  if (!project)
    return make_error(project.error_kind() == ErrorKind::Refused ? std::string(LINKED_FOLDER_MESSAGE)
                                                                  : std::string("Project directory not found."));

  bool committed = false;
  {
    // Make jobs and restores of this project write and commit under the same lock, so
    // the save neither meets their ".git/index.lock" nor commits a page half-written.
    // The push below runs outside the lock: it writes only the remote-tracking refs and
    // the upstream setting, which no page maker or restore touches, and a slow remote
    // must not hold them up.
    ProjectLock lock(dir);
    Result<bool> commit =
        commit_everything(*project, "Loomwise snapshot " + std::to_string(unix_seconds()));
    if (!commit) return make_error(commit.error());
    committed = *commit;
  }
  // The page makers and the agent run commit every change themselves, so a save often
  // finds nothing new to commit; what they committed is pushed all the same. "clean"
  // is only a save with nothing to commit and nothing to push.
  if (!committed && !has_unpushed_commits(*project)) return std::string("clean");

  // A save that has somewhere to push is saved only once the push is done. One whose
  // push failed is an error in git's words (or naming GitLab's step); a commit it made
  // stays in the project's repository and goes out with a later save.
  auto saved_unless = [](Status pushed) -> Result<std::string> {
    if (pushed) return std::string("saved");
    const std::string& why = pushed.error();
    return make_error(why + (why.ends_with('.') ? "" : ".") + " The versions stay on this computer.");
  };

  // A repository that already has a remote is pushed there. The GitLab header is scoped
  // to the connection's host, so a remote elsewhere never sees the token.
  Result<Output> remotes = run_git(*project, {"remote"});
  if (remotes && !remotes->out.empty())
    return saved_unless(push_to_remote(*project, remotes->out, load_gitlab_connection()));

  std::optional<GitLabConnection> connection = load_gitlab_connection();
  if (!connection) return std::string(committed ? "saved" : "clean");
  Result<std::string> gitlab_path = create_gitlab_project(*connection, project_slug(project_name(dir)));
  if (!gitlab_path)  // tried again at the next save
    return saved_unless(make_error(gitlab_path.error()));

  // The remote URL holds no credentials: the token travels only in the push's environment.
  (void)run_git(*project, {"remote", "add", "origin", "https://" + connection->host + "/" + *gitlab_path + ".git"});
  return saved_unless(push_status(push(*project, "origin", {"push", "-u", "-q", "origin", "HEAD"}, connection)));
}

void handle_snapshot(const HttpRequest& request, HttpResponse& response, const fs::path&) {
  std::optional<std::string> dir = json_nonempty_string(read_json_body(request), "dir");
  std::error_code ec;
  if (!dir || !lies_inside_projects(*dir, projects_dir()) || !fs::is_directory(*dir, ec)) {
    json_error(response, 400, "no project");
    return;
  }
  Result<std::string> saved = snapshot_and_push(*dir);
  if (saved)
    json_response(response, 200, "{\"status\":" + json_quote(*saved) + "}");
  else
    json_error(response, 400, saved.error());
}

}  // namespace loomwise
