// Named objects within one process: a table of names to objects that live while their
// creator's handle does.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "shm/shm.h"

namespace zelnor::platform {
namespace {

// Provides the same named mappings and events inside one process, using ordinary memory and
// standard library locks. SimSharedObjects checks the name, then Create or Open looks it up in a
// global table under the table's mutex and returns a shared_ptr to the object. Handles and views
// own the object through such pointers, while the table holds weak ones and keeps nothing alive.
// The creator's handle carries its key and calls Forget when it closes, which frees the name even
// if openers still use the object.
void SetError(uint32_t* lastError, uint32_t code) {
  if (lastError) *lastError = code;
}

struct SimBytes {
  // The vector's elements start at zero, like a new shared memory object.
  explicit SimBytes(size_t n) : bytes(n) {}
  std::vector<uint8_t> bytes;
};

struct SimEventState {
  std::mutex mutex;  // leaf
  std::condition_variable cv;
  bool signaled = false;
};

// The process's names: "m:" or "e:" + name -> the creator's object.
struct Table {
  std::mutex mutex;  // leaf
  // weak_ptr<void> lets one table hold both kinds of object; the key's prefix tells which type an
  // entry has.
  std::map<std::string, std::weak_ptr<void>> objects;
};

Table& SimTable() {
  static Table* table = new Table;  // outlives handles destroyed at exit
  return *table;
}

// Called from a creator's destructor while it still owns the object, so its own entry can be
// locked and matches. An entry that has come to name a different live object is left alone.
void Forget(const std::string& key, const void* object) {
  Table& t = SimTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(key);
  if (it != t.objects.end()) {
    auto live = it->second.lock();
    if (!live || live.get() == object) t.objects.erase(it);
  }
}

class SimView final : public ShmView {
 public:
  SimView(std::shared_ptr<SimBytes> bytes, size_t size) : bytes_(std::move(bytes)), size_(size) {}
  // The vector is not resized after construction, so this pointer stays valid for the life of the
  // view.
  uint8_t* Data() const override { return bytes_->bytes.data(); }
  size_t Size() const override { return size_; }

 private:
  // Shared ownership keeps the bytes alive after the mapping that made the view is closed.
  std::shared_ptr<SimBytes> bytes_;
  size_t size_;
};

class SimMapping final : public ShmMapping {
 public:
  SimMapping(std::shared_ptr<SimBytes> bytes, std::string creatorKey)
      : bytes_(std::move(bytes)), creatorKey_(std::move(creatorKey)) {}
  ~SimMapping() override {
    if (!creatorKey_.empty()) Forget(creatorKey_, bytes_.get());
  }
  size_t Size() const override { return bytes_->bytes.size(); }
  std::unique_ptr<ShmView> Map(size_t bytes, uint32_t* lastError) override {
    // 0 asks for the whole object, as in the POSIX backend; a larger size than the object's is
    // refused with the same code.
    if (bytes == 0) bytes = Size();
    if (bytes > Size()) {
      SetError(lastError, kShmErrorAccessDenied);
      return nullptr;
    }
    return std::make_unique<SimView>(bytes_, bytes);
  }

 private:
  std::shared_ptr<SimBytes> bytes_;
  std::string creatorKey_;
};

class SimEvent final : public ShmEvent {
 public:
  SimEvent(std::shared_ptr<SimEventState> state, std::string creatorKey)
      : state_(std::move(state)), creatorKey_(std::move(creatorKey)) {}
  ~SimEvent() override {
    if (!creatorKey_.empty()) Forget(creatorKey_, state_.get());
  }
  bool Set(uint32_t*) override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->signaled = true;
    }
    // One waiter is enough to wake, since the first to return clears the flag. With nobody
    // waiting, the flag stays set for the next Wait.
    state_->cv.notify_one();
    return true;
  }
  bool Reset(uint32_t*) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->signaled = false;
    return true;
  }
  ShmWait Wait(uint32_t timeoutMs, uint32_t*) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Rechecked on each wakeup, so a spurious one, or a set that another waiter has already taken,
    // does not end the wait. It is also tested before waiting, so a timeout of 0 works as a poll.
    auto ready = [this] { return state_->signaled; };
    if (timeoutMs == kShmInfinite) {
      state_->cv.wait(lock, ready);
    } else if (!state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
      return ShmWait::Timeout;
    }
    // Cleared under the same lock that saw it set, so two waiters cannot both take one set.
    state_->signaled = false;
    return ShmWait::Signaled;
  }

 private:
  std::shared_ptr<SimEventState> state_;
  std::string creatorKey_;
};

