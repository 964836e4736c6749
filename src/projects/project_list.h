// The projects list: the most recently changed projects that have a page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace loomwise {

// One project of the list: the directory's name, the last change of its "index.html"
// in Unix seconds, and the directory's full path.
struct ProjectEntry {
  std::string project;
  std::uint64_t ts = 0;
  std::string dir;
};

// Whole seconds since 1970-01-01 00:00:00 UTC (a part of a second dropped); a time
// before that gives 0.
std::uint64_t unix_seconds(std::filesystem::file_time_type time);

// The entries of `projects` whose "index.html" is a regular file (links followed) and
// whose name is valid UTF-8, newest page first; entries with equal times keep the
// directory listing's order. A directory that cannot be listed gives no entries.
std::vector<ProjectEntry> list_projects(const std::filesystem::path& projects);

// The first `limit` entries as JSON objects {"project":…,"ts":…,"dir":…} joined with
// "," (no brackets).
std::string project_entries_json(const std::vector<ProjectEntry>& entries, std::size_t limit);

// The answer of the projects route for `projects`: {"projects":[…]} with at most 12.
std::string projects_list_json(const std::filesystem::path& projects);

}  // namespace loomwise
