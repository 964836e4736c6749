// The stored account session.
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

// "session.json" in "auth" of the data directory; none when missing, not a regular
// file, unreadable, not UTF-8, not JSON or without a non-empty string "token". Never
// blocks. The expiry is not looked at.
std::optional<Session> load_session(const std::filesystem::path& data_dir);

}  // namespace loomwise
