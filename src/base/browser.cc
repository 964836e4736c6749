#include "base/browser.h"

#include <string>

#include "base/process.h"
#include "base/text.h"

namespace loomwise {

namespace {

std::string lower_scheme(std::string_view target) {
  std::string scheme(target.substr(0, target.find(':')));
  for (char& c : scheme) c = ascii_lower(c);
  return scheme;
}

}  // namespace

bool is_openable_link(std::string_view target) {
  if (target.find(':') == std::string_view::npos) return false;
  std::string scheme = lower_scheme(target);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

void open_in_browser(std::string_view target) {
  if (!is_openable_link(target)) return;
  // xdg-open looks the handler up by the scheme exactly as written, so "HTTPS:" would
  // find none; schemes are case-insensitive, and the rest of the link is passed as is.
  std::string scheme = lower_scheme(target);
  std::string link = scheme + std::string(target.substr(scheme.size()));
  Command command{.program = "xdg-open", .args = {std::move(link)}};
  command.in = command.out = command.err = Stdio::Null;
  // The browser that it starts, when none was running, is the user's: it must not be
  // taken for something this run left behind.
  command.of_this_run = false;
  Result<Child> child = spawn(command);
  if (child.ok()) child->detach();
}

}  // namespace loomwise
