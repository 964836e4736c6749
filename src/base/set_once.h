// A process-wide cell that is set at most once: the first set wins, later sets are
// discarded. Readers may ask whether it is set; reading is lock-free after the set.
//
// The value is never destroyed. The control server's connection threads are detached
// and read these cells (the data directory above all) for as long as they run, which
// can be past the start of static destruction when the process exits; a value torn
// down there would be freed under a reader's feet.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace loomwise {

template <typename T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // Stores the value when the cell is empty; true when this call stored it.
  bool set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_.load(std::memory_order_acquire)) return false;
    ::new (static_cast<void*>(storage_)) T(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  bool is_set() const { return ready_.load(std::memory_order_acquire); }
  // The stored value; `fallback` while unset.
  const T& get_or(const T& fallback) const { return is_set() ? *value() : fallback; }
  // The stored value, or none while unset.
  const T* get() const { return is_set() ? value() : nullptr; }

 private:
  const T* value() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace loomwise
