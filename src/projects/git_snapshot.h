// Saved versions: every project directory is a git repository, created on first use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace loomwise {

// The author e-mail of the program's commits (a setting: LOOMWISE_GIT_EMAIL, with a
// built-in default).
std::string git_author_email();

// The identity options "-c" "user.email=…" "-c" "user.name=Loomwise".
std::vector<std::string> git_identity_args();

// Runs `git` with `args` in `dir`, output captured, no time limit.
Result<Output> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Commits everything in `dir` (init when there is no ".git"), with the first 72
// characters of `message`, or "snapshot" when those are blank. Every failure is silent.
void git_snapshot(const std::filesystem::path& dir, std::string_view message);

}  // namespace loomwise
