// A process-wide object that is never destroyed. Request and job threads run detached
// and may still be at work while the program exits and the static destructors run; an
// object they use must outlive them, so it is built once and never taken down.
// Objects that hold their own mutex are held the same way as a reference to one made
// with `new` (`Registry& REGISTRY = *new Registry;`), so that the lock analysis sees
// their members.
#pragma once

#include <new>
#include <utility>

namespace loomwise {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // the object itself is left as it is

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace loomwise
