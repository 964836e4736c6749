// The stored account session and the environment-setting lookup.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loomwise {

struct Session {
  std::string token;
  std::string email;
};

// "session.json" in "auth" of the data directory; none when missing, not a regular
// file, unreadable, not UTF-8, not JSON or without a non-empty string "token". Never
// blocks. The expiry is not looked at.
std::optional<Session> load_session(const std::filesystem::path& data_dir);

// The variable's value when set, valid UTF-8 and not empty, else `fallback`.
std::string env_or_default(const char* name, std::string_view fallback);

// The variable as a decimal number of seconds, zero or more (fractions allowed, at
// most 1e9), in whole milliseconds; none when it is unset, empty or anything else.
std::optional<std::chrono::milliseconds> seconds_setting(const char* name);

}  // namespace loomwise
