/*
 * Reads settings from the environment: a number of seconds turned into milliseconds, or a text
 * with a fallback; it also formats a duration back into seconds for messages.
 */
#include "base/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace loomwise {

std::optional<std::chrono::milliseconds> seconds_setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  // strtod reports overflow only through errno, so errno is cleared first; with the end check,
  // "2.5" gives 2500 ms while "2.5s" or "1e400" gives none.
  errno = 0;
  double seconds = std::strtod(value, &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 1e9) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

std::string limit_in_seconds(std::chrono::milliseconds limit) {
  char text[32];
  if (limit.count() % 1000 == 0) std::snprintf(text, sizeof text, "%lld", static_cast<long long>(limit.count() / 1000));
  else std::snprintf(text, sizeof text, "%.1f", static_cast<double>(limit.count()) / 1000);
  return text;
}

std::string env_or_default(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value && *value && is_valid_utf8(std::string_view(value, std::strlen(value)))) return value;
  return std::string(fallback);
}

}  // namespace loomwise
