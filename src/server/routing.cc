// The route table: peer, host and origin rules, preflights and dispatch by method and
// by a prefix of the raw target.

#include <string>
#include <string_view>

#include "base/text.h"
#include "server/control_server.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

namespace {

struct Route {
  std::string_view prefix;  // empty: any target
  std::string_view method;  // empty: any method
  RouteHandler handler;
};

bool is_published_get(const HttpRequest& request) {
  return request.method == "GET" && std::string_view(request.target).starts_with("/p/");
}

// A preview answered on the UI's origin runs in an opaque origin (its answers carry a
// sandbox policy), so its fetches of its own files (module scripts, data) come with
// "Origin: null".
bool is_preview_get(const HttpRequest& request) {
  return request.method == "GET" && std::string_view(request.target).starts_with("/preview/");
}

bool is_allowed_origin(const HttpRequest& request, const std::optional<std::string>& origin) {
  return !origin || *origin == CONTROL_ORIGIN || (*origin == "null" && is_preview_get(request));
}

// The program's own routes: everything under "/api/" and "/oauth/" but the OAuth
// callback, which GitLab's page sends the browser to and which needs the flow's secret
// state.
bool is_program_route(std::string_view target) {
  return (target.starts_with("/api/") || target.starts_with("/oauth/")) &&
         !target.starts_with("/oauth/callback");
}

// A browser names where a request comes from in "Sec-Fetch-Site", also for the loads
// that carry no "Origin" (an image, a script, a frame, a link or a GET form). Only the
// UI itself ("same-origin") and the user ("none": an address typed or opened from
// outside) may reach the program's routes: a preview or published page (opaque origin,
// "cross-site"), a dev server's page on another port ("same-site") and any other site
// may not. Clients that are not browsers send no such header.
bool is_from_another_site(const HttpRequest& request) {
  std::optional<std::string> site = request.header("Sec-Fetch-Site");
  return site && *site != "same-origin" && *site != "none";
}

// Whether a browser says that the request navigates a document (a top page or a frame):
// a link, a typed address, a form, a frame's "src" or a script setting "location".
bool is_navigation(const HttpRequest& request) {
  std::optional<std::string> mode = request.header("Sec-Fetch-Mode");
  return mode && *mode == "navigate";
}

// On the page host only the pages of projects are served: a GET under "/preview/" or
// "/p/". Every other target, the program's routes and the UI shell bundle included, is
// refused there, so a page of a project never reaches them on its own origin either.
bool answer_refused_on_page_host(const HttpRequest& request, HttpResponse& response) {
  if (is_preview_get(request) || is_published_get(request)) return false;
  json_response_no_cors(response, 403, R"({"error":"forbidden"})");
  return true;
}

}  // namespace

bool is_own_host(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"})
    if (equals_ignore_ascii_case(host, name))
      return true;
  return false;
}

bool is_page_host(std::string_view host, int port) {
  return equals_ignore_ascii_case(host, std::string(PAGE_HOST_NAME) + ":" + std::to_string(port));
}

std::string page_origin(int port) {
  return "http://" + std::string(PAGE_HOST_NAME) + ":" + std::to_string(port);
}

bool is_loopback_peer(const HttpRequest& request) {
  if (!request.remote_addr) return false;
  std::string_view addr = *request.remote_addr;
  if (addr == "::1") return true;
  // An IPv4 address whose first octet is 127; an IPv4 address in IPv6 form is not.
  if (!addr.starts_with("127.")) return false;
  int dots = 0;
  for (char c : addr) {
    if (c == '.') ++dots;
    else if (!is_ascii_digit(c)) return false;
  }
  return dots == 3;
}

bool is_refused_peer(const HttpRequest& request) {
  return !is_loopback_peer(request) && !is_published_get(request);
}

bool answer_refused_request(const HttpRequest& request, HttpResponse& response) {
  if (is_refused_peer(request)) {
    json_response_no_cors(response, 403, R"({"error":"loopback only"})");
    return true;
  }
  std::optional<std::string> origin = request.header("Origin");
  std::optional<std::string> host = request.header("Host");
  const int port = request.local_port.value_or(CONTROL_PORT);
  if (host && is_page_host(*host, port)) return answer_refused_on_page_host(request, response);
  // A browser that opens a page of a project on the program's own origin (the UI's
  // preview frame, an address typed or handed out) is sent to the page host with the
  // same target, where the page runs as on any static host. What is still answered here
  // goes to clients that name no navigation, and stays sandboxed (static_files.cc).
  const bool page = is_preview_get(request) || is_published_get(request);
  if (page && host && is_own_host(*host, port) && is_navigation(request)) {
    redirect_response(response, page_origin(port) + request.target);
    return true;
  }
  if (is_published_get(request)) return false;
  if (!is_allowed_origin(request, origin) || (host && !is_own_host(*host, port)) ||
      (is_program_route(request.target) && is_from_another_site(request))) {
    json_response_no_cors(response, 403, R"({"error":"forbidden"})");
    return true;
  }
  return false;
}

void route_request(const HttpRequest& request, HttpResponse& response,
                   const std::filesystem::path& published) {
  if (answer_refused_request(request, response)) return;
  if (request.method == "OPTIONS") {
    empty_cors_response(response);
    return;
  }

  const Route table[] = {
      {"/api/session-token", "GET", handle_session_token},
      {"/api/auth/", "", handle_auth},
      {"/api/session-stats", "GET", handle_session_stats},
      {"/api/open", "GET", handle_open},
      {"/api/chat", "POST", handle_chat},
      {"/api/make", "POST", handle_make},
      {"/api/library", "GET", handle_library},
      {"/api/library", "POST", handle_library},
      {"/api/packs", "GET", handle_packs},
      {"/api/packs", "POST", handle_packs},
      {"/api/projects", "GET", handle_projects},
      {"/api/export", "POST", handle_export},
      {"/api/history", "GET", handle_history},
      {"/api/restore", "POST", handle_restore},
      {"/api/preview", "POST", handle_preview},
      {"/preview/", "GET", handle_preview_files},
      {"/api/publish", "POST", handle_publish},
      {"/api/snapshot", "POST", handle_snapshot},
      {"/api/clientlog", "POST", handle_clientlog},
      {"/api/gitlab", "GET", handle_gitlab_status},
      {"/oauth/start", "GET", handle_oauth_start},
      {"/oauth/callback", "GET", handle_oauth_callback},
      {"/p/", "GET", handle_published_files},
      {"", "GET", handle_shell_files},
  };
  std::string_view target = request.target;
  for (const Route& route : table) {
    if (!route.method.empty() && route.method != request.method) continue;
    if (!target.starts_with(route.prefix)) continue;
    route.handler(request, response, published);
    return;
  }
  json_response(response, 404, R"({"error":"not found"})");
}

}  // namespace loomwise
