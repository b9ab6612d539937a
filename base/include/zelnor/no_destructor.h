// A process-wide object that is never destroyed, for state that is still used from other
// objects' static destructors at exit (the debug log, the platform services the core's unload
// goes through).
#pragma once

#include <new>

namespace zelnor {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(static_cast<Args&&>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  T& Get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace zelnor
