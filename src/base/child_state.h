// The managed states that hold the program's long-lived child processes: the engine
// (engine/engine_state.h) and the notebook kernel. Each is a mutex around at most one
// child.
#pragma once

#include <optional>
#include <string>

#include "base/process.h"
#include "base/thread_annotations.h"

namespace loomwise {

struct ChildState {
  Mutex mutex;
  std::optional<Child> child GUARDED_BY(mutex);
  // The mark in the child's environment (base/process_tree.h), by which what it started
  // is found when it is stopped.
  std::string tree_mark GUARDED_BY(mutex);
};

struct Kernel : ChildState {};

}  // namespace loomwise
