#include "projects/repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/open_folder.h"
#include "base/proc.h"
#include "base/process_tree.h"
#include "base/unique_fd.h"
#include "base/settings.h"
#include "base/text.h"

namespace loomwise {

namespace {

// The first `limit` characters (code points) of a UTF-8 text, never splitting one; a
// byte that is not part of a valid sequence counts as one character.
std::string_view first_characters(std::string_view text, size_t limit, bool* blank) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  *blank = true;
  for (size_t count = 0; count < limit && i < length; ++count) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) *blank = false;
  }
  return text.substr(0, static_cast<size_t>(i));
}

}  // namespace

std::string git_author_email() { return env_or_default("LOOMWISE_GIT_EMAIL", GIT_AUTHOR_EMAIL); }

std::vector<std::string> git_identity_args() {
  return {"-c", "user.email=" + git_author_email(), "-c", "user.name=Loomwise"};
}

namespace {

// The name of each push view's folder at the top of ".git", before mkdtemp's six
// letters and digits.
constexpr std::string_view PUSH_VIEW_PREFIX = "push-view-";

// The error of a step whose settings could not be listed.
constexpr const char* UNLISTED_SETTINGS =
    "The project's git settings could not be read, so git was not run on it.";

// One setting as `git config --list --show-scope -z` prints it.
struct GitSetting {
  std::string scope;
  std::string key;  // section and name in lower case, a subsection as written
  std::string value;
  bool valueless = false;  // a bare name, which git reads as true
};

// Settings read from the repository itself: its ".git/config", a "config.worktree" and
// every file these include.
bool is_repository_scope(const GitSetting& setting) {
  return setting.scope == "local" || setting.scope == "worktree";
}

// The settings that name a program for git to run, with the value that stands in when
// only the repository sets them: git's own default.
struct ProgramSetting {
  std::string_view key;
  std::string_view fallback;
};
constexpr ProgramSetting PROGRAM_SETTINGS[] = {
    {"core.sshcommand", "ssh"},
    {"core.askpass", ""},
    {"core.editor", ":"},
    {"sequence.editor", ":"},
    {"core.pager", "cat"},
    {"diff.external", ""},
    {"gpg.program", "gpg"},
    {"gpg.openpgp.program", "gpg"},
    {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"},
    {"gpg.ssh.defaultkeycommand", ""},
    {"commit.gpgsign", "false"},
    {"tag.gpgsign", "false"},
    {"push.gpgsign", "false"},
    {"log.showsignature", "false"},
    {"protocol.ext.allow", "never"},
};

// The options that always come first: no hook and no file-system monitor of any
// repository (a nested one too, since git hands these on to the git runs it starts)
// ever runs on the program's steps.
// Built anew for each step: a step may still run on a job's thread while the program's
// static objects are destroyed at exit.
std::vector<std::string> fixed_options() {
  return {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};
}

std::vector<GitSetting> parse_settings(std::string_view listing) {
  std::vector<GitSetting> settings;
  while (!listing.empty()) {
    size_t scope_end = listing.find('\0');
    if (scope_end == std::string_view::npos) break;
    size_t entry_end = listing.find('\0', scope_end + 1);
    if (entry_end == std::string_view::npos) entry_end = listing.size();
    std::string_view entry = listing.substr(scope_end + 1, entry_end - scope_end - 1);
    size_t nl = entry.find('\n');
    settings.push_back({std::string(listing.substr(0, scope_end)), std::string(entry.substr(0, nl)),
                        nl == std::string_view::npos ? "" : std::string(entry.substr(nl + 1)),
                        nl == std::string_view::npos});
    listing.remove_prefix(std::min(listing.size(), entry_end + 1));
  }
  return settings;
}

// The value that the user's own configuration (system, global) gives `key`, the last
// one read; `fallback` when it gives none.
std::string_view users_value(const std::vector<GitSetting>& settings, std::string_view key,
                             std::string_view fallback) {
  for (const GitSetting& own : settings)
    if (own.key == key && !is_repository_scope(own)) fallback = own.value;
  return fallback;
}

bool is_credential_helper(std::string_view key) {
  return key.starts_with("credential.") && key.ends_with(".helper");
}

// The "-c" options under which the repository's own settings choose no program: each
// filter driver it defines does nothing, each credential helper it adds is dropped
// (those of the user's own configuration stay, or, for a step that carries a secret,
// every one), and each program it names is the user's own choice again or git's
// default. Everything else of the user's configuration applies as it is.
std::vector<std::string> neutralising_options(const std::vector<GitSetting>& settings, bool holds_secret) {
  std::vector<std::string> options;
  auto set = [&options](std::string_view key, std::string_view value) {
    options.push_back("-c");
    options.push_back(std::string(key) + "=" + std::string(value));
  };
  std::set<std::string> done;
  for (const GitSetting& setting : settings) {
    const std::string& key = setting.key;
    if (is_credential_helper(key) && (holds_secret || is_repository_scope(setting))) {
      if (!done.insert(key).second) continue;
      set(key, "");  // an empty helper clears the list so far
      if (holds_secret) continue;
      for (const GitSetting& own : settings)
        if (own.key == key && !is_repository_scope(own)) set(key, own.value);
      continue;
    }
    if (!is_repository_scope(setting)) continue;
    if (key.starts_with("filter.") && key.find('.', 7) != std::string::npos) {
      std::string driver = key.substr(7, key.rfind('.') - 7);
      if (!done.insert("filter." + driver).second) continue;
      for (std::string_view part : {".clean", ".smudge", ".process"}) set("filter." + driver + std::string(part), "");
      set("filter." + driver + ".required", "false");
      continue;
    }
    // Allowing every protocol would allow "ext::", which runs any command line.
    if (key == "protocol.allow" && done.insert("protocol.ext.allow").second)
      set("protocol.ext.allow", users_value(settings, "protocol.ext.allow", "never"));
    for (const ProgramSetting& kind : PROGRAM_SETTINGS)
      if (key == kind.key && done.insert(key).second) set(key, users_value(settings, key, kind.fallback));
  }
  return options;
}

// Where a step runs: the work tree, open, and the repository that git is given for it,
// named from there (the project's ".git", or a push view of it).
struct GitPlace {
  int work;
  std::string git_dir;
};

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

// Every setting git reads for the repository of `place`; none when git cannot list them.
std::optional<std::vector<GitSetting>> list_settings(const GitPlace& place) {
  std::vector<std::string> listing = fixed_options();
  listing.insert(listing.end(), {"config", "--list", "--show-scope", "--includes", "-z"});
  Result<Output> listed = run_bounded(git_command(place, listing), "config");
  if (!listed || listed->status != 0) return std::nullopt;
  return parse_settings(listed->out);
}

// The message of a folder that could not be opened for a step: a link is refused, any
// other failure is the system's text.
std::string folder_error(const Result<OpenFolder>& opened) {
  return opened.error_kind() == ErrorKind::Refused ? std::string(LINKED_FOLDER_MESSAGE) : opened.error();
}

// How deep a repository's folders may go before it counts as one that cannot be checked;
// git's own go four levels down (refs/remotes/<remote>/<branch with slashes>).
constexpr int REPOSITORY_DEPTH_LIMIT = 64;

// The first entry below the folder open as `dir` that is a link, its name relative to
// the repository (`shown` is the folder's); a folder too deep to look into counts as one.
// At the top of the repository the push views (folders of linked entries that this
// program made and git never reads for the repository itself) are passed over.
std::optional<std::string> first_link(UniqueFd dir, const std::string& shown, int depth, bool top) {
  if (depth > REPOSITORY_DEPTH_LIMIT) return shown;
  DIR* listing = ::fdopendir(dir.get());
  if (!listing) return std::nullopt;  // gone meanwhile: nothing there to lead out
  dir.release();
  std::optional<std::string> found;
  while (!found) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (top && name.starts_with(PUSH_VIEW_PREFIX)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    const std::string below = shown + "/" + std::string(name);
    if (type == DT_LNK) {
      found = below;
    } else if (type == DT_DIR) {
      UniqueFd sub(::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid() && (errno == ELOOP || errno == ENOTDIR)) found = below;  // swapped for a link meanwhile
      else if (sub.valid()) found = first_link(std::move(sub), below, depth + 1, false);
    }
  }
  ::closedir(listing);
  return found;
}

// Why the repository of the folder open as `work` does not lie wholly inside it; none
// when it does, or when there is none yet. `shown` names the folder in the message
// ("" for the project, else the nested repository's path). Outside would be reached
// through a ".git" that is a link or a file naming a repository elsewhere, a link
// anywhere in ".git", a "commondir" (the repository a worktree shares) or an
// "objects/info/alternates" (object stores read beside its own).
std::optional<std::string> leaves_the_project(int work, const std::string& shown) {
  const std::string git = shown.empty() ? ".git" : shown + "/.git";
  struct stat st {};
  if (::fstatat(work, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) return "The project's " + git + " is not a directory.";
  auto refused = [&](const std::string& why) {
    return "The project's repository " + (shown.empty() ? std::string() : "at " + shown + " ") +
           "leads out of the project (" + why + "), so git was not run on it.";
  };
  UniqueFd repository(::openat(work, ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!repository.valid()) return refused(git + " cannot be opened");
  if (::fstatat(repository.get(), "commondir", &st, AT_SYMLINK_NOFOLLOW) == 0)
    return refused(git + "/commondir names another repository");
  std::optional<std::string> alternates =
      read_regular_file_beneath_up_to(repository.get(), "objects/info/alternates", SETTINGS_FILE_LIMIT);
  if (alternates && !trim_white_space(*alternates).empty())
    return refused(git + "/objects/info/alternates names objects elsewhere");
  if (std::optional<std::string> link = first_link(std::move(repository), git, 0, true))
    return refused(*link + " is a link");
  return std::nullopt;
}

// Adds the repository-scope settings of the repositories nested in the work tree of
// `place` (the gitlinks of its index), and of those nested in them down to `depth`
// levels: git looks into each with a status of its own, under the options of the step
// that started it, so their filter drivers are set aside by name like the project's
// own. A nested repository is reached only below the work tree, through no link; the
// error when one leads out of the project or its index or settings cannot be read.
Status add_nested_settings(const GitPlace& place, const std::string& shown, std::vector<GitSetting>& settings,
                           int depth) {
  if (depth == 0) return ok_status();
  std::vector<std::string> args = fixed_options();
  args.insert(args.end(), {"ls-files", "--stage", "-z"});
  Result<Output> staged = run_bounded(git_command(place, args), "ls-files");
  if (!staged) return make_error(staged.error());
  if (staged->status != 0) return ok_status();  // a repository without an index yet
  for (std::string_view rest = staged->out; !rest.empty();) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t tab = entry.find('\t');
    if (!entry.starts_with("160000 ") || tab == std::string_view::npos) continue;
    const std::filesystem::path path = std::filesystem::path(entry.substr(tab + 1)).lexically_normal();
    if (path.empty() || path.is_absolute() || *path.begin() == "..") continue;
    // A nested folder that is missing, or reached through a link, is no repository git
    // looks into: it sees the link itself.
    UniqueFd nested(open_beneath(place.work, path, O_RDONLY | O_DIRECTORY, true));
    if (!nested.valid()) continue;
    const std::string nested_shown = shown.empty() ? path.string() : shown + "/" + path.string();
    if (std::optional<std::string> why = leaves_the_project(nested.get(), nested_shown)) return make_error(*why);
    struct stat st {};
    if (::fstatat(nested.get(), ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::optional<std::vector<GitSetting>> own = list_settings(own_place(nested.get()));
    if (!own) return make_error(UNLISTED_SETTINGS);
    for (GitSetting& setting : *own)
      if (is_repository_scope(setting)) settings.push_back(std::move(setting));
    if (Status deeper = add_nested_settings(own_place(nested.get()), nested_shown, settings, depth - 1); !deeper)
      return deeper;
  }
  return ok_status();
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

// The steps that read the work tree, and with it each nested repository's.
bool looks_into_work_tree(std::string_view subcommand) {
  return subcommand == "add" || subcommand == "status" || subcommand == "commit";
}

// The files that git opens by name in a project whenever it reads its work tree, its
// history or its ignore rules. One that is a pipe or a device would keep git waiting on
// it for ever, so a step is refused up front when one of them is not a regular file
// (what a link leads to counts); the name is that file's, relative to the project.
// Only the top of the work tree is looked at: one further down ends by the step's limit.
std::optional<std::string> irregular_control_file(int work) {
  namespace fs = std::filesystem;
  auto irregular = [work](const std::string& name) {
    struct stat st {};
    return ::fstatat(work, name.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode);
  };
  for (const char* name : {".gitignore", ".gitattributes", ".gitmodules", ".mailmap"})
    if (irregular(name)) return name;
  std::error_code ec;
  for (fs::directory_iterator it(open_folder_path(work) + "/.git/info", ec), end; !ec && it != end; it.increment(ec))
    if (irregular(".git/info/" + it->path().filename().string())) return ".git/info/" + it->path().filename().string();
  return std::nullopt;
}

// Removes the locks of the repository in the folder open as `work` that `fits` takes:
// regular files of this user named "*.lock" at the top of ".git" or below its "refs",
// that no process holds open. With LockSweep::OnlyWhileIdle, none while any process
// works inside the folder (a git between two writes holds its lock closed); with
// EvenWhileOthersWork, the locks are removed whoever works there. A ".git" that is a
// link is passed over. Returns how many were removed.
enum class LockSweep { OnlyWhileIdle, EvenWhileOthersWork };
size_t remove_git_locks(int work, const std::function<bool(const struct stat&)>& fits, LockSweep sweep) {
  namespace fs = std::filesystem;
  const fs::path repository = open_folder_path(work) + "/.git";
  struct stat st {};
  if (::lstat(repository.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;

  struct Lock {
    fs::path path;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Lock> locks;
  auto consider = [&](const fs::path& path) {
    struct stat lock {};
    if (!path.filename().native().ends_with(".lock") || ::lstat(path.c_str(), &lock) != 0 ||
        !S_ISREG(lock.st_mode) || lock.st_uid != ::geteuid() || !fits(lock))
      return;
    locks.push_back({path, lock.st_dev, lock.st_ino});
  };
  std::error_code ec;
  for (fs::directory_iterator it(repository, ec), end; !ec && it != end; it.increment(ec)) consider(it->path());
  struct stat refs {};
  if (::lstat((repository / "refs").c_str(), &refs) == 0 && S_ISDIR(refs.st_mode))
    for (fs::recursive_directory_iterator it(repository / "refs", ec), end; !ec && it != end; it.increment(ec))
      consider(it->path());
  if (locks.empty()) return 0;

  // Who holds them: a process that has one open, or any process at work in the project.
  const fs::path project = fs::read_symlink(open_folder_path(work), ec);
  for (pid_t pid : process_ids()) {
    std::optional<fs::path> cwd = process_cwd(pid);
    if (sweep == LockSweep::OnlyWhileIdle && cwd && !project.empty() && lies_within(*cwd, project)) return 0;
    for (const fs::path& fd : open_descriptors(pid)) {
      struct stat open {};
      if (::stat(fd.c_str(), &open) != 0) continue;
      std::erase_if(locks, [&](const Lock& lock) { return lock.dev == open.st_dev && lock.ino == open.st_ino; });
    }
  }
  size_t removed = 0;
  for (const Lock& lock : locks)
    if (::unlink(lock.path.c_str()) == 0) ++removed;
  return removed;
}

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

// The checks before any step on the project open as `work`: its repository lies wholly
// inside it and, for a step that reads more than refs, the files git opens by name are
// regular files.
Status check_before_git(int work, std::string_view subcommand) {
  if (std::optional<std::string> why = leaves_the_project(work, "")) return make_error(*why, ErrorKind::Refused);
  if (!is_refs_or_settings_step(subcommand))
    if (std::optional<std::string> name = irregular_control_file(work))
      return make_error("The project's " + *name + " is not a regular file; git cannot read it.", ErrorKind::Refused);
  return ok_status();
}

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

size_t remove_stale_git_locks(const std::filesystem::path& dir) {
  std::optional<std::time_t> started = process_started_at(::getpid());
  Result<OpenFolder> project = OpenFolder::open(dir);
  if (!started || !project) return 0;
  return remove_git_locks(project->fd(), [&](const struct stat& lock) { return lock.st_mtim.tv_sec < *started; },
                          LockSweep::OnlyWhileIdle);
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

std::string git_failure_text(const Output& output) {
  std::string_view err = trim_white_space(output.err);
  return utf8_lossy(err.empty() ? trim_white_space(output.out) : err);
}

Status ensure_repository(const OpenFolder& project) {
  Result<Output> probe = run_git(project, {"rev-parse", "--git-dir"});
  if (!probe) return make_error(probe.error());
  if (probe->status == 0) return ok_status();
  Result<Output> init = run_git(project, {"init", "-q"});
  if (!init) return make_error(init.error());
  if (init->status != 0) return make_error(git_failure_text(*init));
  return ok_status();
}

Result<bool> commit_everything(const OpenFolder& project, const std::string& message) {
  if (Status repository = ensure_repository(project); !repository) return make_error(repository.error());
  // A failed add stages nothing, and the steps after it would then speak of a tree
  // without changes ("no changes added to commit"); git's words for the add itself say
  // what went wrong (a full disk, a file that cannot be read).
  Result<Output> added = run_git(project, {"add", "-A"});
  if (!added) return make_error(added.error());
  if (added->status != 0) return make_error(git_failure_text(*added));
  // Work left uncommitted inside a nested repository is that repository's; the commit
  // records only where its HEAD stands, so only that counts as a change here.
  Result<Output> status = run_git(project, {"status", "--porcelain", "--ignore-submodules=dirty"});
  if (!status) return make_error(status.error());
  if (status->status != 0) return make_error(git_failure_text(*status));
  if (status->out.empty()) return false;
  std::vector<std::string> args = git_identity_args();
  args.insert(args.end(), {"commit", "-q", "-m", message});
  Result<Output> committed = run_git(project, args);
  if (!committed) return make_error(committed.error());
  if (committed->status != 0) return make_error(git_failure_text(*committed));
  return true;
}

Result<bool> commit_everything(const std::filesystem::path& dir, const std::string& message) {
  Result<OpenFolder> project = OpenFolder::open(dir);
  if (!project) return make_error(folder_error(project), project.error_kind());
  return commit_everything(*project, message);
}

std::string snapshot_message(std::string_view message) {
  bool blank = true;
  std::string text(first_characters(message, 72, &blank));
  return blank ? "snapshot" : text;
}

void git_snapshot(const OpenFolder& project, std::string_view message) {
  (void)commit_everything(project, snapshot_message(message));
}

void git_snapshot(const std::filesystem::path& dir, std::string_view message) {
  (void)commit_everything(dir, snapshot_message(message));
}

}  // namespace loomwise
