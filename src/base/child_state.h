// The managed states that hold the program's long-lived child processes: the engine
// (engine/engine_state.h) and the notebook kernel. Each is a mutex around at most one
// child.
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

struct Kernel : ChildState {};

}  // namespace loomwise
