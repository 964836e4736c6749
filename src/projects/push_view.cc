// The push view: a repository for the steps that carry a secret, linked to the
// project's refs and objects, with only the settings that say where branches go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/proc.h"
#include "base/process_tree.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "projects/git_internal.h"
#include "projects/repository.h"

namespace loomwise {

using namespace git_internal;

namespace {

// The repository settings that a push view keeps: where each branch goes, to which
// remote and address, and what the repository's format is. Nothing else of the
// repository's configuration reaches a step that carries a secret.
bool says_where_branches_go(std::string_view key) {
  for (std::string_view kept : {"core.repositoryformatversion", "core.bare", "core.logallrefupdates",
                                "extensions.objectformat", "remote.pushdefault", "push.default"})
    if (key == kept) return true;
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  if (first == last) return false;
  const std::string_view section = key.substr(0, first);
  const std::string_view name = key.substr(last + 1);
  if (section == "remote")
    return name == "url" || name == "pushurl" || name == "fetch" || name == "push" || name == "mirror";
  return section == "branch" && (name == "remote" || name == "pushremote" || name == "merge");
}

// One setting in the syntax of a git configuration file, its value quoted.
std::string config_entry(const GitSetting& setting) {
  const std::string& key = setting.key;
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  std::string text = "[" + key.substr(0, first);
  if (first != last) {
    text += " \"";
    for (char c : std::string_view(key).substr(first + 1, last - first - 1)) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  text += "]\n\t" + key.substr(last + 1);
  if (setting.valueless) return text + "\n";
  text += " = \"";
  for (char c : setting.value) {
    if (c == '\n') text += "\\n";
    else if (c == '\t') text += "\\t";
    else if (c == '"' || c == '\\') text += {'\\', c};
    else text += c;
  }
  return text + "\"\n";
}

// The last value of each repository-scope setting under "branch.".
std::vector<std::pair<std::string, std::string>> branch_settings(const GitPlace& place) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const GitSetting& setting : list_settings(place).value_or(std::vector<GitSetting>{})) {
    if (!is_repository_scope(setting) || !setting.key.starts_with("branch.")) continue;
    std::erase_if(found, [&](const auto& seen) { return seen.first == setting.key; });
    found.emplace_back(setting.key, setting.value);
  }
  return found;
}

}  // namespace

Result<PushView> PushView::open(const OpenFolder& project) {
  if (std::optional<std::string> why = leaves_the_project(project.fd(), "")) return make_error(*why);
  UniqueFd work(::fcntl(project.fd(), F_DUPFD_CLOEXEC, 3));
  if (!work.valid()) return make_error(errno_text(errno));
  UniqueFd repository(::openat(work.get(), ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!repository.valid()) return make_error("The project's .git is not a directory.");
  std::optional<std::vector<GitSetting>> listed = list_settings(own_place(work.get()));
  // HEAD names a branch or a commit; anything but a small regular file is no HEAD.
  std::optional<std::string> head = read_regular_file_beneath_up_to(repository.get(), "HEAD", 4096);
  if (!listed || !head) return make_error("The project's repository cannot be read.");
  // Named by the run that makes it, so that another start removes it only once this run
  // is gone.
  std::string made =
      open_folder_path(repository.get()) + "/" + std::string(PUSH_VIEW_PREFIX) + this_run() + "-XXXXXX";
  if (!::mkdtemp(made.data())) return make_error(errno_text(errno));
  const std::string name = std::filesystem::path(made).filename().string();
  PushView view(std::move(work), name);  // removed again however the rest goes
  UniqueFd folder(::openat(repository.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return make_error(errno_text(errno));

  std::string config;
  for (const GitSetting& setting : *listed)
    if (is_repository_scope(setting) && says_where_branches_go(setting.key)) config += config_entry(setting);
  for (const char* shared : {"objects", "refs", "packed-refs", "shallow", "logs"}) {
    struct stat there {};
    if (::fstatat(repository.get(), shared, &there, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (::symlinkat((std::string("../") + shared).c_str(), folder.get(), shared) != 0)
      return make_error(errno_text(errno));
  }
  Status written = write_file_atomic_at(folder.get(), "HEAD", *head, 0600);
  if (written) written = write_file_atomic_at(folder.get(), "config", config, 0600);
  if (!written) return make_error(written.error());
  return view;
}

PushView::PushView(PushView&& other) noexcept
    : work_(std::move(other.work_)), name_(std::exchange(other.name_, {})) {}

PushView::~PushView() {
  std::error_code ec;
  // The links, never what they lead to.
  if (!name_.empty() && work_.valid())
    std::filesystem::remove_all(open_folder_path(work_.get()) + "/.git/" + name_, ec);
}

Result<Output> PushView::run(const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env,
                             bool holds_secret) const {
  if (std::optional<std::string> why = leaves_the_project(work_.get(), "")) return make_error(*why);
  const GitPlace place{work_.get(), ".git/" + name_};
  Result<Output> run = run_git_at(place, args, env, holds_secret);
  const bool sets_upstream = std::find(args.begin(), args.end(), "-u") != args.end() ||
                             std::find(args.begin(), args.end(), "--set-upstream") != args.end();
  if (!run || run->status != 0 || git_subcommand(args) != "push" || !sets_upstream) return run;
  // git wrote the upstream into the view's configuration; the project's is the one kept.
  const auto own = branch_settings(own_place(work_.get()));
  for (const auto& setting : branch_settings(place))
    if (std::find(own.begin(), own.end(), setting) == own.end())
      (void)run_git_at(own_place(work_.get()), {"config", "--replace-all", setting.first, setting.second}, {}, false);
  return run;
}

size_t remove_stale_push_views(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::optional<std::time_t> started = process_started_at(::getpid());
  const fs::path repository = dir / ".git";
  struct stat st {};
  if (!started || ::lstat(repository.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  const std::string_view PREFIX = PUSH_VIEW_PREFIX;  // then the run, "-" and mkdtemp's six letters and digits
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(repository, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < PREFIX.size() + 6 || !name.starts_with(PREFIX) ||
        !std::all_of(name.end() - 6, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      continue;
    // A view of the run's form is its run's while that run lives; one of the form
    // without a run (an earlier version's) counts as stale once older than this start.
    const std::string_view middle = std::string_view(name).substr(PREFIX.size(), name.size() - PREFIX.size() - 6);
    const std::string_view run = middle.substr(0, middle.empty() ? 0 : middle.size() - 1);
    if (!middle.empty() && (!middle.ends_with('-') || !is_run_name(run))) continue;
    if (!middle.empty() && (run == this_run() || run_is_live(run))) continue;
    struct stat view {};
    if (::lstat(it->path().c_str(), &view) != 0 || !S_ISDIR(view.st_mode) || view.st_uid != ::geteuid() ||
        (middle.empty() && static_cast<long long>(view.st_mtim.tv_sec) >= *started))
      continue;
    std::error_code gone;
    // It holds links to the repository's own objects and refs: the links go, never what
    // they lead to.
    if (fs::remove_all(it->path(), gone) > 0 && !gone) ++removed;
  }
  return removed;
}

}  // namespace loomwise
