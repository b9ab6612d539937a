// Event record: one thread wakes another. A signal given while nobody waits is kept, so the
// next wait returns at once; several signals before a wait count as one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

enum : int32_t {
  ZELNOR_EVENT_IDLE = 0,
  ZELNOR_EVENT_WAITING = 1,
  ZELNOR_EVENT_SIGNALED = 2,
};

struct ZELNOR_EVENT {
  std::mutex Mutex;  // innermost
  std::condition_variable Cond;
  int32_t State = ZELNOR_EVENT_IDLE;
};

// Waits until signalled (no time limit); 0, or -131 when the lock fails.
int ZelnorCore_Event_WaitSignal(ZELNOR_EVENT* event);
// The same without log lines; returns the state found on return.
int ZelnorCore_Event_WaitSignalQuiet(ZELNOR_EVENT* event);
// Waits at most ms milliseconds: 0 when signalled, -1 on time-out, -131 when the lock fails.
int ZelnorCore_Event_WaitSignalFor(ZELNOR_EVENT* event, int ms);
// Drops a signal nobody has waited for yet.
void ZelnorCore_Event_Reset(ZELNOR_EVENT* event);
void ZelnorCore_Event_WakeupSignal(ZELNOR_EVENT* event);
void ZelnorCore_Event_WakeupSignalQuiet(ZELNOR_EVENT* event);

// Sleeps for the given microseconds; false at once for 0, or when the wait failed.
bool ZelnorCore_MicroSleep(uint64_t microseconds);
