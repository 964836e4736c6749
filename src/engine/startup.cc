#include "engine/startup.h"

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/json.h"
#include "engine/engine_config.h"
#include "engine/engine_interface.h"
#include "engine/lifecycle.h"
#include "engine/readiness.h"

namespace loomwise {

namespace fs = std::filesystem;

void set_loader_status(AppHandle& app, std::string_view text) {
  if (!app.has_window("main")) return;
  app.eval_script("main", "var s=document.getElementById('status');if(s)s.textContent=" + json_quote(text) + ";");
}

void engine_startup(std::shared_ptr<AppHandle> app, fs::path data_dir, fs::path config_dir,
                    fs::path engine_data_dir) {
  engine_startup_waiting(std::move(app), std::move(data_dir), std::move(config_dir),
                         std::move(engine_data_dir), StartupWaits{});
}

std::string control_port_failure_status(int port, const ListenReport::Failure& failure) {
  const std::string number = std::to_string(port);
  if (failure.code == EADDRINUSE)
    return "Loomwise cannot start: port " + number + " is in use. Another copy of Loomwise may be running, "
           "or another program holds the port.";
  return "Loomwise cannot start: it could not listen on port " + number + " (" + failure.text + ").";
}

void engine_startup_waiting(std::shared_ptr<AppHandle> app, fs::path data_dir, fs::path config_dir,
                            fs::path engine_data_dir, StartupWaits waits) {
  configure_engine(data_dir, config_dir, engine_data_dir);
  start_engine(*app, config_dir, engine_data_dir, data_dir);
  // The listening thread binds within moments of its start; the wait only covers a
  // start-up thread that gets here first.
  if (waits.control_listen &&
      waits.control_listen->wait(waits.control_attempts * std::chrono::milliseconds(300)) ==
          ListenReport::State::Failed) {
    set_loader_status(*app, control_port_failure_status(waits.control_port, *waits.control_listen->failure()));
    return;
  }
  bool started;
  {
    MutexLock lock(engine_of(*app).mutex);
    started = engine_of(*app).child.has_value();
  }
  // The UI loads whether or not the engine answered, once it has answered or the whole
  // wait is used up; a chat waits for it again. A start that failed has told why already.
  const auto deadline = engine_deadline(waits.engine_attempts);
  std::optional<std::string> failure =
      await_engine(*app, "http://" + std::string(ENGINE_HOST) + ":" + std::to_string(waits.engine_port), deadline);
  if (failure) {
    if (started) std::fprintf(stderr, "[loomwise] %s\n", failure->c_str());
    std::this_thread::sleep_until(deadline);
  }
  if (wait_for_port("127.0.0.1", waits.control_port, waits.control_attempts)) {
    if (app->has_window("main"))
      app->navigate("main", "http://127.0.0.1:" + std::to_string(waits.control_port) + "/");
  } else {
    set_loader_status(*app, "Could not start the Loomwise engine. Is opencode installed?");
  }
}

}  // namespace loomwise
