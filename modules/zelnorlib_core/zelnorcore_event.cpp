/*
 * Keeps one pending wake-up in State, guarded by the record's mutex, and provides a sleep that
 * needs no record. The wake-ups go through Signal and the untimed waits through WaitForSignal,
 * while the timed wait does its own waiting. A wait that ends puts State back to idle, so one
 * signal releases one waiter.
 */
#include "zelnorcore_event.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "dbgout/dbgout.h"
#include "zelnorcore_error.h"

namespace {

// Waits for the signal itself, not for any wake-up of the condition: condition variables
// wake spuriously, and a waiter such as the resolution change must not go on early.
int32_t WaitForSignal(ZELNOR_EVENT* event, bool quiet) {
  std::unique_lock<std::mutex> lock(event->Mutex);
  // Saved before WAITING overwrites it: without the copy a signal given earlier would be lost and
  // the wait would block.
  const int32_t before = event->State;
  event->State = ZELNOR_EVENT_WAITING;
  if (before == ZELNOR_EVENT_SIGNALED) {
    if (!quiet) DbgOut(DBG_GENERAL, DBG_TRACE, "ZelnorCore_Event_WaitSignal", __LINE__, 0, L"already signaled");
  } else {
    if (!quiet) DbgOut(DBG_GENERAL, DBG_INFO, "ZelnorCore_Event_WaitSignal", __LINE__, 0, L"wait %p", (void*)event);
    event->Cond.wait(lock, [event] { return event->State == ZELNOR_EVENT_SIGNALED; });
    if (!quiet) DbgOut(DBG_GENERAL, DBG_INFO, "ZelnorCore_Event_WaitSignal", __LINE__, 0, L"signaled %p", (void*)event);
  }
  event->State = ZELNOR_EVENT_IDLE;
  return ZELNOR_EVENT_SIGNALED;
}

void Signal(ZELNOR_EVENT* event, bool quiet) {
  std::lock_guard<std::mutex> lock(event->Mutex);
  event->State = ZELNOR_EVENT_SIGNALED;
  if (!quiet) DbgOut(DBG_GENERAL, DBG_INFO, "ZelnorCore_Event_WakeupSignal", __LINE__, 0, L"signal %p", (void*)event);
  event->Cond.notify_one();
}

}  // namespace

int ZelnorCore_Event_WaitSignal(ZELNOR_EVENT* event) {
  try {
    WaitForSignal(event, false);
    return 0;
  } catch (const std::system_error& e) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"error this %S", e.what());
    return ZELNOR_ERROR_EVENT_LOCK;
  }
}

int ZelnorCore_Event_WaitSignalQuiet(ZELNOR_EVENT* event) {
  try {
    // Success is ZELNOR_EVENT_SIGNALED (2) here, not the 0 of the other waits.
    return WaitForSignal(event, true);
  } catch (const std::system_error&) {
    return ZELNOR_ERROR_EVENT_LOCK;
  }
}

int ZelnorCore_Event_WaitSignalFor(ZELNOR_EVENT* event, int ms) {
  try {
    std::unique_lock<std::mutex> lock(event->Mutex);
    // A kept signal skips the wait. A negative ms counts as 0, which only polls.
    const bool signalled = event->State == ZELNOR_EVENT_SIGNALED ||
                           event->Cond.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0), [event] {
                             return event->State == ZELNOR_EVENT_SIGNALED;
                           });
    // Still under the lock that tested State, so no signal can slip in and be erased after a
    // time-out.
    event->State = ZELNOR_EVENT_IDLE;
    return signalled ? 0 : ZELNOR_ERROR_GENERAL;
  } catch (const std::system_error& e) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"error this %S", e.what());
    return ZELNOR_ERROR_EVENT_LOCK;
  }
}

// Like the wake-ups, this catches nothing: a failed lock reaches the caller as std::system_error.
void ZelnorCore_Event_Reset(ZELNOR_EVENT* event) {
  std::lock_guard<std::mutex> lock(event->Mutex);
  event->State = ZELNOR_EVENT_IDLE;
}

void ZelnorCore_Event_WakeupSignal(ZELNOR_EVENT* event) { Signal(event, false); }

void ZelnorCore_Event_WakeupSignalQuiet(ZELNOR_EVENT* event) { Signal(event, true); }

bool ZelnorCore_MicroSleep(uint64_t microseconds) {
  if (microseconds == 0) return false;
  // 2500000 gives 2 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second or
  // more.
  timespec left{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
  // Sleep the whole time even when a signal interrupts it.
  while (nanosleep(&left, &left) != 0) {
    // After EINTR, left holds the remaining time, so the loop resumes instead of starting over.
    if (errno != EINTR) return false;
  }
  return true;
}
