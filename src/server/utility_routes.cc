/*
 * Answers two small routes. "/api/open" takes a page name from the raw target with site_page_of
 * and opens it under SITE_BASE in the browser. The client log route turns a JSON error report into
 * one standard-error line with client_error_line. Both answer {"ok":true}; only a bad page gets an
 * error.
 */
#include "server/utility_routes.h"

#include <unistd.h>


#include "base/browser.h"
#include "base/json.h"
#include "base/process.h"
#include "base/settings.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

namespace {

// The whole allowed alphabet. Because '&', '=', '?', '#', '%' and '@' are absent, a second query
// parameter, a fragment or an encoded byte rejects the page.
bool is_page_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '/' || c == '-';
}

}  // namespace

std::optional<std::string> site_page_of(std::string_view target) {
  // The first "page=" anywhere in the target counts, and everything after it is the page:
  // "/api/open?x=1&page=a_b-c" gives "a_b-c".
  size_t at = target.find("page=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view page = target.substr(at + 5);
  if (page.empty()) return std::nullopt;
  for (char c : page)
    if (!is_page_char(c)) return std::nullopt;
  return std::string(page);
}

std::optional<std::string> client_error_line(std::string_view body) {
  std::optional<Json> report = parse_json(body);
  if (!report) return std::nullopt;
  std::string line = "[loomwise] client error [" + json_string_field(*report, "where") + "]: " +
                     json_string_field(*report, "message") + " (" +
                     json_string_field(*report, "page") + ")";
  std::string detail = json_string_field(*report, "detail");
  if (!detail.empty()) line += " " + detail;
  line += "\n";
  return line;
}

void handle_open(const HttpRequest& request, HttpResponse& response, const std::filesystem::path&) {
  std::optional<std::string> page = site_page_of(request.target);
  if (!page) {
    json_error(response, 400, "bad page");
    return;
  }
  open_in_browser(std::string(SITE_BASE) + "/" + *page);
  json_response(response, 200, R"({"ok":true})");
}

void handle_clientlog(const HttpRequest& request, HttpResponse& response,
                      const std::filesystem::path&) {
  // One write, so that lines of requests answered at the same time never interleave.
  if (std::optional<std::string> line = client_error_line(request.body))
    (void)write_all(STDERR_FILENO, *line);
  json_response(response, 200, R"({"ok":true})");
}

}  // namespace loomwise
