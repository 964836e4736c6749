// Small routes of the control server that belong to no feature: opening a page of the
// product's web site, and the UI's error lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace loomwise {

// The page that "/api/open" opens: the rest of the raw target after its first "page=".
// None when there is none, it is empty, or it holds anything but ASCII letters, digits,
// ".", "_", "/" and "-" (so it stays a path on the site's own host).
std::optional<std::string> site_page_of(std::string_view target);

// The standard-error line for a UI error report, line break included: none when the
// body is not a JSON document.
std::optional<std::string> client_error_line(std::string_view body);

}  // namespace loomwise
