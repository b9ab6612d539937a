// Timers and DPCs on a virtual or a real clock; the timer thread and the DPC thread.
#include <dbgout/dbgout.h>
#include <pthread.h>

#include <chrono>
#include <exception>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "km_internal.h"
#include "zelnor/no_destructor.h"

namespace zelnor::displayport::kernel {
namespace detail {
namespace {

// Keeps timers and DPCs in tables keyed by the address of the caller's object, on a clock that is
// moved by hand or follows the steady clock. Arming a timer fills its record, firing it queues its
// DPC, and RunOne takes the DPC off the queue and calls its routine with the mutex released. On
// the virtual clock AdvanceTime and AdvanceAndRun do the firing; on the real clock the timer
// thread fires and the DPC thread runs the queue. One mutex guards this state, and two condition
// variables wake the threads and KeFlushQueuedDpcs.
struct TimerRec {
  bool initialized = false;
  bool armed = false;
  bool signaled = false;
  int64_t due = 0;     // runtime clock, 100 ns
  int64_t period = 0;  // 100 ns; 0 = one-shot
  KDPC* dpc = nullptr;
};

// queued is true while the DPC waits in the queue and is cleared before its routine starts. A DPC
// can therefore be queued and running at once, and running can exceed 1 when two threads drain the
// queue.
struct DpcRec {
  PKDEFERRED_ROUTINE routine = nullptr;
  PVOID context = nullptr;
  PVOID arg1 = nullptr;
  PVOID arg2 = nullptr;
  bool queued = false;
  int running = 0;
};

struct TimerState {
  std::mutex mu;  // after the I/O mutex, before the pool mutex; guards everything below
  std::condition_variable dpcCv;    // queue grew, a DPC finished, or stop
  std::condition_variable timerCv;  // a timer changed, or stop
  std::map<KTIMER*, TimerRec> timers;
  std::map<KDPC*, DpcRec> dpcs;
  std::deque<KDPC*> queue;
  // Kept apart from the per-DPC counts because a record may be erased while its routine runs.
  int runningTotal = 0;
  Clock clock = Clock::kVirtual;
  int64_t virtualNow = 0;
  std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
  bool dpcThreadOn = false;
  bool stop = false;
  std::thread dpcThread;
  std::thread timerThread;
};

TimerState& State() {
  static zelnor::NoDestructor<TimerState> state;
  return state.Get();
}

// The caller holds s.mu. Real time is cut to whole 100 ns units: 1550 ns gives 15.
int64_t NowLocked(TimerState& s) {
  if (s.clock == Clock::kVirtual) return s.virtualNow;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - s.realStart)
             .count() / 100;
}

bool QueueLocked(TimerState& s, KDPC* dpc, PVOID a1, PVOID a2) {
  auto it = s.dpcs.find(dpc);
  if (it == s.dpcs.end()) {
    RecordError("DPC queued before KeInitializeDpc");
    return false;
  }
  // A DPC sits in the queue at most once. The second request is dropped and the first one's
  // arguments stay.
  if (it->second.queued) return false;
  it->second.queued = true;
  it->second.arg1 = a1;
  it->second.arg2 = a2;
  s.queue.push_back(dpc);
  s.dpcCv.notify_all();
  return true;
}

// Fires every armed timer due at or before now, earliest first; false when none was due.
bool FireOneLocked(TimerState& s, int64_t now) {
  TimerRec* next = nullptr;
  for (auto& [t, rec] : s.timers) {
    // The strict comparison gives a tie to the timer that comes first in the map. One call fires
    // one timer, so callers loop until it returns false.
    if (rec.armed && rec.due <= now && (!next || rec.due < next->due)) next = &rec;
  }
  if (!next) return false;
  next->signaled = true;
  if (next->period > 0) {
    // Counted from the due time, not from now, so a late call does not shift the rhythm. With due
    // 100, period 50 and now 220, repeated calls fire for 100, 150 and 200 and leave 250.
    next->due += next->period;
  } else {
    next->armed = false;
  }
  // If the DPC is still queued from an earlier firing this adds nothing, so several periods can
  // end in one run.
  if (next->dpc) QueueLocked(s, next->dpc, nullptr, nullptr);
  return true;
}

// The earliest due time among armed timers, or -1.
int64_t NextDueLocked(TimerState& s) {
  int64_t best = -1;
  for (auto& [t, rec] : s.timers) {
    if (rec.armed && (best < 0 || rec.due < best)) best = rec.due;
  }
  return best;
}

// Takes the head of the queue and runs it on this thread at DISPATCH_LEVEL. lock is held on
// entry and on return, released while the routine runs. False when the queue was empty.
bool RunOne(TimerState& s, std::unique_lock<std::mutex>& lock) {
  if (s.queue.empty()) return false;
  KDPC* dpc = s.queue.front();
  s.queue.pop_front();
  auto it = s.dpcs.find(dpc);
  if (it == s.dpcs.end()) return true;
  DpcRec& rec = it->second;
  // Cleared before the routine runs, so that the routine or a timer can queue the same DPC again
  // meanwhile.
  rec.queued = false;
  ++rec.running;
  ++s.runningTotal;
  // Copied while the lock is held: once it is released the DPC may be initialised again or its
  // record erased, so rec must not be used after that.
  PKDEFERRED_ROUTINE routine = rec.routine;
  PVOID context = rec.context, a1 = rec.arg1, a2 = rec.arg2;
  // Routines may set timers or queue DPCs, which takes s.mu; holding it here would deadlock.
  lock.unlock();

  KIRQL old = CurrentIrql();
  int locksBefore = SpinLocksHeld();
  SetIrql(DISPATCH_LEVEL);
  if (routine) routine(dpc, context, a1, a2);
  if (CurrentIrql() != DISPATCH_LEVEL || SpinLocksHeld() != locksBefore) {
    RecordError("a DPC routine returned at IRQL " + std::to_string(CurrentIrql()) + " holding " +
                std::to_string(SpinLocksHeld() - locksBefore) + " spin locks");
    // Drops the level and lock count the routine left behind, so they do not spoil the checks on
    // the next one. The line after puts back the caller's IRQL.
    ResetThreadState();
  }
  SetIrql(old);

  lock.lock();
  // The record may have been erased during the run, or made anew with running at 0, so it is
  // looked up again and the count is tested.
  auto again = s.dpcs.find(dpc);
  if (again != s.dpcs.end() && again->second.running > 0) --again->second.running;
  --s.runningTotal;
  s.dpcCv.notify_all();
  return true;
}

void DpcThreadLoop() {
  TimerState& s = State();
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.dpcCv.wait(lock, [&] { return s.stop || !s.queue.empty(); });
    // Stop wins over waiting work: DPCs still queued are not run, and QueuedDpcCount goes on
    // counting them.
    if (s.stop) return;
    RunOne(s, lock);
  }
}

void TimerThreadLoop() {
  TimerState& s = State();
  std::unique_lock<std::mutex> lock(s.mu);
  while (!s.stop) {
    // Read once per round, so the firing loop has a fixed limit even with a short period.
    int64_t now = NowLocked(s);
    while (FireOneLocked(s, now)) {
    }
    int64_t next = NextDueLocked(s);
    if (next < 0) {
      s.timerCv.wait(lock);
    } else {
      // Due times count from realStart: 50000 units is 5 ms after it. A timer set meanwhile
      // signals timerCv, and any wake-up simply computes the next due time again.
      s.timerCv.wait_until(lock, s.realStart + std::chrono::nanoseconds(next * 100));
    }
  }
}

void DpcThreadBody() {
  pthread_setname_np(pthread_self(), "KmDpc");
  // An exception leaving a thread's function would end the whole process.
  try {
    DpcThreadLoop();
  } catch (const std::exception& e) {
    DBGOUT(DBG_DISP, DBG_ERR, L"DPC thread ends: %S", e.what());
  }
}

void TimerThreadBody() {
  pthread_setname_np(pthread_self(), "KmTimer");
  try {
    TimerThreadLoop();
  } catch (const std::exception& e) {
    DBGOUT(DBG_DISP, DBG_ERR, L"timer thread ends: %S", e.what());
  }
}

}  // namespace

