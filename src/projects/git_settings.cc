// The settings neutraliser: the "-c" options under which a repository's own settings
// choose none of the programs git runs.
#include <algorithm>
#include <set>

#include "projects/git_internal.h"

namespace loomwise::git_internal {

// Settings read from the repository itself: its ".git/config", a "config.worktree" and
// every file these include.
bool is_repository_scope(const GitSetting& setting) {
  return setting.scope == "local" || setting.scope == "worktree";
}

namespace {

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

}  // namespace

// The options that always come first: no hook and no file-system monitor of any
// repository (a nested one too, since git hands these on to the git runs it starts)
// ever runs on the program's steps.
// Built anew for each step: a step may still run on a job's thread while the program's
// static objects are destroyed at exit.
std::vector<std::string> fixed_options() {
  return {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};
}

namespace {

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

}  // namespace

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

// Every setting git reads for the repository of `place`; none when git cannot list them.
std::optional<std::vector<GitSetting>> list_settings(const GitPlace& place) {
  std::vector<std::string> listing = fixed_options();
  listing.insert(listing.end(), {"config", "--list", "--show-scope", "--includes", "-z"});
  Result<Output> listed = run_bounded(git_command(place, listing), "config");
  if (!listed || listed->status != 0) return std::nullopt;
  return parse_settings(listed->out);
}

}  // namespace loomwise::git_internal
