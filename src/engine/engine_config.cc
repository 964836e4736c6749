#include "engine/engine_config.h"

#include <cstdlib>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/session.h"
#include "base/settings.h"
#include "engine/engine_interface.h"
#include "engine/models.h"

namespace loomwise {

namespace {

std::optional<std::string> nonempty_env(const char* name) {
  const char* value = std::getenv(name);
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
  if (key == provider->end() || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

GatewayMode gateway_mode(const std::filesystem::path& data_dir) {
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
  write_into(engine_data_dir, ENGINE_CREDENTIALS_FILE, engine_credentials_document(key));
}

std::vector<std::filesystem::path> disable_folder_engine_config(const std::filesystem::path& project_dir,
                                                                const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> moved;
  std::error_code ec;
  const fs::path top = fs::weakly_canonical(data_dir, ec);
  fs::path dir = fs::weakly_canonical(project_dir, ec);
  if (ec || top.empty()) return moved;
  for (;;) {
    for (std::string_view name : ENGINE_FOLDER_CONFIG_NAMES) {
      const fs::path entry = dir / name;
      if (!fs::exists(fs::symlink_status(entry, ec))) continue;
      for (int n = 1; n < 1000; ++n) {
        fs::path target = dir / (std::string(name) + ".disabled" + (n == 1 ? "" : "-" + std::to_string(n)));
        if (fs::exists(fs::symlink_status(target, ec))) continue;
        fs::rename(entry, target, ec);
        if (!ec) moved.push_back(target);
        break;
      }
    }
    // Only the program's own folders: the project's, those between it and the data
    // directory, and the data directory itself.
    const fs::path rel = dir.lexically_relative(top);
    if (dir == top || rel.empty() || *rel.begin() == "..") break;
    dir = dir.parent_path();
  }
  return moved;
}

}  // namespace loomwise
