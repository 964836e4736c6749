// The managed states that hold the program's long-lived child processes: the engine
// and the notebook kernel. Each is a mutex around at most one child.
#pragma once

#include <mutex>
#include <optional>

#include "base/process.h"

namespace loomwise {

struct ChildState {
  std::mutex mutex;
  std::optional<Child> child;  // guarded by mutex
};

struct Engine : ChildState {};
struct Kernel : ChildState {};

}  // namespace loomwise