void StartTimerThreads(const Options& options) {
  TimerState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.clock = options.clock;
  s.stop = false;
  // The real clock needs the DPC thread, because the timer thread only queues DPCs and never runs
  // them.
  s.dpcThreadOn = options.dpcThread || options.clock == Clock::kReal;
  if (s.clock == Clock::kReal) {
    s.realStart = std::chrono::steady_clock::now();
    // The new thread blocks on s.mu until this function returns, so it sees the finished setup.
    s.timerThread = std::thread(TimerThreadBody);
  }
  if (s.dpcThreadOn) s.dpcThread = std::thread(DpcThreadBody);
}

void StopTimerThreads() {
  TimerState& s = State();
  std::thread dpc, timer;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stop = true;
    s.dpcCv.notify_all();
    s.timerCv.notify_all();
    // Moved out under the lock and joined after it is released: both loops need s.mu to wake up
    // and see stop.
    dpc = std::move(s.dpcThread);
    timer = std::move(s.timerThread);
  }
  if (dpc.joinable()) dpc.join();
  if (timer.joinable()) timer.join();
  std::lock_guard<std::mutex> lock(s.mu);
  s.dpcThreadOn = false;
}

// Forgets armed timers and queued DPCs without recording an error, so Checks has to be called
// before a reset. The threads must already be stopped.
void ResetTimers() {
  TimerState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.timers.clear();
  s.dpcs.clear();
  s.queue.clear();
  s.runningTotal = 0;
  s.clock = Clock::kVirtual;
  s.virtualNow = 0;
  s.stop = false;
}

