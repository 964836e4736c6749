// The one model table of the system and the engine's fixed port.
#pragma once

#include <array>
#include <string_view>

namespace loomwise {

// The engine's HTTP port on 127.0.0.1.
inline constexpr int ENGINE_PORT = 4271;

struct EngineModel {
  std::string_view id;
  std::string_view name;  // display name
  int context_limit;
  int output_limit;
};

// The models the engine offers (provider "loomwise") and the only ids the make route
// accepts as a request's model.
inline constexpr std::array<EngineModel, 8> ENGINE_MODELS = {{
    {"mistral-small-3.2-24b-instruct-2506", "Mistral Small (EU, fast)", 128000, 8192},
    {"devstral-2-123b-instruct-2512", "Devstral 2 (EU, coding)", 128000, 8192},
    {"mistral-medium-3.5-128b", "Mistral Medium (EU, balanced)", 128000, 8192},
    {"glm-5.2", "GLM 5.2 (EU)", 128000, 8192},
    {"qwen3.5-397b-a17b", "Qwen 3.5 (EU, reasoning)", 256000, 8192},
    {"kimi-k2.6", "Kimi K2.6 (EU, reasoning)", 256000, 8192},
    {"kimi-k2.7-code", "Kimi K2.7 Code (EU, coding)", 256000, 8192},
    {"deepseek-v4-pro", "DeepSeek V4 Pro (EU, agentic)", 256000, 8192},
}};

// The row of a model id, or nullptr when the id is not one of ENGINE_MODELS.
constexpr const EngineModel* find_engine_model(std::string_view id) {
  for (const EngineModel& model : ENGINE_MODELS)
    if (model.id == id) return &model;
  return nullptr;
}

}  // namespace loomwise
