#include "app/navigation.h"

#include <cctype>
#include <vector>

#include "base/json.h"

namespace loomwise {

namespace {

// The hosts besides the shell's own that stay in the window over http and https.
constexpr std::string_view LOCAL_HOSTS[] = {"127.0.0.1", "localhost"};

std::vector<std::string> kept_http_hosts(const ShellOrigin& origin) {
  std::vector<std::string> hosts(std::begin(LOCAL_HOSTS), std::end(LOCAL_HOSTS));
  if (origin.http_host && !origin.http_host->empty()) hosts.push_back(*origin.http_host);
  return hosts;
}

bool is_http(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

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

bool navigation_allowed(std::string_view url, const ShellOrigin& origin) {
  UrlParts parts = parse_url_parts(url);
  if (parts.scheme == "data" || parts.scheme == "blob" || parts.scheme == "about" || parts.scheme == origin.scheme)
    return true;
  if (!is_http(parts.scheme) || parts.host.empty()) return false;
  for (const std::string& host : kept_http_hosts(origin))
    if (parts.host == host) return true;
  return false;
}

bool allow_navigation(std::string_view url, const ShellOrigin& origin,
                      const std::function<void(const std::string&)>& open) {
  if (navigation_allowed(url, origin)) return true;
  open(std::string(url));
  return false;
}

std::string top_frame_guard_rules(const ShellOrigin& origin) {
  // The rule language has no alternation: one block rule for every http(s) document in
  // the top frame, then one exception per kept host. Each exception matches the whole
  // authority: optional user information (which cannot hold "/", "?" or "#" and ends at
  // its last "@", as canonical addresses escape any other), the kept host, an optional
  // port of digits, then "/" (canonical addresses always have a path). So a kept name
  // inside the user information ("127.0.0.1:1@outside") or a longer host never matches.
  Json rules = Json::array();
  rules.push_back({{"trigger", {{"url-filter", "^https?://"}, {"resource-type", {"document"}},
                                {"load-context", {"top-frame"}}}},
                   {"action", {{"type", "block"}}}});
  for (const std::string& host : kept_http_hosts(origin)) {
    std::string pattern = "^https?://([^/?#]*@)?";
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') pattern += '\\';
      pattern += c;
    }
    pattern += "(:[0-9]+)?/";
    rules.push_back({{"trigger", {{"url-filter", pattern}, {"resource-type", {"document"}}}},
                     {"action", {{"type", "ignore-previous-rules"}}}});
  }
  return json_compact(rules);
}

}  // namespace loomwise
