// The main-thread tasks of a recording application handle: run_on_main_thread keeps
// each one, as the shell keeps them for its event loop, and the test runs them when it
// plays a turn of that loop. So a task never runs before its caller returns.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace loomwise::testing {

class MainThreadTasks {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Runs the tasks posted so far, and those they post, in order on the calling thread;
  // how many ran.
  size_t run() {
    size_t ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace loomwise::testing
