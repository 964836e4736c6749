/*
 * Chooses the engine's credential mode, writes its two JSON files, and hides folder configuration
 * from the engine during a chat. gateway_mode picks the mode. configure_engine looks the chosen
 * credential up a second time and passes base URL and key to write_engine_config, which builds
 * each document and writes it atomically under ENGINE_FILES_DIR. EngineConfigSetAside renames
 * configuration entries in the project and its folders up to the data directory, keeping a
 * descriptor of each folder so put_back renames within that same folder.
 * put_back_engine_config_left restores what a run that died left behind.
 */
#include "engine/engine_config.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/process_tree.h"
#include "base/session.h"
#include "base/settings.h"
#include "engine/engine_interface.h"
#include "engine/models.h"

namespace loomwise {

namespace {

std::optional<std::string> nonempty_env(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset, so an empty SCALEWAY_API_KEY falls through
  // to SCALEWAY_SECRET_KEY.
  if (value && *value) return std::string(value);
  return std::nullopt;
}

void write_into(const std::filesystem::path& base, std::string_view file, const std::string& text) {
  std::filesystem::path dir = base / ENGINE_FILES_DIR;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Both files go through a temporary file created 0600 and renamed into place: the
  // credentials hold a secret, and the engine must never read a half-written document.
  (void)write_file_atomic(dir / file, text, 0600);
}

}  // namespace

std::string_view gateway_mode_name(GatewayMode mode) {
  switch (mode) {
    case GatewayMode::Session: return "session";
    case GatewayMode::DevKey: return "devkey";
    case GatewayMode::None: break;
  }
  return "none";
}

std::optional<std::string> find_provider_key() {
  if (auto key = nonempty_env("SCALEWAY_API_KEY")) return key;
  if (auto key = nonempty_env("SCALEWAY_SECRET_KEY")) return key;
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  // The user's own file, which any program may have replaced: a FIFO, a device or a
  // huge file counts as unreadable at once.
  std::optional<std::string> text = read_regular_file_up_to(
      std::filesystem::path(home) / ".local/share/opencode/auth.json", SETTINGS_FILE_LIMIT);
  if (!text) return std::nullopt;
  std::optional<Json> doc = parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto provider = doc->find(ENGINE_PROVIDER);
  if (provider == doc->end() || !provider->is_object()) return std::nullopt;
  auto key = provider->find("key");
  // An empty string is still returned as a key, so a file holding "key": "" still yields DevKey
  // mode.
  if (key == provider->end() || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

GatewayMode gateway_mode(const std::filesystem::path& data_dir) {
  // A stored session wins over both LOOMWISE_GATEWAY and any provider key. Only an exact "1"
  // forces None; "1 " or "yes" do not.
  if (load_session(data_dir)) return GatewayMode::Session;
  const char* forced = std::getenv("LOOMWISE_GATEWAY");
  if (forced && std::string_view(forced) == "1") return GatewayMode::None;
  if (find_provider_key()) return GatewayMode::DevKey;
  return GatewayMode::None;
}

std::string gateway_base() { return env_or_default("LOOMWISE_GATEWAY_URL", GATEWAY_DEFAULT_BASE); }

void configure_engine(const std::filesystem::path& data_dir,
                      const std::filesystem::path& engine_config_dir,
                      const std::filesystem::path& engine_data_dir) {
  // A base ending in "/" gives "//v1", since gateway_base returns the value unchanged.
  std::string gateway_url = gateway_base() + "/v1";
  switch (gateway_mode(data_dir)) {
    case GatewayMode::DevKey:
      if (std::optional<std::string> key = find_provider_key())
        write_engine_config(engine_config_dir, engine_data_dir, std::string(CLOUD_API_BASE) + "/v1",
                            *key);
      return;
    case GatewayMode::Session:
      if (std::optional<Session> session = load_session(data_dir))
        write_engine_config(engine_config_dir, engine_data_dir, gateway_url, session->token);
      return;
    case GatewayMode::None:
      write_engine_config(engine_config_dir, engine_data_dir, gateway_url, "");
      return;
  }
}

EngineConfig engine_config(std::string_view base_url) {
  Json models = Json::object();
  for (const EngineModel& model : ENGINE_MODELS) {
    models[std::string(model.id)] = {
        {"limit", {{"context", model.context_limit}, {"output", model.output_limit}}},
        {"name", std::string(model.name)},
    };
  }
  return {
      {"$schema", std::string(ENGINE_SCHEMA_URL)},
      {"model", std::string(ENGINE_PROVIDER) + "/glm-5.2"},
      {"permission", {{"external_directory", "deny"}}},
      {"provider",
       {{std::string(ENGINE_PROVIDER),
         {
             {"models", models},
             {"name", "Loomwise (EU, metered)"},
             {"npm", "@ai-sdk/openai-compatible"},
             {"options", {{"baseURL", std::string(base_url)}}},
         }}}},
  };
}

EngineCredentials engine_credentials(std::string_view key) {
  return {{std::string(ENGINE_PROVIDER), {{"key", std::string(key)}, {"type", "api"}}}};
}

std::string engine_config_document(std::string_view base_url) { return json_pretty(engine_config(base_url)); }

std::string engine_credentials_document(std::string_view key) { return json_pretty(engine_credentials(key)); }

void write_engine_config(const std::filesystem::path& engine_config_dir,
                         const std::filesystem::path& engine_data_dir, std::string_view base_url,
                         std::string_view key) {
  write_into(engine_config_dir, ENGINE_CONFIG_FILE, engine_config_document(base_url));
  // The config is written first, then the credentials. A failure of the first does not stop the
  // second, because write_into reports nothing.
  write_into(engine_data_dir, ENGINE_CREDENTIALS_FILE, engine_credentials_document(key));
}

namespace {

constexpr std::string_view SET_ASIDE_MARK = ".set-aside-";

// The path of an open folder's entry as this process sees it, the folder itself as it
// was opened.
std::string entry_path(int folder, const std::string& name) {
  // Going through /proc/self/fd names the entry inside the folder the descriptor holds, even if
  // that folder has since been moved or its path now leads elsewhere.
  return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

// Renames `aside` in `folder` back to `name`; when `name` is taken, removes `aside`.
bool put_back_entry(int folder, const std::string& name, const std::string& aside) {
  // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting an entry the agent
  // created meanwhile.
  if (::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EEXIST) return false;
  std::error_code ec;
  // remove_all returns how many entries it removed, so success needs at least one removal and no
  // error.
  return std::filesystem::remove_all(entry_path(folder, aside), ec) > 0 && !ec;
}

// Sets aside the engine's configuration entries of the open `folder`.
template <typename Add>
void set_aside_in(int folder, Add add) {
  for (std::string_view name : ENGINE_FOLDER_CONFIG_NAMES) {
    struct stat st {};
    const std::string entry(name);
    // The link itself is checked, not its target, so even a dangling symlink under a config name
    // is set aside. Names that are absent are skipped.
    if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // For example, "opencode.json" becomes "opencode.json.set-aside-" followed by this_run().
    const std::string aside = entry + std::string(SET_ASIDE_MARK) + this_run();
    if (::renameat2(folder, entry.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0) add(entry, aside);
  }
}

}  // namespace

EngineConfigSetAside::EngineConfigSetAside(const OpenFolder& project, const std::filesystem::path& data_dir) {
  auto keep = [this](int folder) {
    return [this, folder](const std::string& name, const std::string& aside) {
      // The folder's descriptor is duplicated (lowest free number at 3 or above, close-on-exec).
      // The descriptor opened in the loop below closes at the end of its step, but put_back needs
      // the folder later.
      entries_.push_back({UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 3)), name, aside});
    };
  };
  set_aside_in(project.fd(), keep(project.fd()));
  // Only the program's own folders above the project: those between it and the data
  // directory, and the data directory itself, each as its path names it.
  const std::filesystem::path top = data_dir.lexically_normal();
  // Walks up from the project's parent while the path lies within the data directory. For
  // DATA/projects/p it visits DATA/projects, then DATA, and stops there.
  for (std::filesystem::path dir = project.path().lexically_normal().parent_path();
       lies_within(dir, top) && !dir.empty(); dir = dir.parent_path()) {
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) set_aside_in(folder.get(), keep(folder.get()));
    // Stops at the data directory, or at the root, where parent_path no longer changes the path.
    if (dir == top || dir == dir.parent_path()) break;
  }
}

void EngineConfigSetAside::put_back() {
  for (const Entry& entry : entries_)
    if (entry.folder.valid()) (void)put_back_entry(entry.folder.get(), entry.name, entry.aside);
  // The list is cleared, so a second call (the destructor after an explicit put_back) does
  // nothing.
  entries_.clear();
}

size_t put_back_engine_config_left(const std::filesystem::path& dir) {
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return 0;
  size_t done = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(entry_path(folder.get(), ""), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string aside = it->path().filename().string();
    // The name is split at the last mark, so the run part never contains the mark; the name part
    // must then equal one of the config names.
    const size_t mark = aside.rfind(SET_ASIDE_MARK);
    if (mark == std::string::npos) continue;
    const std::string name = aside.substr(0, mark);
    const std::string run = aside.substr(mark + SET_ASIDE_MARK.size());
    // Skips unknown names, an empty run or one with characters other than digits and '-', this
    // run, and any run still alive.
    if (std::find(std::begin(ENGINE_FOLDER_CONFIG_NAMES), std::end(ENGINE_FOLDER_CONFIG_NAMES), name) ==
            std::end(ENGINE_FOLDER_CONFIG_NAMES) ||
        run.empty() || run.find_first_not_of("0123456789-") != std::string::npos || run == this_run() ||
        run_is_live(run))
      continue;
    if (put_back_entry(folder.get(), name, aside)) ++done;
  }
  return done;
}

}  // namespace loomwise
