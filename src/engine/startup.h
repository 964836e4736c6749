// The engine start-up thread: configure and start the engine, wait for it and for the
// control server, and move window "main" from the loader page to the UI, or tell on the
// loader page's status line why not.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "engine/engine_interface.h"
#include "engine/models.h"
#include "server/control_server.h"

namespace loomwise {

// Writes the text into the loader page's status line of window "main".
void set_loader_status(AppHandle& app, std::string_view text);

// The two readiness waits of the start-up: up to 100 attempts for the engine to answer,
// whose outcome is not used, then up to 60 for the control server's port. Tests wait on
// other ports with fewer attempts. `control_listen` tells whether this program's
// control server could bind its port (none, or a report of a server never started:
// the port alone decides).
struct StartupWaits {
  int engine_port = ENGINE_PORT;
  int engine_attempts = 100;
  int control_port = CONTROL_PORT;
  int control_attempts = 60;
  const ListenReport* control_listen = &CONTROL_LISTEN;
};

// The loader page's status when the control server could not bind its port.
std::string control_port_failure_status(int port, const ListenReport::Failure& failure);

// Body of the engine start-up thread: configure, start, wait for the engine to answer
// and then for the control server, and move window "main" to the UI ("http://127.0.0.1:" + the
// control port + "/"); when the control server does not answer, the loader page's
// status line tells so. When the control server could not bind its port, the status
// line says so at once after the engine's start, and the window is never pointed at
// the port, nor is anything sent there: what holds it is not this program's server.
void engine_startup(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir,
                    std::filesystem::path config_dir, std::filesystem::path engine_data_dir);
// The same with the given waits.
void engine_startup_waiting(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir,
                            std::filesystem::path config_dir, std::filesystem::path engine_data_dir,
                            StartupWaits waits);

}  // namespace loomwise
