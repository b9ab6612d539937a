// The core's lock order: Google sign-in and sign-out, processing lock, display lock, encoder set-up,
// acceptor slots, client-list mutex, display-list mutex, connection-list mutex, a USB client's monitor
// start and stop, a Google tunnel stream's writer, the Google tunnel's stream mutex; the innermost
// mutexes (a client's DeviceInfo, the frame-queue count, the notification queue, the maximum number of
// tablets, the next client id, the user setting, the discovery socket, the helper service's screen
// exchange, a USB monitor's wake-up) take no other lock; a connection's queue of asynchronous sends and
// then its socket-use mutex come after all of them. The log mutex is taken last of all and is not ranked here.
//
// Debug builds (ZELNOR_CHECK_LOCK_ORDER) abort with both names when a thread takes a mutex
// whose rank is not above every rank it already holds.
#pragma once

#include <atomic>
#include <mutex>

enum class LockRank : int {
  GoogleSession = 5,  // sign-in or sign-out as a whole: taken with nothing held, held across the tunnel's teardown
  Processing = 10,
  Display = 20,
  Encoder = 22,
  Acceptors = 25,
  AdbDeviceList = 28,  // the adb scan creates clients while it holds it
  ClientList = 30,
  DisplayList = 35,
  ConnectionList = 40,
  UsbMonitor = 80,  // a USB client's monitor start and stop: taken under the client list, held while it joins
  // A tunnel stream's writer (one per stream), held for a whole packet; then the stream mutex,
  // held for one stream operation. Senders reach them holding any of the above; under the
  // stream mutex only innermost mutexes are taken.
  GoogleWrite = 85,
  GoogleStream = 90,
  Innermost = 100,
  AsyncQueue = 105,  // a connection's queued sends: senders reach it holding any of the above; takes none
  // A connection's socket use (its write turn, its close, arming its read): senders reach it
  // holding any of the above; under it no other lock is taken.
  SocketUse = 110,
};

class RankedMutex {
 public:
  enum Kind { Plain, Recursive };
  constexpr RankedMutex(LockRank rank, const char* name, Kind kind = Plain)
      : rank_(rank), name_(name), recursive_(kind == Recursive) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  // A recursive mutex taken again by its owner only counts; order is checked on the first take.
  void lock() {
    if (TakeAgain()) return;
    CheckBeforeLock();
    mutex_.lock();
    NoteLocked();
    NoteOwner();
  }
  bool try_lock() {
    if (TakeAgain()) return true;
    if (!mutex_.try_lock()) return false;
    NoteLocked();
    NoteOwner();
    return true;
  }
  void unlock() {
    if (recursive_) {
      if (--depth_ > 0) return;
      owner_.store(nullptr, std::memory_order_relaxed);
    }
    NoteUnlocked();
    mutex_.unlock();
  }
  LockRank rank() const { return rank_; }
  const char* name() const { return name_; }

 private:
#ifdef ZELNOR_CHECK_LOCK_ORDER
  void CheckBeforeLock();
  void NoteLocked();
  void NoteUnlocked();
#else
  void CheckBeforeLock() {}
  void NoteLocked() {}
  void NoteUnlocked() {}
#endif
  // Only the owner ever finds its own tag in owner_, so a relaxed read is enough.
  static const void* ThreadTag() {
    static thread_local char tag;
    return &tag;
  }
  bool TakeAgain() {
    if (!recursive_ || owner_.load(std::memory_order_relaxed) != ThreadTag()) return false;
    ++depth_;
    return true;
  }
  void NoteOwner() {
    if (!recursive_) return;
    owner_.store(ThreadTag(), std::memory_order_relaxed);
    depth_ = 1;
  }

  std::mutex mutex_;
  LockRank rank_;
  const char* name_;
  bool recursive_;
  std::atomic<const void*> owner_{nullptr};
  int depth_ = 0;  // touched by the owner only
};
