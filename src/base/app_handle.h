// The core's only way to reach the desktop shell. The GTK implementation lives in
// src/shell/; tests use a recording fake (tests/support/recording_app.h). Every method
// may be called from any thread unless it says otherwise; the implementation hops to
// the main thread where the toolkit needs it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace loomwise {

// A window to create: label, start address, title, inner size and optional minimum.
// The navigation guard of the program is installed on every window.
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Points the web view of the window with this label ("main", "notebook") at a URL.
  // Nothing happens when there is no such window.
  virtual void navigate(const std::string& window, const std::string& url) = 0;
  // Runs a script in the window's web view; its result is not awaited. Nothing
  // happens when there is no such window.
  virtual void eval_script(const std::string& window, const std::string& script) = 0;
  // Runs a task on the shell's main thread, after the caller returns. False when the
  // task could not be posted (the event loop has ended).
  virtual bool run_on_main_thread(std::function<void()> task) = 0;
  // Shows a native information dialog with one OK button, without waiting for it.
  virtual void show_message(const std::string& title, const std::string& text) = 0;
  // The per-user data directory of the program; none when it cannot be resolved.
  virtual std::optional<std::filesystem::path> data_dir() const = 0;

  // Whether a window with this label exists.
  virtual bool has_window(const std::string& label) = 0;
  // Asks the window to show itself and take the focus; ignored when it does not exist.
  virtual void show_and_focus(const std::string& label) = 0;
  // Creates a window. Main thread only. An error when the label is taken.
  virtual Status create_window(const WindowSpec& spec) = 0;

  // A state that a layer above keeps with the handle (the engine's child in
  // engine/engine_state.h, the notebook kernel's in app/notebook.h), one of each type,
  // made empty on first use. The handle owns it without knowing what it is: the same
  // object for the handle's whole life, so a reference stays valid as long as the caller
  // holds the handle (the engine's threads hold it by shared_ptr). Callable from any
  // thread; what a state holds is read and changed only under its own mutex.
  template <class State>
  State& held() {
    MutexLock lock(held_mutex_);
    std::shared_ptr<void>& slot = held_[std::type_index(typeid(State))];
    if (!slot) slot = std::make_shared<State>();
    return *static_cast<State*>(slot.get());
  }

 private:
  Mutex held_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> held_ GUARDED_BY(held_mutex_);
};

}  // namespace loomwise