size_t RunningDpcCount() {
  TimerState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return static_cast<size_t>(s.runningTotal);
}

// Covers base up to but not including base + size: 0x1000 with size 0x100 includes 0x10ff and not
// 0x1100. It takes s.mu, so by the lock order the caller must not hold the pool mutex.
void CheckFreedRange(const void* base, size_t size, const char* function) {
  TimerState& s = State();
  uintptr_t lo = reinterpret_cast<uintptr_t>(base), hi = lo + size;
  auto inside = [&](const void* p) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= lo && a < hi;
  };
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto it = s.timers.begin(); it != s.timers.end();) {
    if (!inside(it->first)) {
      ++it;
      continue;
    }
    if (it->second.armed) RecordError(std::string(function) + " of memory holding an armed timer");
    // Erased even after an error, so a new object at the same address starts with a fresh record.
    it = s.timers.erase(it);
  }
  for (auto it = s.dpcs.begin(); it != s.dpcs.end();) {
    if (!inside(it->first)) {
      ++it;
      continue;
    }
    if (it->second.queued) {
      RecordError(std::string(function) + " of memory holding a queued DPC");
      for (auto q = s.queue.begin(); q != s.queue.end();) q = (*q == it->first) ? s.queue.erase(q) : q + 1;
    }
    if (it->second.running > 0) RecordError(std::string(function) + " of memory holding a running DPC");
    it = s.dpcs.erase(it);
  }
  // Timers pointing at a DPC in the freed range would queue freed memory.
  for (auto& [t, rec] : s.timers) {
    if (rec.armed && rec.dpc && inside(rec.dpc)) {
      RecordError(std::string(function) + " of a DPC an armed timer still points at");
      // The timer itself lies outside the range and keeps its record. KeSetTimerEx replaces the
      // DPC pointer before it can fire again.
      rec.armed = false;
    }
  }
}

}  // namespace detail

