#include "projects/project_list.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/app_values.h"
#include "base/json.h"
#include "server/responses.h"
#include "server/routes.h"
#include "base/text.h"

namespace loomwise {

namespace fs = std::filesystem;

std::uint64_t unix_seconds(fs::file_time_type time) {
  auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::vector<ProjectEntry> list_projects(const fs::path& projects) {
  std::vector<ProjectEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  // An entry that cannot be read ends the listing there; what was read counts.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    if (!is_valid_utf8(name)) continue;
    fs::path page = path / "index.html";
    std::error_code page_ec;
    if (!fs::is_regular_file(page, page_ec)) continue;
    fs::file_time_type mtime = fs::last_write_time(page, page_ec);
    entries.push_back({std::move(name), page_ec ? 0 : unix_seconds(mtime), path.string()});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ProjectEntry& a, const ProjectEntry& b) { return a.ts > b.ts; });
  return entries;
}

std::string project_entries_json(const std::vector<ProjectEntry>& entries, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
    if (i) out += ',';
    out += "{\"project\":" + json_quote(entries[i].project) + ",\"ts\":" +
           std::to_string(entries[i].ts) + ",\"dir\":" + json_quote(entries[i].dir) + "}";
  }
  return out;
}

std::string projects_list_json(const fs::path& projects) {
  return "{\"projects\":[" + project_entries_json(list_projects(projects), 12) + "]}";
}

void handle_projects(const HttpRequest&, HttpResponse& response, const fs::path&) {
  json_response(response, 200, projects_list_json(projects_dir()));
}

}  // namespace loomwise
