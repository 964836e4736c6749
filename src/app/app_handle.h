// The core's only way to reach the desktop shell. The GTK implementation lives in
// src/shell/; tests use a recording fake. Every method may be called from any thread;
// the implementation hops to the main thread where the toolkit needs it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace loomwise {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Points the web view of the window with this label ("main", "notebook") at a URL.
  // Nothing happens when there is no such window.
  virtual void navigate(const std::string& window, const std::string& url) = 0;
  // Runs a script in the window's web view; its result is not awaited.
  virtual void eval_script(const std::string& window, const std::string& script) = 0;
  // Runs a task on the shell's main thread, after the caller returns.
  virtual void run_on_main_thread(std::function<void()> task) = 0;
  // Shows a native message dialog without waiting for it to close.
  virtual void show_message(const std::string& title, const std::string& text) = 0;
  // The per-user data directory of the program.
  virtual std::filesystem::path data_dir() const = 0;
};

}  // namespace loomwise
