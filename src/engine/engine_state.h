// The engine's managed state: its child and what the lifecycle (lifecycle.h) knows of
// it. The window handle keeps it (AppHandle::held); engine_of reaches it.
#pragma once

#include <optional>
#include <string>

#include "base/app_handle.h"
#include "base/child_state.h"

namespace loomwise {

struct Engine : ChildState {
  // Why the last start could not start a child; a stop clears it. A chat that needs the
  // engine then tries again (lifecycle.h).
  std::optional<std::string> start_failure GUARDED_BY(mutex);
  // Counts the children started, so that a wait knows whether the child that answered
  // is still the stored one.
  unsigned starts GUARDED_BY(mutex) = 0;
  // The stored child has answered on its port since it was started.
  bool answered GUARDED_BY(mutex) = false;
  // Restarts asked for (sign-in, sign-out) whose thread has not yet started the new
  // child. A chat meanwhile waits for the new engine.
  int pending_restarts GUARDED_BY(mutex) = 0;
  // Stopped because a window closed: the next chat that needs the engine starts it
  // again, as after a crash. A start or another stop clears it.
  bool stopped_until_needed GUARDED_BY(mutex) = false;
  // The program is ending: no engine is started any more.
  bool ending GUARDED_BY(mutex) = false;
};

// The engine's state, kept with the handle.
inline Engine& engine_of(AppHandle& app) { return app.held<Engine>(); }

}  // namespace loomwise