int64_t Now() {
  detail::TimerState& s = detail::State();
  std::lock_guard<std::mutex> lock(s.mu);
  return detail::NowLocked(s);
}

namespace {

// Moves the clock from one due time to the next instead of jumping, so routines see the time their
// timer was due. From 0 with timers at 30 and 70, advancing 100 stops at 30, 70 and 100. A
// negative amount counts as 0 but still fires what is already due.
size_t Advance(int64_t units, bool run) {
  detail::TimerState& s = detail::State();
  std::unique_lock<std::mutex> lock(s.mu);
  int64_t target = s.virtualNow + (units > 0 ? units : 0);
  size_t ran = 0;
  for (;;) {
    int64_t next = detail::NextDueLocked(s);
    if (next < 0 || next > target) break;
    // An absolute due time may lie in the past; the clock must not go back to it.
    if (next > s.virtualNow) s.virtualNow = next;
    while (detail::FireOneLocked(s, s.virtualNow)) {
    }
    // A routine may arm a timer, which the next round picks up: one set at 30 for 20 units later
    // still fires at 50 in this call.
    if (run) {
      while (detail::RunOne(s, lock)) ++ran;
    }
  }
  s.virtualNow = target;
  return ran;
}

}  // namespace

int AdvanceTime(int64_t units100ns) {
  {
    detail::TimerState& s = detail::State();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.clock != Clock::kVirtual) return -1;
  }
  // Called after the check's lock is released, because Advance locks the same mutex. The fired
  // DPCs are left in the queue.
  Advance(units100ns, false);
  return 0;
}

size_t AdvanceAndRun(int64_t units100ns) {
  {
    detail::TimerState& s = detail::State();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.clock != Clock::kVirtual) return 0;
  }
  detail::RequireIrqlAtMost(PASSIVE_LEVEL, "AdvanceAndRun");
  return Advance(units100ns, true);
}

// Also runs DPCs that the routines queue on the way, so it returns only once the queue is found
// empty.
size_t RunQueuedDpcs() {
  detail::RequireIrqlAtMost(PASSIVE_LEVEL, "RunQueuedDpcs");
  detail::TimerState& s = detail::State();
  std::unique_lock<std::mutex> lock(s.mu);
  size_t ran = 0;
  while (detail::RunOne(s, lock)) ++ran;
  return ran;
}

size_t QueuedDpcCount() {
  detail::TimerState& s = detail::State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.queue.size();
}

size_t ArmedTimerCount() {
  detail::TimerState& s = detail::State();
  std::lock_guard<std::mutex> lock(s.mu);
  size_t n = 0;
  for (auto& [t, rec] : s.timers) n += rec.armed ? 1 : 0;
  return n;
}

}  // namespace zelnor::displayport::kernel

namespace km = zelnor::displayport::kernel;
namespace detail = zelnor::displayport::kernel::detail;

