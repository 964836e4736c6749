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
// branch has commits). The value is "saved" (committed or pushed; pushes and GitLab
// calls never make it fail) or "clean" (nothing to commit and nothing to push); the
// error is "Project directory not found.", the system's text when git cannot be
// started, or git's trimmed words when the repository cannot be made or read or the
// commit is refused. Runs on the calling thread; git's repository lock is the only guard.
Result<std::string> snapshot_and_push(const std::filesystem::path& dir);

}  // namespace loomwise
