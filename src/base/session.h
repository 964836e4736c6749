// The stored account session and the environment-setting lookup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loomwise {

struct Session {
  std::string token;
  std::string email;
};

// "session.json" in "auth" of the data directory; none when missing, unreadable, not
// UTF-8, not JSON or without a non-empty string "token". The expiry is not looked at.
std::optional<Session> load_session(const std::filesystem::path& data_dir);

// The variable's value when set, valid UTF-8 and not empty, else `fallback`.
std::string env_or_default(const char* name, std::string_view fallback);

}  // namespace loomwise