template <class T, class... Args>
std::shared_ptr<T> Create(const std::string& key, uint32_t* lastError, Args&&... args) {
  Table& t = SimTable();
  // Held from the lookup through the insertion, so two creators of one key cannot both find it
  // free.
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(key);
  // An expired entry counts as free and is overwritten below.
  if (it != t.objects.end() && !it->second.expired()) {
    SetError(lastError, kErrorAlreadyExists);
    return nullptr;
  }
  auto object = std::make_shared<T>(std::forward<Args>(args)...);
  t.objects[key] = object;
  return object;
}

template <class T>
std::shared_ptr<T> Open(const std::string& key, uint32_t* lastError) {
  Table& t = SimTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(key);
  // Locking the weak pointer checks that the object lives and takes ownership in one step, so it
  // cannot vanish before the caller has it.
  std::shared_ptr<void> live = it == t.objects.end() ? nullptr : it->second.lock();
  if (!live) {
    SetError(lastError, kErrorFileNotFound);
    return nullptr;
  }
  // The cast relies on the keys: "m:" is used only with SimBytes and "e:" only with SimEventState.
  return std::static_pointer_cast<T>(live);
}

class SimSharedObjects final : public SharedObjects {
 public:
  std::unique_ptr<ShmMapping> CreateMapping(std::string_view name, size_t size, uint32_t* lastError) override {
    if (!Valid(name, lastError)) return nullptr;
    if (size == 0) {
      SetError(lastError, kShmErrorInvalidParameter);
      return nullptr;
    }
    const std::string key = "m:" + std::string(name);
    auto bytes = Create<SimBytes>(key, lastError, size);
    return bytes ? std::make_unique<SimMapping>(bytes, key) : nullptr;
  }
  std::unique_ptr<ShmEvent> CreateEvent(std::string_view name, uint32_t* lastError) override {
    if (!Valid(name, lastError)) return nullptr;
    const std::string key = "e:" + std::string(name);
    auto state = Create<SimEventState>(key, lastError);
    return state ? std::make_unique<SimEvent>(state, key) : nullptr;
  }
  std::unique_ptr<ShmMapping> OpenMapping(std::string_view name, uint32_t* lastError) override {
    if (!Valid(name, lastError)) return nullptr;
    auto bytes = Open<SimBytes>("m:" + std::string(name), lastError);
    // The empty key marks an opener: its destructor does not call Forget, so the name stays.
    return bytes ? std::make_unique<SimMapping>(bytes, std::string()) : nullptr;
  }
  std::unique_ptr<ShmEvent> OpenEvent(std::string_view name, uint32_t* lastError) override {
    if (!Valid(name, lastError)) return nullptr;
    auto state = Open<SimEventState>("e:" + std::string(name), lastError);
    return state ? std::make_unique<SimEvent>(state, std::string()) : nullptr;
  }

 private:
  static bool Valid(std::string_view name, uint32_t* lastError) {
    if (ShmNameValid(name)) return true;
    SetError(lastError, kErrorInvalidName);
    return false;
  }
};

}  // namespace

std::unique_ptr<SharedObjects> CreateSimSharedObjects() { return std::make_unique<SimSharedObjects>(); }

}  // namespace zelnor::platform
