// Saved versions of a project: its git history and the restore of one version's page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace loomwise {

// One commit of a project's history, as git prints it.
struct HistoryEntry {
  std::string hash;
  std::int64_t ts = 0;
  std::string subject;
};

// One or more hexadecimal digits (either case): never an option, a ref name or a
// revision expression.
bool is_valid_commit_hash(std::string_view hash);

// An optional "+" or "-" and then decimal digits only, as a signed 64-bit number; 0
// for anything else and on overflow.
std::int64_t parse_commit_time(std::string_view text);

// The lines of `git log --format=%H%x09%ct%x09%s`: each line split at its first two
// tabs; lines with fewer than two tabs are left out; the subject keeps further tabs.
std::vector<HistoryEntry> parse_history(std::string_view log);

// The newest 30 commits of the repository in `project_dir`; none when git cannot be
// started or the directory holds no repository of its own (an enclosing repository,
// such as a home directory kept in git, is never read).
std::vector<HistoryEntry> project_history(const std::filesystem::path& project_dir);

// {"history":[{"hash":…,"ts":…,"subject":…},…]}
std::string history_json(const std::vector<HistoryEntry>& entries);

// Writes the "index.html" of commit `hash` over the project's page (atomically, so a
// failed write leaves the current page) and commits that as "Restored " + the first
// seven characters of the hash. The error is the route's answer: "could not restore
// that version", with the current page left as it was, when the hash is not valid, git
// cannot give that version's page or the page cannot be written; git's words of the
// failed commit when the page was written but could not be committed.
Status restore_version(const std::filesystem::path& project_dir, std::string_view hash);

}  // namespace loomwise
