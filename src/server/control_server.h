// The control server: the program's own HTTP server on port 4272, and the three
// process-wide values it sets for the rest of the program.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_handle.h"
#include "base/set_once.h"
#include "server/http.h"

namespace loomwise {

inline constexpr int CONTROL_PORT = 4272;

// Set once by start_control_server, before the listening thread starts.
inline SetOnce<std::filesystem::path> DATA_DIR;
inline SetOnce<std::filesystem::path> SHELL_DIR;
inline SetOnce<std::shared_ptr<AppHandle>> APP_HANDLE;

// DATA_DIR, or the empty path while unset.
const std::filesystem::path& data_dir();
// DATA_DIR joined with "projects".
std::filesystem::path projects_dir();

// Creates the published directory, sets the three values (first set wins) and starts
// the detached listening thread on 0.0.0.0:`port`. Returns at once; a bind failure is
// reported by the listening thread on standard error.
void start_control_server(std::filesystem::path data_dir, std::filesystem::path shell_dir,
                          std::shared_ptr<AppHandle> app, int port = CONTROL_PORT);

// True for an IPv4 peer 127.x.x.x or exactly ::1; false when the peer is unknown.
bool is_loopback_peer(const HttpRequest& request);

// Answers one request: the peer, host and origin rules, preflights and the route table.
void route_request(const HttpRequest& request, HttpResponse& response,
                   const std::filesystem::path& published);

}  // namespace loomwise
