// Project names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace loomwise {

// The longest slug: the length that the export, history and restore routes accept.
inline constexpr size_t PROJECT_SLUG_MAX = 200;

// The directory name of a project: full Unicode lower-case mapping, ASCII letters and
// digits kept, every run of other characters one "-", no "-" at either end, cut to
// PROJECT_SLUG_MAX characters (and a "-" then at its end removed), "site" when nothing
// is left. Never empty; the slug of a slug is itself.
std::string project_slug(std::string_view name);

// 1 to PROJECT_SLUG_MAX bytes, each an ASCII letter, a digit, "_" or "-": the only
// project names that the history, restore and export routes accept (so never a path).
bool is_valid_project_name(std::string_view name);

// The project name of a request without one: its first four words (split at runs of
// Unicode white space) joined by single spaces; the empty text when it has none.
std::string project_name_from_text(std::string_view text);

// True when `dir` is absolute, has no "." or ".." component and consists of the
// components of `projects` followed by at least one more.
bool lies_inside_projects(const std::filesystem::path& dir, const std::filesystem::path& projects);

}  // namespace loomwise
