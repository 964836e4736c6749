// Saving a version: commit everything in a project directory and push it, to the
// repository's own remote or, on the first save with a GitLab connection, to a new
// private GitLab project made for it.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace loomwise {

// Commits with the message "Loomwise snapshot <unix seconds>" and pushes: after a new
// commit, and also when there was nothing new to commit but the branch holds commits
// the remote lacks (or, with no remote, when a GitLab connection is stored and the
// branch has commits). The value is "saved" or "clean" (nothing to commit and nothing
// to push). A save that committed is "saved" whatever the push and the GitLab calls
// did (the commit stays local); a save that had only earlier commits to push is
// "saved" only when they were pushed, and otherwise fails with git's words (a remote
// that is gone or unreachable) or, when GitLab made no project, says so. The other
// errors are "Project directory not found.", the system's text when git cannot be
// started, or git's trimmed words when the repository cannot be made or read, the
// files cannot be added (a full disk) or the commit is refused. Runs on the calling
// thread; git's repository lock is the only guard.
Result<std::string> snapshot_and_push(const std::filesystem::path& dir);

}  // namespace loomwise
