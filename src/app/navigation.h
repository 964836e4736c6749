// The navigation guard of both windows: local and in-page addresses stay in the
// window, every other link is refused and handed to the default browser.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace loomwise {

// Scheme and host of an address in the canonical form the web view gives (schemes and
// domain names lower case, IPv6 hosts in brackets). The host is empty when there is
// no authority.
struct UrlParts {
  std::string scheme;
  std::string host;
};
UrlParts parse_url_parts(std::string_view url);

// The shell's own origin: its URI scheme and the host it reserves for its pages.
struct ShellOrigin {
  std::string scheme;
  std::string host;
};

// True to let the web view go to `url`; false to cancel, after handing the address to
// `open` (open_in_browser in the program).
bool allow_navigation(std::string_view url, const ShellOrigin& origin,
                      const std::function<void(const std::string&)>& open);

}  // namespace loomwise
