// The route handlers that the route table dispatches to. Each is defined by the module
// of its feature, whose file includes this header: a handler that is missing, or whose
// signature differs from the one declared here, is an error when the program links.
#pragma once

#include <filesystem>

#include "server/http.h"

namespace loomwise {

// Every handler answers the request exactly once. `published` is the published
// directory's path (rows "/api/publish" and "/p/"); the others read DATA_DIR.
using RouteHandler = void (*)(const HttpRequest& request, HttpResponse& response,
                              const std::filesystem::path& published);

#define LOOMWISE_ROUTE(name)                                   \
  void name(const HttpRequest& request, HttpResponse& response, \
            const std::filesystem::path& published)

LOOMWISE_ROUTE(handle_session_token);   // GET  /api/session-token
LOOMWISE_ROUTE(handle_auth);            // any  /api/auth/
LOOMWISE_ROUTE(handle_session_stats);   // GET  /api/session-stats
LOOMWISE_ROUTE(handle_open);            // GET  /api/open
LOOMWISE_ROUTE(handle_chat);            // POST /api/chat
LOOMWISE_ROUTE(handle_make);            // POST /api/make
LOOMWISE_ROUTE(handle_library);         // GET, POST /api/library
LOOMWISE_ROUTE(handle_packs);           // GET, POST /api/packs
LOOMWISE_ROUTE(handle_projects);        // GET  /api/projects
LOOMWISE_ROUTE(handle_export);          // POST /api/export
LOOMWISE_ROUTE(handle_history);         // GET  /api/history
LOOMWISE_ROUTE(handle_restore);         // POST /api/restore
LOOMWISE_ROUTE(handle_preview);         // POST /api/preview
LOOMWISE_ROUTE(handle_preview_files);   // GET  /preview/
LOOMWISE_ROUTE(handle_publish);         // POST /api/publish
LOOMWISE_ROUTE(handle_snapshot);        // POST /api/snapshot
LOOMWISE_ROUTE(handle_clientlog);       // POST /api/clientlog
LOOMWISE_ROUTE(handle_gitlab_status);   // GET  /api/gitlab
LOOMWISE_ROUTE(handle_oauth_start);     // GET  /oauth/start
LOOMWISE_ROUTE(handle_oauth_callback);  // GET  /oauth/callback
LOOMWISE_ROUTE(handle_published_files); // GET  /p/
LOOMWISE_ROUTE(handle_shell_files);     // GET  (any other)

#undef LOOMWISE_ROUTE

}  // namespace loomwise