extern "C" {

void KeInitializeTimer(PKTIMER Timer) {
  detail::TimerState& s = detail::State();
  std::lock_guard<std::mutex> lock(s.mu);
  detail::TimerRec& rec = s.timers[Timer];
  if (rec.armed) km::RecordError("KeInitializeTimer of an armed timer");
  // Replaces what an earlier timer at this address left, including its armed state.
  rec = detail::TimerRec();
  rec.initialized = true;
  memset(Timer, 0, sizeof *Timer);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  detail::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
  detail::TimerState& s = detail::State();
  std::lock_guard<std::mutex> lock(s.mu);
  detail::TimerRec& rec = s.timers[Timer];
  if (!rec.initialized) km::RecordError("KeSetTimerEx of a timer not initialised by KeInitializeTimer");
  if (Period < 0) km::RecordError("KeSetTimerEx with a negative period");
  if (Dpc && s.dpcs.find(Dpc) == s.dpcs.end()) {
    km::RecordError("KeSetTimerEx with a DPC not initialised by KeInitializeDpc");
  }
  BOOLEAN was = rec.armed ? TRUE : FALSE;
  int64_t now = detail::NowLocked(s);
  // Set even after the error above, so one missing initialisation is not reported at every later
  // call.
  rec.initialized = true;
  rec.armed = true;
  rec.signaled = false;
  // Negative means relative: at now 1000, -500 gives 1500. Zero or positive is an absolute time on
  // the runtime clock, so 0 is due at once.
  rec.due = DueTime.QuadPart < 0 ? now - DueTime.QuadPart : DueTime.QuadPart;
  // Period is in milliseconds: 5 becomes 50000 units. It is widened first because a period above
  // 214748 would overflow 32 bits.
  rec.period = Period > 0 ? static_cast<int64_t>(Period) * 10000 : 0;
  rec.dpc = Dpc;
  Timer->Dpc = Dpc;
  Timer->Period = Period > 0 ? static_cast<ULONG>(Period) : 0;
  Timer->DueTime.QuadPart = static_cast<ULONGLONG>(rec.due);
  // The new due time may be earlier than the one the timer thread is sleeping for.
  s.timerCv.notify_all();
  return was;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer) {
  detail::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
  detail::TimerState& s = detail::State();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.timers.find(Timer);
  if (it == s.timers.end()) return FALSE;
  BOOLEAN was = it->second.armed ? TRUE : FALSE;
  // Stops future firings only. A DPC the timer has already queued stays queued until
  // KeRemoveQueueDpc takes it out.
  it->second.armed = false;
  s.timerCv.notify_all();
  return was;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  detail::TimerState& s = detail::State();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.timers.find(Timer);
  return it != s.timers.end() && it->second.signaled ? TRUE : FALSE;
}

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  detail::TimerState& s = detail::State();
  std::lock_guard<std::mutex> lock(s.mu);
  detail::DpcRec& rec = s.dpcs[Dpc];
  if (rec.queued) {
    km::RecordError("KeInitializeDpc of a queued DPC");
    for (auto q = s.queue.begin(); q != s.queue.end();) q = (*q == Dpc) ? s.queue.erase(q) : q + 1;
  }
  // Carried over because a routine of this DPC may be running now, and RunOne will lower the count
  // when it returns.
  int running = rec.running;
  rec = detail::DpcRec();
  rec.running = running;
  rec.routine = DeferredRoutine;
  rec.context = DeferredContext;
  memset(Dpc, 0, sizeof *Dpc);
  Dpc->Type = 19;  // DpcObject
  Dpc->Importance = 1;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  detail::TimerState& s = detail::State();
  std::lock_guard<std::mutex> lock(s.mu);
  return detail::QueueLocked(s, Dpc, SystemArgument1, SystemArgument2) ? TRUE : FALSE;
}

// Does not wait for a routine that has already started; KeFlushQueuedDpcs does.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  detail::TimerState& s = detail::State();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.dpcs.find(Dpc);
  if (it == s.dpcs.end() || !it->second.queued) return FALSE;
  it->second.queued = false;
  for (auto q = s.queue.begin(); q != s.queue.end();) q = (*q == Dpc) ? s.queue.erase(q) : q + 1;
  return TRUE;
}

void KeFlushQueuedDpcs(void) {
  if (detail::CurrentIrql() != PASSIVE_LEVEL) {
    // Waiting here would wait for ourselves.
    km::RecordError("KeFlushQueuedDpcs called at IRQL " + std::to_string(detail::CurrentIrql()));
    return;
  }
  detail::TimerState& s = detail::State();
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    // Tested again each round, since StopTimerThreads may end the DPC thread during the wait.
    if (!s.dpcThreadOn) {
      // Nobody else would run them: run them here, as a processor would.
      while (detail::RunOne(s, lock)) {
      }
    }
    // Both tests are needed: RunOne removes a DPC before running it, so an empty queue alone does
    // not mean its routine has finished.
    if (s.queue.empty() && s.runningTotal == 0) return;
    s.dpcCv.wait(lock);
  }
}

}  // extern "C"
