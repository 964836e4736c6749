// What a state that holds one of the program's long-lived child processes is made of:
// a mutex around at most one child. The engine's (engine/engine_state.h) and the
// notebook kernel's (app/notebook.h) are kept with the window handle (AppHandle::held).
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

// Takes the child out of the state and ends it with what it started
// (end_child_and_descendants); nothing happens when the state holds none.
void stop_child(ChildState& state);

}  // namespace loomwise
