// What the secure desktop's exchanges share: a thread that waits for the requester's START and
// answers each request, started and stopped the same way. Each exchange keeps its own objects
// and state; these take the pieces they need.
#pragma once

#include <dbgout/dbgout.h>
#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "shm/shm.h"

namespace nxvdrsvc::exchange {

// Clears `stop` and starts `run` on `thread`.
template <typename Run>
void Launch(std::mutex& mutex, bool& stop, std::thread& thread, Run run) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = false;
  }
  thread = std::thread(std::move(run));
}

// Sets `stop`, wakes the thread from its wait for START (and from `wake`, when it has one), and
// waits for it to end. Nothing when it is not running.
inline void Halt(std::mutex& mutex, bool& stop, std::thread& thread, zelnor::platform::ShmEvent& start,
                 std::condition_variable* wake = nullptr) {
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  if (wake) wake->notify_all();
  start.Set(nullptr);  // out of its wait
  thread.join();
}

// The thread's loop, named `threadName`: waits for START, then `answer()`, which is false when
// the thread is to end. A failed wait or an exception ends it, logged with `what`.
template <typename Answer>
void Serve(const char* threadName, const char* what, zelnor::platform::ShmEvent& start, Answer answer) {
  namespace plat = zelnor::platform;
  pthread_setname_np(pthread_self(), threadName);
  try {
    for (;;) {
      uint32_t err = 0;
      if (start.Wait(plat::kShmInfinite, &err) != plat::ShmWait::Signaled) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"wait for a %S request failed, lastError: 0x%08x", what, err);
        return;
      }
      if (!answer()) return;
    }
  } catch (const std::exception& e) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"%S thread: %S", what, e.what());
  }
}

}  // namespace nxvdrsvc::exchange
