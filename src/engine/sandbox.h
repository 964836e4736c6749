// The sandboxed child-process command: the engine and every package-manager run of a
// project (install, dev server, build) start from it, so that they use npm and git
// configuration of their own under the data directory's "sandbox" and never the
// user's own settings.
#pragma once

#include <filesystem>
#include <string>

#include "base/process.h"

namespace loomwise {

// Prepares the sandbox under `data_dir` and returns a command for `program` (a path or
// a plain name such as "npm") that carries, on top of the inherited environment:
//   npm_config_userconfig = data_dir/sandbox/npmrc
//   npm_config_cache      = data_dir/sandbox/cache/npm
//   XDG_CACHE_HOME        = data_dir/sandbox/cache
//   GIT_CONFIG_GLOBAL     = data_dir/sandbox/gitconfig
// The command has no arguments, no working directory and the runner's default streams;
// the caller adds those and starts it.
//
// On disk: creates "sandbox/cache" with its parents, and "npmrc" and "gitconfig" as
// empty files only when nothing exists at that path; an existing file or directory is
// never touched, so settings npm or git wrote there stay. "cache/npm" is left to npm.
// Never fails: creation errors are ignored (a child that cannot use the paths reports
// that itself). Safe to call from any thread.
Command sandboxed_command(std::string program, const std::filesystem::path& data_dir);

}  // namespace loomwise
