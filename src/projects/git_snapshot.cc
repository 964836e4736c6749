#include "projects/git_snapshot.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <system_error>

#include "base/settings.h"
#include "base/text.h"

namespace loomwise {

namespace {

// The first `limit` characters (code points) of a UTF-8 text, never splitting one; a
// byte that is not part of a valid sequence counts as one character.
std::string_view first_characters(std::string_view text, size_t limit, bool* blank) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  *blank = true;
  for (size_t count = 0; count < limit && i < length; ++count) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) *blank = false;
  }
  return text.substr(0, static_cast<size_t>(i));
}

}  // namespace

std::string git_author_email() { return env_or_default("LOOMWISE_GIT_EMAIL", GIT_AUTHOR_EMAIL); }

std::vector<std::string> git_identity_args() {
  return {"-c", "user.email=" + git_author_email(), "-c", "user.name=Loomwise"};
}

Result<Output> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path work = fs::absolute(dir, ec);
  if (ec) work = dir;
  work = work.lexically_normal();
  const fs::path repository = work / ".git";
  fs::file_status found = fs::symlink_status(repository, ec);
  if (fs::exists(found) && !fs::is_directory(found))
    return make_error("The project's .git is not a directory.");

  Command command{.program = "git", .args = args, .cwd = dir};
  // What git itself clears when it turns to another repository: any of these, inherited
  // from a shell or a hook, would point the step at a repository or an index elsewhere.
  command.unset_env = {"GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS",
                       "GIT_CONFIG_COUNT", "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE",
                       "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE", "GIT_INDEX_FILE",
                       "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX",
                       "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR"};
  command.env = {{"GIT_DIR", repository.string()}, {"GIT_WORK_TREE", work.string()}};
  command.env.insert(command.env.end(), env.begin(), env.end());
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  return run_command(command);
}

std::string git_failure_text(const Output& output) {
  std::string_view err = trim_white_space(output.err);
  return utf8_lossy(err.empty() ? trim_white_space(output.out) : err);
}

Status ensure_repository(const std::filesystem::path& dir) {
  Result<Output> probe = run_git(dir, {"rev-parse", "--git-dir"});
  if (!probe) return make_error(probe.error());
  if (probe->status == 0) return ok_status();
  Result<Output> init = run_git(dir, {"init", "-q"});
  if (!init) return make_error(init.error());
  if (init->status != 0) return make_error(git_failure_text(*init));
  return ok_status();
}

Result<bool> commit_everything(const std::filesystem::path& dir, const std::string& message) {
  if (Status repository = ensure_repository(dir); !repository) return make_error(repository.error());
  // A failed add stages nothing, and the steps after it would then speak of a tree
  // without changes ("no changes added to commit"); git's words for the add itself say
  // what went wrong (a full disk, a file that cannot be read).
  Result<Output> added = run_git(dir, {"add", "-A"});
  if (!added) return make_error(added.error());
  if (added->status != 0) return make_error(git_failure_text(*added));
  Result<Output> status = run_git(dir, {"status", "--porcelain"});
  if (!status) return make_error(status.error());
  if (status->status != 0) return make_error(git_failure_text(*status));
  if (status->out.empty()) return false;
  std::vector<std::string> args = git_identity_args();
  args.insert(args.end(), {"commit", "-q", "-m", message});
  Result<Output> committed = run_git(dir, args);
  if (!committed) return make_error(committed.error());
  if (committed->status != 0) return make_error(git_failure_text(*committed));
  return true;
}

void git_snapshot(const std::filesystem::path& dir, std::string_view message) {
  bool blank = true;
  std::string text(first_characters(message, 72, &blank));
  if (blank) text = "snapshot";
  (void)commit_everything(dir, text);
}

}  // namespace loomwise
