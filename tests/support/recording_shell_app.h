// A recording ShellApp for start-up tests: windows are labels with the WindowSpec they were
// made with, resource and home directories are whatever the test gives, and every call
// is appended to one ordered log (shared with fake services through note()). Main-
// thread tasks wait until the test runs them. Safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell_api.h"
#include "engine/engine_state.h"
#include "support/main_thread_tasks.h"

namespace loomwise::testing {

class RecordingShellApp : public ShellApp {
 public:
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> resources;
  std::optional<std::filesystem::path> home;
  Status window_result = ok_status();  // what create_window of "main" answers
  Status menu_result = ok_status();

  // --- AppHandle ---
  void navigate(const std::string& window, const std::string& url) override { note("navigate " + window + " " + url); }
  void eval_script(const std::string& window, const std::string& script) override {
    note("eval " + window + " " + script);
  }
  // Kept until the test runs them (run_main_thread_tasks).
  bool run_on_main_thread(std::function<void()> task) override {
    tasks_.post(std::move(task));
    return true;
  }
  void show_message(const std::string& title, const std::string& text) override {
    note("message " + title + ": " + text);
  }
  std::optional<std::filesystem::path> data_dir() const override {
    note("data_dir");
    return data;
  }
  bool has_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows_.count(label) > 0;
  }
  void show_and_focus(const std::string& label) override { note("focus " + label); }
  Status create_window(const WindowSpec& spec) override {
    note("create " + spec.label + " " + spec.url);
    std::lock_guard lock(mutex_);
    if (spec.label == "main" && !window_result.ok()) return window_result;
    if (windows_.count(spec.label)) return make_error("a window labelled " + spec.label + " exists");
    windows_[spec.label] = spec;
    return ok_status();
  }

  // --- ShellApp ---
  std::optional<std::filesystem::path> resource_dir() const override { return resources; }
  std::optional<std::filesystem::path> home_dir() const override { return home; }
  std::string app_url(const std::string& page) const override { return "loomwise://localhost/" + page; }
  ShellOrigin origin() const override { return {"loomwise", std::nullopt}; }
  Status set_application_menu(const std::vector<SubmenuSpec>& appended) override {
    note("set_application_menu");
    std::lock_guard lock(mutex_);
    menu_ = appended;
    return menu_result;
  }
  void on_menu_event(std::function<void(const std::string& id)> listener) override {
    note("on_menu_event");
    std::lock_guard lock(mutex_);
    menu_listener_ = std::move(listener);
  }

  // --- for tests ---
  void note(const std::string& line) const {
    std::lock_guard lock(mutex_);
    log_.push_back(line);
    changed_.notify_all();
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Waits (at most `limit`) until a log line starts with `prefix`; true when one does.
  bool wait_for(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& line : log_)
        if (line.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  size_t count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& line : log_) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  std::optional<WindowSpec> window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  void add_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_[label] = WindowSpec{.label = label};
  }
  std::vector<SubmenuSpec> menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
  }
  // Runs the main-thread tasks posted so far, as a turn of the shell's event loop does.
  size_t run_main_thread_tasks() { return tasks_.run(); }
  // Calls the registered menu listener as the shell does when an item is chosen.
  bool choose_menu_item(const std::string& id) {
    std::function<void(const std::string&)> listener;
    {
      std::lock_guard lock(mutex_);
      listener = menu_listener_;
    }
    if (!listener) return false;
    listener(id);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> log_;
  std::map<std::string, WindowSpec> windows_;
  std::vector<SubmenuSpec> menu_;
  std::function<void(const std::string&)> menu_listener_;
  MainThreadTasks tasks_;
};

}  // namespace loomwise::testing
