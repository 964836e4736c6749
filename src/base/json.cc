#include "base/json.h"

#include <charconv>
#include <cmath>

namespace loomwise {

std::string json_quote(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  // Fixed notation is at most 309 digits before the point, or 1074 after it for the
  // smallest subnormal number.
  char buffer[1100];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "null";
  return std::string(buffer, end);
}

std::optional<Json> parse_json(std::string_view text) {
  // nlohmann's lexer reads a NUL byte as the end of its input, so "{}\0junk" would
  // parse; a NUL is never part of JSON text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace loomwise
