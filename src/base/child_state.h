// The managed states that hold the program's long-lived child processes: the engine
// and the notebook kernel. Each is a mutex around at most one child.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/process.h"

namespace loomwise {

struct ChildState {
  std::mutex mutex;
  std::optional<Child> child;  // guarded by mutex
  // The mark in the child's environment (base/process_tree.h), by which what it started
  // is found when it is stopped; guarded by mutex.
  std::string tree_mark;
};

struct Engine : ChildState {
  // Why the last start could not start a child (guarded by mutex); a stop clears it. A
  // chat that needs the engine then tries again (engine/lifecycle.h).
  std::optional<std::string> start_failure;
  // Counts the children started, so that a wait knows whether the child that answered
  // is still the stored one; guarded by mutex.
  unsigned starts = 0;
  // The stored child has answered on its port since it was started; guarded by mutex.
  bool answered = false;
  // Restarts asked for (sign-in, sign-out) whose thread has not yet started the new
  // child; guarded by mutex. A chat meanwhile waits for the new engine.
  int pending_restarts = 0;
};
struct Kernel : ChildState {};

}  // namespace loomwise
