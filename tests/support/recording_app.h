// A recording AppHandle for tests: windows are labels with their last address, every
// call is recorded, main-thread tasks wait until the test runs them.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "engine/engine_state.h"
#include "support/main_thread_tasks.h"

namespace loomwise::testing {

class RecordingApp : public AppHandle {
 public:
  explicit RecordingApp(std::optional<std::filesystem::path> data = std::nullopt) : data_(std::move(data)) {}

  void navigate(const std::string& window, const std::string& url) override {
    std::lock_guard lock(mutex_);
    if (windows_.count(window)) windows_[window] = url;
    calls_.push_back("navigate " + window + " " + url);
  }
  void eval_script(const std::string& window, const std::string& script) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("eval " + window + " " + script);
  }
  // Kept until the test runs them (run_main_thread_tasks).
  bool run_on_main_thread(std::function<void()> task) override {
    tasks_.post(std::move(task));
    return true;
  }
  void show_message(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("message " + title + ": " + text);
  }
  std::optional<std::filesystem::path> data_dir() const override { return data_; }
  bool has_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows_.count(label) > 0;
  }
  void show_and_focus(const std::string& label) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("focus " + label);
  }
  Status create_window(const WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("create " + spec.label + " " + spec.url);
    if (windows_.count(spec.label)) return make_error("a window labelled " + spec.label + " exists");
    windows_[spec.label] = spec.url;
    return ok_status();
  }

  // Runs the main-thread tasks posted so far, as a turn of the shell's event loop does.
  size_t run_main_thread_tasks() { return tasks_.run(); }
  void add_window(const std::string& label, const std::string& url = "") {
    std::lock_guard lock(mutex_);
    windows_[label] = url;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string window_url(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? "" : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> data_;
  std::map<std::string, std::string> windows_;
  std::vector<std::string> calls_;
  MainThreadTasks tasks_;
};

}  // namespace loomwise::testing
