// Lock annotations that clang's -Wthread-safety checks: which mutex guards a value,
// and which functions take, give back or need a mutex. Other compilers read them as
// nothing. libstdc++'s std::mutex and std::lock_guard carry no annotations, so shared
// state that the check is to cover uses Mutex, MutexLock and CondVar below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LOOMWISE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LOOMWISE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) LOOMWISE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY LOOMWISE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) LOOMWISE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LOOMWISE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) LOOMWISE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) LOOMWISE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) LOOMWISE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LOOMWISE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS LOOMWISE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace loomwise {

// A std::mutex that the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for the life of the scope, as std::lock_guard does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable for a Mutex that the waiter holds. A wait gives the mutex back
// while it sleeps and holds it again when it returns, so the caller tests its condition
// in a loop around the wait, under the same lock.
class CondVar {
 public:
  // Sleeps until a notify (or a spurious wake-up) or `deadline`; false once the
  // deadline has passed.
  template <typename Clock, typename Duration>
  bool wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    const std::cv_status status = changed_.wait_until(held, deadline);
    held.release();  // the caller's lock still owns the mutex
    return status == std::cv_status::no_timeout;
  }
  void notify_all() { changed_.notify_all(); }

 private:
  std::condition_variable changed_;
};

}  // namespace loomwise
