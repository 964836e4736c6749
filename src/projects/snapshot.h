// Saving a version: commit everything in a project directory and push it, to the
// repository's own remote or, on the first save with a GitLab connection, to a new
// private GitLab project made for it.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace loomwise {

// Commits with the message "Loomwise snapshot <unix seconds>" and pushes. The value is
// "saved" (committed; pushes and GitLab calls never make it fail) or "clean" (nothing
// to commit, nothing pushed); the error is "Project directory not found.", the system's
// text when git cannot be started, or git's trimmed standard error of a refused commit.
// Runs on the calling thread; git's repository lock is the only guard.
Result<std::string> snapshot_and_push(const std::filesystem::path& dir);

}  // namespace loomwise
