// Saved versions: every project directory is a git repository, created on first use.
#pragma once

#include <filesystem>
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

// Runs `git` with `args` in `dir` (a plain child process, so the user's own git
// configuration applies), standard input empty, output captured, no time limit. `env`
// is added to the inherited environment (GIT_CONFIG_COUNT and its pairs carry a secret
// header this way, never on the command line). An error only when git cannot be started.
Result<Output> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env = {});

// Commits everything in `dir` (init when there is no ".git"), with the first 72
// characters of `message`, or "snapshot" when those are blank. Every failure is silent.
void git_snapshot(const std::filesystem::path& dir, std::string_view message);

}  // namespace loomwise
