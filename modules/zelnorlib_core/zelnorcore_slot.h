// A shared pointer that several threads read and replace. (std::atomic<std::shared_ptr> of
// libstdc++ 12 hides its lock from ThreadSanitizer.) The mutex is a leaf: nothing else is
// taken under it, and a replaced object is released after it.
#pragma once

#include <memory>
#include <mutex>

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  // Returns the previous value.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.swap(value);
    return value;
  }
  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }
  void reset() { exchange(nullptr); }
  explicit operator bool() const { return load() != nullptr; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};
