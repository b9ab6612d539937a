// The core's lock order: processing lock, display lock, encoder set-up, acceptor slots, client-list mutex,
// display-list mutex, connection-list mutex; the innermost mutexes (a client's DeviceInfo, the frame-queue
// count, the notification queue, the maximum number of tablets, the next client id, the user
// setting, the discovery socket) take no other lock. The log mutex is taken last of all and is not ranked here.
//
// Debug builds (ZELNOR_CHECK_LOCK_ORDER) abort with both names when a thread takes a mutex
// whose rank is not above every rank it already holds.
#pragma once

#include <mutex>

enum class LockRank : int {
  Processing = 10,
  Display = 20,
  Encoder = 22,
  Acceptors = 25,
  AdbDeviceList = 28,  // the adb scan creates clients while it holds it
  ClientList = 30,
  DisplayList = 35,
  ConnectionList = 40,
  Innermost = 100,
};

class RankedMutex {
 public:
  constexpr RankedMutex(LockRank rank, const char* name) : rank_(rank), name_(name) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
    CheckBeforeLock();
    mutex_.lock();
    NoteLocked();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    NoteLocked();
    return true;
  }
  void unlock() {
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
  std::mutex mutex_;
  LockRank rank_;
  const char* name_;
};
