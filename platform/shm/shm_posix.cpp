// Named objects as POSIX shared memory. The creator holds an exclusive flock on its object for
// as long as its handle is open; an object nobody holds that way was left by a creator that
// died, and counts as missing, as a Windows object does once its last handle is closed.
#include <dbgout/dbgout.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "shm/shm.h"
#include "zelnor/unique_fd.h"

namespace zelnor::platform {
namespace {

// Makes and opens named mappings and events in shared memory and reports failures as Windows-style
// error codes. PosixSharedObjects turns a name into a full object name, then CreateLocked makes
// the object or OpenLive finds one whose creator is alive, and a handle class takes over the
// descriptor. Mappings hand out views; events keep their mutex and semaphore inside the shared
// block. The creator's open descriptor carries the lock that marks an object as live, so it has to
// last as long as the handle. Creator handles also keep the full name and use it to remove the
// object when they close.
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kEventMagic = 0x5A45564Eu;  // "NVEZ"

// A null lastError is allowed; the code is then dropped.
void SetError(uint32_t* lastError, uint32_t code) {
  if (lastError) *lastError = code;
}

// Several errno values share one code: ENOMEM, ENOSPC and EFBIG all come out as
// kErrorNotEnoughMemory. Values not listed become kErrorGenFailure.
uint32_t WinError(int err) {
  switch (err) {
    case ENOENT: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kShmErrorAccessDenied;
    case ENOMEM:
    case ENOSPC:
    case EFBIG: return kErrorNotEnoughMemory;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EINVAL: return kShmErrorInvalidParameter;
    case ENAMETOOLONG: return kErrorInvalidName;
    case EEXIST: return kErrorAlreadyExists;
    default: return kErrorGenFailure;
  }
}

// One process-shared event: the semaphore's value is the event's state (0 or 1); the mutex
// keeps two setters from raising it to 2.
struct EventBlock {
  // Zero until CreateEvent stores it as its last step, because a freshly sized object reads as
  // zeros.
  std::atomic<uint32_t> magic;
  pthread_mutex_t lock;
  sem_t sem;
};

// The letter becomes part of the object's name, so a mapping and an event can share a name without
// colliding.
enum class Kind : char { Mapping = 'm', Event = 'e' };

// "/<prefix>.<m|e>.<name>", or empty (lastError set).
std::string FullName(std::string_view name, Kind kind, uint32_t* lastError) {
  if (!ShmNameValid(name)) {
    SetError(lastError, kErrorInvalidName);
    return "";
  }
  // Asked for on each call, so a changed prefix applies to the next create or open, while existing
  // handles keep the name they were made with.
  std::string prefix = ShmPrefix();
  if (prefix.empty()) {
    SetError(lastError, kErrorGenFailure);
    return "";
  }
  return "/" + prefix + "." + static_cast<char>(kind) + "." + std::string(name);
}

// True when a creator still holds the object open behind fd.
bool CreatorAlive(int fd) {
  // flock conflicts between separate opens even within one process, so the shared lock is refused
  // while a creator holds the exclusive one. If it is granted it must go back at once, or the
  // probe itself would block a creator.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// Creates the name afresh and takes its creator's lock; a stale object of that name is
// removed first. Invalid fd with lastError set on failure.
UniqueFd CreateLocked(const std::string& full, uint32_t* lastError) {
  // An opener probing the lock holds it for a moment: a few retries ride that out.
  for (int attempt = 0; attempt < 200; ++attempt) {
    // O_EXCL settles races: of several creators going for a free name one gets it, and the others
    // see EEXIST.
    UniqueFd fd(::shm_open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
      const int err = errno;
      if (err != EWOULDBLOCK) {
        ::shm_unlink(full.c_str());
        SetError(lastError, WinError(err));
        return UniqueFd();
      }
      // Someone probes our brand-new object: it is ours, wait for the lock.
      if (::flock(fd.get(), LOCK_EX) == 0) return fd;
      SetError(lastError, WinError(errno));
      ::shm_unlink(full.c_str());
      return UniqueFd();
    }
    if (errno != EEXIST) {
      SetError(lastError, WinError(errno));
      return UniqueFd();
    }
    UniqueFd old(::shm_open(full.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (!old.valid()) continue;  // removed meanwhile
    // Getting this lock means that neither a creator nor a probe holds the object, so the next
    // attempt can start from a free name.
    if (::flock(old.get(), LOCK_EX | LOCK_NB) == 0) {
      ::shm_unlink(full.c_str());  // left by a creator that died
      continue;
    }
    // A live creator and a passing probe look alike here, so a name that is really taken is
    // reported only after about 200 sleeps, at least 0.2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  SetError(lastError, kErrorAlreadyExists);
  return UniqueFd();
}

// Opens an existing object whose creator is alive; its size in *size.
UniqueFd OpenLive(const std::string& full, off_t* size, uint32_t* lastError) {
  UniqueFd fd(::shm_open(full.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!fd.valid()) {
    SetError(lastError, WinError(errno));
    DBGOUT(DBG_GENERAL, DBG_TRACE, L"cannot open %S", full.c_str());
    return UniqueFd();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    SetError(lastError, WinError(errno));
    DBGOUT(DBG_GENERAL, DBG_TRACE, L"cannot read %S", full.c_str());
    return UniqueFd();
  }
  // Size 0: the creator has not finished setting it up.
  if (st.st_size == 0 || !CreatorAlive(fd.get())) {
    // The same code as for a name that does not exist, so callers need not tell the two apart.
    SetError(lastError, kErrorFileNotFound);
    DBGOUT(DBG_GENERAL, DBG_TRACE, L"%S is not served", full.c_str());
    return UniqueFd();
  }
  *size = st.st_size;
  // Returned without a lock: an opener does not keep the object alive for others.
  return fd;
}

// Removes the name when it still names the creator's object.
void UnlinkIfOurs(const std::string& full, int fd) {
  // Inode and device identify the object, and the caller's open fd keeps that inode from being
  // reused during the comparison. If another creator has taken over the name, the numbers differ
  // and its object stays.
  struct stat mine {}, named {};
  UniqueFd now(::shm_open(full.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!now.valid() || ::fstat(fd, &mine) != 0 || ::fstat(now.get(), &named) != 0) return;
  if (mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) ::shm_unlink(full.c_str());
}

class PosixView final : public ShmView {
 public:
  PosixView(uint8_t* data, size_t size) : data_(data), size_(size) {}
  // A mapping does not depend on the descriptor, so a view stays usable after its PosixMapping is
  // gone and the name removed.
  ~PosixView() override { ::munmap(data_, size_); }
  uint8_t* Data() const override { return data_; }
  size_t Size() const override { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

class PosixMapping final : public ShmMapping {
 public:
  PosixMapping(UniqueFd fd, size_t size, std::string creatorName)
      : fd_(std::move(fd)), size_(size), creatorName_(std::move(creatorName)) {}
  // The body runs before fd_ is destroyed, so the name is removed while the creator's lock is
  // still held.
  ~PosixMapping() override {
    if (!creatorName_.empty()) UnlinkIfOurs(creatorName_, fd_.get());
  }
  size_t Size() const override { return size_; }
  std::unique_ptr<ShmView> Map(size_t bytes, uint32_t* lastError) override {
    if (bytes == 0) bytes = size_;
    // mmap can accept a length past the end of the object, and touching the pages beyond it raises
    // SIGBUS, so the limit is enforced here. With size_ 4096, 20 maps the start and 4097 is
    // refused.
    if (bytes > size_) {
      SetError(lastError, kShmErrorAccessDenied);
      return nullptr;
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      DBGOUT(DBG_GENERAL, DBG_ERR, L"mmap of %Iu bytes: %S", bytes, strerror(err));
      SetError(lastError, WinError(err));
      return nullptr;
    }
    return std::make_unique<PosixView>(static_cast<uint8_t*>(p), bytes);
  }

 private:
  UniqueFd fd_;
  size_t size_;
  std::string creatorName_;  // set on the creator's handle only
};

// An auto-reset event: a successful Wait takes the semaphore from 1 back to 0, so one set releases
// one waiter, and sets that come before a wait merge.
class PosixEvent final : public ShmEvent {
 public:
  PosixEvent(UniqueFd fd, EventBlock* block, std::string creatorName)
      : fd_(std::move(fd)), block_(block), creatorName_(std::move(creatorName)) {}
  // The mutex and semaphore are not destroyed, as other processes may still use them through their
  // own mappings.
  ~PosixEvent() override {
    if (!creatorName_.empty()) UnlinkIfOurs(creatorName_, fd_.get());
    ::munmap(block_, sizeof(EventBlock));
  }

  bool Set(uint32_t* lastError) override {
    return Locked(lastError, [this] {
      // Waiters do not take the mutex, so the value can fall between the two calls but not rise.
      // Without the mutex two setters could both read 0 and both post.
      int value = 0;
      if (::sem_getvalue(&block_->sem, &value) != 0) return errno;
      if (value == 0 && ::sem_post(&block_->sem) != 0) return errno;
      return 0;
    });
  }

  bool Reset(uint32_t* lastError) override {
    return Locked(lastError, [this] {
      while (::sem_trywait(&block_->sem) == 0) {
      }
      // EAGAIN is how sem_trywait reports an empty semaphore, which is the state wanted here.
      return errno == EAGAIN ? 0 : errno;
    });
  }

  ShmWait Wait(uint32_t timeoutMs, uint32_t* lastError) override {
    if (timeoutMs == kShmInfinite) {
      while (::sem_wait(&block_->sem) != 0) {
        if (errno != EINTR) return Failed(errno, lastError);
      }
      return ShmWait::Signaled;
    }
    // An absolute deadline keeps retries after EINTR from stretching the wait, and the monotonic
    // clock keeps changes of the system time out of it.
    struct timespec deadline {};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    // tv_nsec must stay below one second. For 1500 ms from 10 s and 700000000 ns, the sum is 11 s
    // and 1200000000 ns, which carries to 12 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
      // A set event is taken even if the deadline has passed, so a timeout of 0 works as a poll.
      if (::sem_clockwait(&block_->sem, CLOCK_MONOTONIC, &deadline) == 0) return ShmWait::Signaled;
      if (errno == EINTR) continue;
      if (errno == ETIMEDOUT) return ShmWait::Timeout;
      return Failed(errno, lastError);
    }
  }

 private:
  static ShmWait Failed(int err, uint32_t* lastError) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"semaphore wait: %S", strerror(err));
    SetError(lastError, WinError(err));
    return ShmWait::Failed;
  }

  template <class Fn>
  bool Locked(uint32_t* lastError, Fn fn) {
    // With a robust mutex, EOWNERDEAD means that the lock is held by this caller. It must be
    // marked consistent before the unlock, or nobody can lock it again.
    int rc = ::pthread_mutex_lock(&block_->lock);
    // A process died while setting: the state is a plain semaphore value, still sound.
    if (rc == EOWNERDEAD) rc = ::pthread_mutex_consistent(&block_->lock);
    if (rc != 0) {
      SetError(lastError, WinError(rc));
      return false;
    }
    const int err = fn();
    ::pthread_mutex_unlock(&block_->lock);
    if (err != 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"event: %S", strerror(err));
      SetError(lastError, WinError(err));
      return false;
    }
    return true;
  }

  UniqueFd fd_;  // the creator's lock lives with it
  EventBlock* block_;
  std::string creatorName_;
};

// The object must already have its full size. The caller owns the mapping until it gives it to a
// PosixEvent.
EventBlock* MapEvent(int fd, uint32_t* lastError) {
  void* p = ::mmap(nullptr, sizeof(EventBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    SetError(lastError, WinError(errno));
    return nullptr;
  }
  return static_cast<EventBlock*>(p);
}

class PosixSharedObjects final : public SharedObjects {
 public:
  std::unique_ptr<ShmMapping> CreateMapping(std::string_view name, size_t size, uint32_t* lastError) override {
    // OpenLive takes size 0 to mean that the object is not ready, so an empty mapping could not be
    // opened.
    if (size == 0) {
      SetError(lastError, kShmErrorInvalidParameter);
      return nullptr;
    }
    const std::string full = FullName(name, Kind::Mapping, lastError);
    if (full.empty()) return nullptr;
    UniqueFd fd = CreateLocked(full, lastError);
    if (!fd.valid()) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot create %S", full.c_str());
      return nullptr;
    }
    // Growing the object fills it with zeros. It is also the step that lets OpenLive accept it,
    // and by then the lock is already held.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
      const int err = errno;
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot size %S to %Iu bytes: %S", full.c_str(), size, strerror(err));
      ::shm_unlink(full.c_str());
      SetError(lastError, WinError(err));
      return nullptr;
    }
    return std::make_unique<PosixMapping>(std::move(fd), size, full);
  }

  std::unique_ptr<ShmEvent> CreateEvent(std::string_view name, uint32_t* lastError) override {
    const std::string full = FullName(name, Kind::Event, lastError);
    if (full.empty()) return nullptr;
    UniqueFd fd = CreateLocked(full, lastError);
    if (!fd.valid()) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot create %S", full.c_str());
      return nullptr;
    }
    EventBlock* block = nullptr;
    if (::ftruncate(fd.get(), sizeof(EventBlock)) != 0 || !(block = MapEvent(fd.get(), lastError))) {
      const int err = errno;
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot set up %S: %S", full.c_str(), strerror(err));
      SetError(lastError, WinError(err));
      ::shm_unlink(full.c_str());
      return nullptr;
    }
    // A default mutex serves one process and stays locked when its holder dies, so sharing and
    // robustness both have to be requested.
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int rc = ::pthread_mutex_init(&block->lock, &attr);
    ::pthread_mutexattr_destroy(&attr);
    // The 1 shares the semaphore between processes; the 0 makes a new event start out not set.
    if (rc != 0 || ::sem_init(&block->sem, 1, 0) != 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot set up %S", full.c_str());
      SetError(lastError, kErrorGenFailure);
      ::munmap(block, sizeof(EventBlock));
      ::shm_unlink(full.c_str());
      return nullptr;
    }
    // Openers check the magic: before it the block is not ready.
    block->magic.store(kEventMagic, std::memory_order_release);
    return std::make_unique<PosixEvent>(std::move(fd), block, full);
  }

  std::unique_ptr<ShmMapping> OpenMapping(std::string_view name, uint32_t* lastError) override {
    const std::string full = FullName(name, Kind::Mapping, lastError);
    if (full.empty()) return nullptr;
    off_t size = 0;
    UniqueFd fd = OpenLive(full, &size, lastError);
    if (!fd.valid()) return nullptr;
    // The empty creator name marks an opener's handle, whose closing leaves the name in place.
    return std::make_unique<PosixMapping>(std::move(fd), static_cast<size_t>(size), std::string());
  }

  std::unique_ptr<ShmEvent> OpenEvent(std::string_view name, uint32_t* lastError) override {
    const std::string full = FullName(name, Kind::Event, lastError);
    if (full.empty()) return nullptr;
    off_t size = 0;
    UniqueFd fd = OpenLive(full, &size, lastError);
    if (!fd.valid()) return nullptr;
    if (size != static_cast<off_t>(sizeof(EventBlock))) {
      SetError(lastError, kErrorFileNotFound);
      return nullptr;
    }
    EventBlock* block = MapEvent(fd.get(), lastError);
    if (!block) return nullptr;
    // Acquire pairs with the release store in CreateEvent: whoever sees the magic also sees the
    // finished mutex and semaphore.
    if (block->magic.load(std::memory_order_acquire) != kEventMagic) {
      ::munmap(block, sizeof(EventBlock));
      SetError(lastError, kErrorFileNotFound);
      return nullptr;
    }
    // The opener needs no descriptor once the block is mapped.
    return std::make_unique<PosixEvent>(UniqueFd(), block, std::string());
  }
};

}  // namespace

std::unique_ptr<SharedObjects> CreatePosixSharedObjects() { return std::make_unique<PosixSharedObjects>(); }

}  // namespace zelnor::platform
