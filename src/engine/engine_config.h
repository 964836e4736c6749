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
// a "plugin" field) when it first works there, whatever its switches say. Before each
// chat, every such entry in `project_dir` and in the program's own folders above it, up
// to and including `data_dir`, is renamed to "<name>.disabled" (then "<name>.disabled-2",
// ...), its content kept; the engine then loads nothing of a project's own. Returns the
// new paths; failures leave the entry and are not reported.
std::vector<std::filesystem::path> disable_folder_engine_config(const std::filesystem::path& project_dir,
                                                                const std::filesystem::path& data_dir);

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
