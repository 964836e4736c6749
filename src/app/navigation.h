// The navigation guard of both windows: local and in-page addresses stay in the
// window, every other link is refused and handed to the default browser.
#pragma once

#include <functional>
#include <optional>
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

// The shell's own origin: its URI scheme, and the host it reserves for its pages over
// http and https, none when it serves no pages over http.
struct ShellOrigin {
  std::string scheme;
  std::optional<std::string> http_host;
};

// True when the guard keeps the window on `url`: a "data", "blob" or "about" address,
// the shell's own scheme, or http(s) to the shell's own http host, "127.0.0.1" or
// "localhost" on any port.
bool navigation_allowed(std::string_view url, const ShellOrigin& origin);

// True to let the web view go to `url`; false to cancel, after handing the address to
// `open` (open_in_browser in the program).
bool allow_navigation(std::string_view url, const ShellOrigin& origin,
                      const std::function<void(const std::string&)>& open);

// Content rules in the web view's content-blocker format (a JSON array of triggers and
// actions) that stop a document load in the window's top frame for every http or https
// address that navigation_allowed refuses, before any request is sent; loads in
// sub-frames are left alone. The shell's policy decision cannot tell a sub-frame's
// navigation from the window's own, and these rules can.
std::string top_frame_guard_rules(const ShellOrigin& origin);

}  // namespace loomwise
