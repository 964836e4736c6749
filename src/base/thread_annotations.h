// Lock annotations that clang's -Wthread-safety checks: which mutex guards a value,
// and which functions take, give back or need a mutex. Other compilers read them as
// nothing. libstdc++'s std::mutex and std::lock_guard carry no annotations, so shared
// state that the check is to cover uses Mutex and MutexLock below.
#pragma once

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

}  // namespace loomwise
