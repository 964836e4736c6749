// The git runner: how one git is started on a project and the limits it runs within.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/open_folder.h"
#include "base/settings.h"
#include "base/text.h"
#include "projects/git_internal.h"
#include "projects/repository.h"

namespace loomwise {

namespace git_internal {

GitPlace own_place(int work) { return {work, ".git"}; }

// The path of an open folder as this process sees it: the kernel follows it to that
// very folder, whatever its own path names now.
std::string open_folder_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Command git_command(const GitPlace& place, std::vector<std::string> args) {
  // git starts in the folder itself (fchdir to the descriptor) and is given the
  // repository and the work tree relative to it: a project folder swapped for a link
  // since it was opened leads git nowhere else.
  Command command{.program = "git", .args = std::move(args), .cwd_fd = place.work};
  // What git itself clears when it turns to another repository: any of these, inherited
  // from a shell or a hook, would point the step at a repository or an index elsewhere.
  command.unset_env = {"GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS",
                       "GIT_CONFIG_COUNT", "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE",
                       "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE", "GIT_INDEX_FILE",
                       "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX",
                       "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR"};
  command.env = {{"GIT_DIR", place.git_dir}, {"GIT_WORK_TREE", "."}};
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  // Ended together with whatever it starts (a remote helper, ssh) when its time is up.
  command.own_process_group = true;
  return command;
}

namespace {

// How long a step may take before it and everything it started are killed: a step that
// never ends (git reading a pipe that nobody writes, a server that never answers) would
// otherwise hold the project's lock, and every later step of the project, for ever.
constexpr std::chrono::seconds LOCAL_STEP_LIMIT{120};
constexpr std::chrono::seconds PUSH_LIMIT{600};

std::chrono::milliseconds step_limit(std::string_view subcommand) {
  if (subcommand == "push") return seconds_setting("LOOMWISE_GIT_PUSH_LIMIT_SECONDS").value_or(PUSH_LIMIT);
  return seconds_setting("LOOMWISE_GIT_LIMIT_SECONDS").value_or(LOCAL_STEP_LIMIT);
}

// What one step's standard output or error may hold. What git prints follows what the
// project holds (a page of its history, the list of its files), which the model and the
// agent wrote; far past anything a real project prints, the step is stopped instead of
// holding it all.
constexpr size_t STEP_OUTPUT_LIMIT = size_t{256} << 20;
std::atomic<size_t> overridden_output_limit{0};  // 0: none

size_t step_output_limit() {
  const size_t overridden = overridden_output_limit.load();
  return overridden != 0 ? overridden : STEP_OUTPUT_LIMIT;
}

std::string size_text(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

constexpr const char* STOPPED = " and was stopped.";

}  // namespace

// Runs one git within the limits of its kind; a step that runs out of time is the
// error "git <subcommand> did not finish within <n> seconds and was stopped.", one that
// prints too much "git <subcommand> printed more than 256 MiB and was stopped.".
Result<Output> run_bounded(const Command& command, std::string_view subcommand) {
  const std::chrono::milliseconds limit = step_limit(subcommand);
  const size_t output_limit = step_output_limit();
  Result<Output> run = run_command(command, {}, limit, output_limit);
  if (!run && run.error_kind() == ErrorKind::OutputBound)
    return make_error("git " + std::string(subcommand) + " printed more than " + size_text(output_limit) + STOPPED,
                      ErrorKind::OutputBound);
  if (run || run.error_kind() != ErrorKind::TimeLimit) return run;
  return make_error("git " + std::string(subcommand) + " did not finish within " + limit_in_seconds(limit) + " seconds" + STOPPED,
                    ErrorKind::TimeLimit);
}

// The message of a folder that could not be opened for a step: a link is refused, any
// other failure is the system's text.
std::string folder_error(const Result<OpenFolder>& opened) {
  return opened.error_kind() == ErrorKind::Refused ? std::string(LINKED_FOLDER_MESSAGE) : opened.error();
}

// The subcommand of a step's arguments: the first after the "-c" options.
std::string git_subcommand(const std::vector<std::string>& args) {
  size_t at = 0;
  while (at + 1 < args.size() && args[at] == "-c") at += 2;
  return at < args.size() ? args[at] : "";
}

// A step on refs, history or settings alone, or one that makes a repository: rev-parse, remote,
// symbolic-ref, for-each-ref, rev-list, config (reading or writing, --replace-all
// included) and init. None of them runs a program that a setting names or opens a file
// of the work tree.
bool is_refs_or_settings_step(std::string_view subcommand) {
  for (std::string_view plain : {"rev-parse", "init", "remote", "symbolic-ref", "for-each-ref", "rev-list", "config"})
    if (subcommand == plain) return true;
  return false;
}

namespace {

// The steps that read the work tree, and with it each nested repository's.
bool looks_into_work_tree(std::string_view subcommand) {
  return subcommand == "add" || subcommand == "status" || subcommand == "commit";
}

}  // namespace

// run_git on `place`, once the place is known to be one git can be given. A step whose
// settings (its repository's, or a nested one's it looks into) cannot be listed is not
// run: the neutralising options could not be built.
Result<Output> run_git_at(const GitPlace& place, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env, bool holds_secret) {
  // The settings as git would read them for this step; listing them runs nothing. Steps
  // that only read refs, or make a repository, run no program that a setting names.
  std::vector<std::string> options = fixed_options();
  bool repository_names_proxy = false;
  bool repository_names_pack_program = false;
  const std::string subcommand = git_subcommand(args);
  if (!is_refs_or_settings_step(subcommand)) {
    std::optional<std::vector<GitSetting>> listed = list_settings(place);
    if (!listed) return make_error(UNLISTED_SETTINGS, ErrorKind::Refused);
    std::vector<GitSetting> settings = std::move(*listed);
    if (looks_into_work_tree(subcommand))
      if (Status nested = add_nested_settings(place, "", settings, 3); !nested)
        return make_error(nested.error(), ErrorKind::Refused);
    std::vector<std::string> more = neutralising_options(settings, holds_secret);
    options.insert(options.end(), more.begin(), more.end());
    for (const GitSetting& setting : settings) {
      if (!is_repository_scope(setting)) continue;
      if (setting.key == "core.gitproxy") repository_names_proxy = true;
      if (setting.key.starts_with("remote.") && setting.key.ends_with(".receivepack"))
        repository_names_pack_program = true;
    }
  }
  options.insert(options.end(), args.begin(), args.end());
  // A remote's pack program takes its first setting, the repository's, over any "-c":
  // a push names git's own on its command line.
  if (repository_names_pack_program) {
    auto at = std::find(options.begin() + static_cast<std::ptrdiff_t>(options.size() - args.size()),
                        options.end(), subcommand);
    if (subcommand == "push" && at != options.end()) options.insert(at + 1, "--receive-pack=git-receive-pack");
  }

  Command command = git_command(place, std::move(options));
  // The proxy command of git:// addresses has no "-c" form that undoes the repository's
  // choice; the variable takes precedence over every setting.
  if (repository_names_proxy && !std::getenv("GIT_PROXY_COMMAND"))
    command.env.emplace_back("GIT_PROXY_COMMAND", "none");
  // A step that carries a secret asks no program for a password (an empty GIT_ASKPASS
  // also stops git from falling back to core.askPass and SSH_ASKPASS).
  if (holds_secret) command.env.emplace_back("GIT_ASKPASS", "");
  command.env.insert(command.env.end(), env.begin(), env.end());
  const std::time_t started = std::time(nullptr);
  Result<Output> run = run_bounded(command, subcommand);
  if (run.stopped_by_limit())  // the locks the killed git left, so the history goes on
    remove_git_locks(place.work, [&](const struct stat& lock) { return lock.st_mtim.tv_sec >= started; },
                     LockSweep::EvenWhileOthersWork);
  if (!run) return make_error(program_failure_text("git", run.error()), run.error_kind());
  return run;
}

}  // namespace git_internal

using namespace git_internal;

void override_git_output_limit(std::optional<size_t> bytes) {
  overridden_output_limit.store(bytes ? std::max<size_t>(*bytes, 1) : 0);
}

Result<Output> run_git(const OpenFolder& project, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env, bool holds_secret) {
  if (Status checked = check_before_git(project.fd(), git_subcommand(args)); !checked)
    return make_error(checked.error(), checked.error_kind());
  return run_git_at(own_place(project.fd()), args, env, holds_secret);
}

Result<Output> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env, bool holds_secret) {
  Result<OpenFolder> project = OpenFolder::open(dir);
  if (!project) return make_error(folder_error(project), project.error_kind());
  return run_git(*project, args, env, holds_secret);
}

}  // namespace loomwise
