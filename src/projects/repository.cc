// Commits and snapshots of a project, and the identity they are made under.
#include "projects/repository.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/open_folder.h"
#include "base/settings.h"
#include "base/text.h"
#include "projects/git_internal.h"

namespace loomwise {

using git_internal::folder_error;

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

std::string git_failure_text(const Output& output) {
  std::string_view err = trim_white_space(output.err);
  return utf8_lossy(err.empty() ? trim_white_space(output.out) : err);
}

Status ensure_repository(const OpenFolder& project) {
  Result<Output> probe = run_git(project, {"rev-parse", "--git-dir"});
  if (!probe) return make_error(probe.error());
  if (probe->status == 0) return ok_status();
  Result<Output> init = run_git(project, {"init", "-q"});
  if (!init) return make_error(init.error());
  if (init->status != 0) return make_error(git_failure_text(*init));
  return ok_status();
}

Result<bool> commit_everything(const OpenFolder& project, const std::string& message) {
  if (Status repository = ensure_repository(project); !repository) return make_error(repository.error());
  // A failed add stages nothing, and the steps after it would then speak of a tree
  // without changes ("no changes added to commit"); git's words for the add itself say
  // what went wrong (a full disk, a file that cannot be read).
  Result<Output> added = run_git(project, {"add", "-A"});
  if (!added) return make_error(added.error());
  if (added->status != 0) return make_error(git_failure_text(*added));
  // Work left uncommitted inside a nested repository is that repository's; the commit
  // records only where its HEAD stands, so only that counts as a change here.
  Result<Output> status = run_git(project, {"status", "--porcelain", "--ignore-submodules=dirty"});
  if (!status) return make_error(status.error());
  if (status->status != 0) return make_error(git_failure_text(*status));
  if (status->out.empty()) return false;
  std::vector<std::string> args = git_identity_args();
  args.insert(args.end(), {"commit", "-q", "-m", message});
  Result<Output> committed = run_git(project, args);
  if (!committed) return make_error(committed.error());
  if (committed->status != 0) return make_error(git_failure_text(*committed));
  return true;
}

Result<bool> commit_everything(const std::filesystem::path& dir, const std::string& message) {
  Result<OpenFolder> project = OpenFolder::open(dir);
  if (!project) return make_error(folder_error(project), project.error_kind());
  return commit_everything(*project, message);
}

std::string snapshot_message(std::string_view message) {
  bool blank = true;
  std::string text(first_characters(message, 72, &blank));
  return blank ? "snapshot" : text;
}

void git_snapshot(const OpenFolder& project, std::string_view message) {
  (void)commit_everything(project, snapshot_message(message));
}

void git_snapshot(const std::filesystem::path& dir, std::string_view message) {
  (void)commit_everything(dir, snapshot_message(message));
}

}  // namespace loomwise
