/*
 * Stops a held child by taking it and its tree mark out of the state under the mutex, then ending
 * it after the lock is released.
 */
#include "base/child_state.h"

#include <utility>

#include "base/process_tree.h"

namespace loomwise {

void stop_child(ChildState& state) {
  std::optional<Child> child;
  std::string mark;
  {
    MutexLock lock(state.mutex);
    child = std::exchange(state.child, std::nullopt);
    mark = std::exchange(state.tree_mark, {});
  }
  if (child) end_child_and_descendants(*child, mark);
}

}  // namespace loomwise
