#include "base/session.h"

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace loomwise {

std::optional<Session> load_session(const std::filesystem::path& data_dir) {
  // Anything but a regular file (a directory, a FIFO that nobody writes) is no session,
  // and so is one far larger than a session: it is damaged.
  std::optional<std::string> text =
      read_regular_file_up_to(data_dir / "auth" / "session.json", SETTINGS_FILE_LIMIT);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::optional<Json> value = parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto token = value->find("token");
  if (token == value->end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    return std::nullopt;
  Session session;
  session.token = token->get<std::string>();
  auto email = value->find("email");
  if (email != value->end() && email->is_string()) session.email = email->get<std::string>();
  return session;
}

}  // namespace loomwise
