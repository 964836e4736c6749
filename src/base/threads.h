// Detached threads for the program's long-lived and one-off jobs.
#pragma once

#include <functional>

namespace loomwise {

// Starts `body` on a detached thread of its own. A thread that cannot be created is a
// fatal error: "[loomwise] failed to spawn thread" and the system's text on standard error, and
// the process ends with status 101.
void spawn_detached(std::function<void()> body);

}  // namespace loomwise
