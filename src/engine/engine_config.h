// The engine's configuration for the current credential situation: which model
// endpoint it talks to, with which key, and which models it offers. Written before
// each engine start; the engine reads it through XDG_CONFIG_HOME and XDG_DATA_HOME.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/open_folder.h"
#include "base/unique_fd.h"

namespace loomwise {

// The credential mode, computed afresh on every use and never stored:
//   Session  the signed-in account's token, through the model gateway;
//   DevKey   a cloud provider key (environment or the engine's own credential file),
//            against the cloud provider's API;
//   None     the gateway without a key.
enum class GatewayMode { Session, DevKey, None };

// "session", "devkey" or "none": the mode as the UI sees it.
std::string_view gateway_mode_name(GatewayMode mode);

// A stored session, else "none" when LOOMWISE_GATEWAY is exactly "1", else "devkey"
// when find_provider_key finds a key, else "none". The token's expiry is not looked at.
GatewayMode gateway_mode(const std::filesystem::path& data_dir);

// SCALEWAY_API_KEY, else SCALEWAY_SECRET_KEY (each when set and not empty), else the
// string "loomwise"."key" of HOME/.local/share/opencode/auth.json (even an empty one).
std::optional<std::string> find_provider_key();

// The gateway base in use: LOOMWISE_GATEWAY_URL when set and not empty, else
// GATEWAY_DEFAULT_BASE; used unchanged (a trailing "/" stays).
std::string gateway_base();

// Chooses mode, base URL and key and writes both files with write_engine_config. When
// the mode's credential is gone at its second lookup nothing is written and the earlier
// files stay. Changes only files; never starts or stops the engine. Reports nothing.
void configure_engine(const std::filesystem::path& data_dir,
                      const std::filesystem::path& engine_config_dir,
                      const std::filesystem::path& engine_data_dir);

// Writes "opencode/opencode.json" under `engine_config_dir` and "opencode/auth.json"
// under `engine_data_dir` (directories created as needed). Each file is replaced
// atomically and created user-only (0600) before anything is written, so a failed
// write leaves the earlier file whole. Failures are ignored.
void write_engine_config(const std::filesystem::path& engine_config_dir,
                         const std::filesystem::path& engine_data_dir, std::string_view base_url,
                         std::string_view key);

// The names under which the engine reads a folder's own configuration: ".opencode"
// (plugins, agents, commands, tools) and "opencode.json" / "opencode.jsonc".
inline constexpr std::string_view ENGINE_FOLDER_CONFIG_NAMES[] = {".opencode", "opencode.json", "opencode.jsonc"};

// The engine imports the plugin code that a session's folder holds (".opencode/plugin/",
// a "plugin" field) when it first works there, whatever its switches say, so for the
// length of a chat the entries of those names are set aside: in the project (open as
// `project`) and in the program's own folders between it and `data_dir` (the projects
// folder and the data directory itself), each is renamed to
// "<name>.set-aside-<run>" (the run as this_run() names it). put_back(), or the
// destructor, renames each back; when the name is taken by then (the agent made an
// entry of that name during the chat) the agent's stays and the one set aside is
// removed, as if the agent had replaced it. A run killed before that leaves them under
// the set-aside name: put_back_engine_config_left puts them back at the next start.
// Failures leave an entry where it is and are not reported.
class EngineConfigSetAside {
 public:
  EngineConfigSetAside(const OpenFolder& project, const std::filesystem::path& data_dir);
  EngineConfigSetAside(EngineConfigSetAside&&) noexcept = default;
  EngineConfigSetAside& operator=(EngineConfigSetAside&&) = delete;
  EngineConfigSetAside(const EngineConfigSetAside&) = delete;
  EngineConfigSetAside& operator=(const EngineConfigSetAside&) = delete;
  ~EngineConfigSetAside() { put_back(); }

  void put_back();
  // How many entries are set aside now.
  size_t count() const { return entries_.size(); }

 private:
  struct Entry {
    UniqueFd folder;
    std::string name;
    std::string aside;
  };
  std::vector<Entry> entries_;
};

// Puts back, in the folder `dir` itself, what the set-aside of a run that no longer
// lives left: each entry "<name>.set-aside-<run>" of one of ENGINE_FOLDER_CONFIG_NAMES,
// as EngineConfigSetAside::put_back would. Entries of this run or of a live one are
// left alone. Returns how many were put back or removed. Called at start-up.
size_t put_back_engine_config_left(const std::filesystem::path& dir);

// The engine's configuration ("opencode.json"): the "loomwise" provider at `base_url`
// offering ENGINE_MODELS, its default model, and no access outside the session's
// directory.
using EngineConfig = Json;
EngineConfig engine_config(std::string_view base_url);

// The engine's credentials ("auth.json"): {"loomwise": {"key": key, "type": "api"}}. It
// holds a secret and is written user-only.
using EngineCredentials = Json;
EngineCredentials engine_credentials(std::string_view key);

// The two documents as written: sorted keys, two-space indentation, no final line break.
std::string engine_config_document(std::string_view base_url);
std::string engine_credentials_document(std::string_view key);

}  // namespace loomwise
