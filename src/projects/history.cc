#include "projects/history.h"

#include <charconv>

#include "base/app_values.h"
#include "base/files.h"
#include "base/json.h"
#include "base/open_folder.h"
#include "base/process.h"
#include "base/text.h"
#include "projects/names.h"
#include "projects/project_lock.h"
#include "projects/repository.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

namespace fs = std::filesystem;

bool is_valid_commit_hash(std::string_view hash) {
  if (hash.empty()) return false;
  for (char c : hash) {
    bool ok = is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::int64_t parse_commit_time(std::string_view text) {
  size_t digits = 0;
  if (text.starts_with('+')) text.remove_prefix(1);
  else if (text.starts_with('-')) digits = 1;
  if (text.size() <= digits) return 0;
  for (size_t i = digits; i < text.size(); ++i)
    if (!is_ascii_digit(text[i])) return 0;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::vector<HistoryEntry> parse_history(std::string_view log) {
  std::vector<HistoryEntry> entries;
  while (!log.empty()) {
    size_t nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    log = nl == std::string_view::npos ? std::string_view() : log.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    size_t tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) continue;
    size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    entries.push_back({std::string(line.substr(0, tab1)),
                       parse_commit_time(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                       std::string(line.substr(tab2 + 1))});
  }
  return entries;
}

std::vector<HistoryEntry> project_history(const fs::path& project_dir) {
  // The exit status is not looked at: outside a repository git prints nothing.
  Result<Output> out = run_git(project_dir, {"log", "--format=%H%x09%ct%x09%s", "-30"});
  if (!out.ok()) return {};
  return parse_history(out->out);
}

std::string history_json(const std::vector<HistoryEntry>& entries) {
  std::string out = "{\"history\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += "{\"hash\":" + json_quote(entries[i].hash) + ",\"ts\":" + std::to_string(entries[i].ts) +
           ",\"subject\":" + json_quote(entries[i].subject) + "}";
  }
  out += "]}";
  return out;
}

Status restore_version(const fs::path& project_dir, std::string_view hash) {
  const Error refused = make_error("could not restore that version");
  if (!is_valid_commit_hash(hash)) return refused;
  // A make job of this project writes and commits its page under the same lock, so the
  // restored page is the one the "Restored" commit holds.
  ProjectLock lock(project_dir);
  // The read, the write and the commit work on the folder as it is opened here.
  Result<OpenFolder> project = OpenFolder::open(project_dir);
  if (!project) return refused;
  Result<Output> shown = run_git(*project, {"show", std::string(hash) + ":index.html"});
  if (!shown.ok() || shown->status != 0) return refused;
  // A page that cannot be written is a failed restore, not a success that committed
  // the old page under the new name; the current page stays as it was.
  if (!write_file_atomic_at(project->fd(), "index.html", shown->out).ok()) return refused;
  // The page is written now and stays so; a commit that fails (a lock left in ".git" by
  // a git that was killed) is told with git's words, not answered as a saved version.
  Result<bool> committed = commit_everything(*project, "Restored " + std::string(hash.substr(0, 7)));
  if (!committed)
    return make_error("The page was restored but not saved as a version: " + committed.error());
  return ok_status();
}

void handle_history(const HttpRequest& request, HttpResponse& response, const fs::path&) {
  std::string project = query_value(request.target, "project").value_or("");
  if (!is_valid_project_name(project)) {
    json_error(response, 400, "invalid or missing project");
    return;
  }
  json_response(response, 200, history_json(project_history(projects_dir() / project)));
}

void handle_restore(const HttpRequest& request, HttpResponse& response, const fs::path&) {
  Json body = read_json_body(request);
  std::string project = json_string_field(body, "project");
  std::string hash = json_string_field(body, "hash");
  if (!is_valid_project_name(project)) {
    json_error(response, 400, "invalid or missing project");
    return;
  }
  if (Status restored = restore_version(projects_dir() / project, hash); !restored) {
    json_error(response, 400, restored.error());
    return;
  }
  json_response(response, 200,
                "{\"ok\":true,\"preview\":" + json_quote("/preview/" + project + "/") + "}");
}

}  // namespace loomwise
