// A process-wide cell that is set at most once: the first set wins, later sets are
// discarded. Readers may ask whether it is set; reading is lock-free after the set.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

namespace loomwise {

template <typename T>
class SetOnce {
 public:
  // Stores the value when the cell is empty; true when this call stored it.
  bool set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_.load(std::memory_order_acquire)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  bool is_set() const { return ready_.load(std::memory_order_acquire); }
  // The stored value; `fallback` while unset.
  const T& get_or(const T& fallback) const { return is_set() ? *value_ : fallback; }
  // The stored value, or none while unset.
  const T* get() const { return is_set() ? &*value_ : nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace loomwise
