#include "app/navigation.h"

namespace loomwise {

UrlParts parse_url_parts(std::string_view url) {
  UrlParts parts;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return parts;
  parts.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return parts;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    parts.host = std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  } else {
    parts.host = std::string(authority.substr(0, authority.find(':')));
  }
  return parts;
}

bool allow_navigation(std::string_view url, const ShellOrigin& origin,
                      const std::function<void(const std::string&)>& open) {
  UrlParts parts = parse_url_parts(url);
  if (parts.scheme == "data" || parts.scheme == "blob" || parts.scheme == "about" || parts.scheme == origin.scheme)
    return true;
  if ((parts.scheme == "http" || parts.scheme == "https") && !parts.host.empty() &&
      (parts.host == origin.host || parts.host == "127.0.0.1" || parts.host == "localhost"))
    return true;
  open(std::string(url));
  return false;
}

}  // namespace loomwise
