// IRQL, spin locks, interlocked operations and the record of misuse.
#include <dbgout/dbgout.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "km_internal.h"
#include "zelnor/no_destructor.h"

namespace zelnor::displayport::kernel {
namespace detail {
namespace {

// Models IRQL and spin locks for ordinary threads and keeps a log of misuse. The IRQL and the
// count of held locks belong to each thread, while a spin lock's state is the word the caller
// passes in. The Ke functions compare the two with the rules and report a breach through
// RecordError instead of stopping the program. The Interlocked functions are sequentially
// consistent atomics.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// Changed only by a successful acquire or release and by ResetThreadState. RunOne compares it
// before and after a DPC routine to find a lock left held.
thread_local int t_spinLocksHeld = 0;

// A spin lock word holds its owner's token: the address of the owner's IRQL slot, unique
// among live threads and never 0.
ULONG_PTR ThreadToken() { return reinterpret_cast<ULONG_PTR>(&t_irql); }

struct ErrorLog {
  std::mutex mu;  // leaf; guards errors
  std::vector<std::string> errors;
};

ErrorLog& Log() {
  static zelnor::NoDestructor<ErrorLog> log;
  return log.Get();
}

}  // namespace

KIRQL CurrentIrql() { return t_irql; }
void SetIrql(KIRQL irql) { t_irql = irql; }
int SpinLocksHeld() { return t_spinLocksHeld; }
void ResetThreadState() {
  t_irql = PASSIVE_LEVEL;
  t_spinLocksHeld = 0;
}

// Only records; the caller carries on. With max 0 at IRQL 2 the text ends "called at IRQL 2 (at
// most 0 allowed)".
void RequireIrqlAtMost(KIRQL max, const char* function) {
  if (t_irql > max) {
    RecordError(std::string(function) + " called at IRQL " + std::to_string(t_irql) + " (at most " +
                std::to_string(max) + " allowed)");
  }
}

void ResetErrors() {
  ErrorLog& log = Log();
  std::lock_guard<std::mutex> lock(log.mu);
  log.errors.clear();
}

}  // namespace detail

// May be called with the timer mutex held, so nothing here may take that mutex.
void RecordError(const std::string& what) {
  DBGOUT(DBG_DISP, DBG_ERR, L"kernel: %S", what.c_str());
  detail::ErrorLog& log = detail::Log();
  std::lock_guard<std::mutex> lock(log.mu);
  log.errors.push_back(what);
}

std::vector<std::string> Errors() {
  detail::ErrorLog& log = detail::Log();
  std::lock_guard<std::mutex> lock(log.mu);
  return log.errors;
}

}  // namespace zelnor::displayport::kernel

using zelnor::displayport::kernel::RecordError;
namespace detail = zelnor::displayport::kernel::detail;

extern "C" {

KIRQL KeGetCurrentIrql(void) { return detail::t_irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  KIRQL old = detail::t_irql;
  if (NewIrql < old) {
    RecordError("KeRaiseIrql to " + std::to_string(NewIrql) + " from the higher " + std::to_string(old));
  }
  // Applied even when the direction was wrong, so later checks use the level the caller asked for.
  detail::t_irql = NewIrql;
  if (OldIrql) *OldIrql = old;
}

void KeLowerIrql(KIRQL NewIrql) {
  if (NewIrql > detail::t_irql) {
    RecordError("KeLowerIrql to " + std::to_string(NewIrql) + " from the lower " +
                std::to_string(detail::t_irql));
  }
  detail::t_irql = NewIrql;
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  if (detail::t_irql < DISPATCH_LEVEL) {
    RecordError("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
  }
  ULONG_PTR me = detail::ThreadToken();
  // A relaxed load is enough: only this thread stores its own token, so seeing it proves the lock
  // is ours.
  if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == me) {
    // On a real processor this spins for ever; here it is a recorded error and no-op.
    RecordError("spin lock acquired twice by one thread");
    return;
  }
  for (;;) {
    // Must be set again each round, because a failed exchange writes the current owner's token
    // here. Keeping that token would let the next round take the lock from its owner.
    ULONG_PTR expected = 0;
    // Acquire order pairs with the release store that frees the lock, so the new owner sees what
    // the previous one wrote.
    if (__atomic_compare_exchange_n(SpinLock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      break;
    }
    // The owner may be preempted (threads, not processors): let it run.
    std::this_thread::yield();
  }
  ++detail::t_spinLocksHeld;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  KIRQL old = detail::t_irql;
  if (old > DISPATCH_LEVEL) RecordError("KeAcquireSpinLockRaiseToDpc above DISPATCH_LEVEL");
  // Raised before the call below, which records an error under DISPATCH_LEVEL.
  detail::t_irql = DISPATCH_LEVEL;
  KeAcquireSpinLockAtDpcLevel(SpinLock);
  return old;
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  ULONG_PTR me = detail::ThreadToken();
  ULONG_PTR owner = __atomic_load_n(SpinLock, __ATOMIC_RELAXED);
  if (owner != me) {
    RecordError(owner == 0 ? "spin lock released while not held"
                           : "spin lock released by a thread that does not hold it");
    // The word and the count stay as they are, so a real owner keeps its lock.
    return;
  }
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
  // The count can already be 0 if ResetThreadState ran while the lock was held; it must not go
  // negative.
  if (detail::t_spinLocksHeld > 0) --detail::t_spinLocksHeld;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  if (detail::t_irql != DISPATCH_LEVEL) {
    RecordError("KeReleaseSpinLock at IRQL " + std::to_string(detail::t_irql) + ", not DISPATCH_LEVEL");
  }
  // The lock is freed while still at the raised level; the IRQL changes only afterwards, even if
  // the release was refused.
  KeReleaseSpinLockFromDpcLevel(SpinLock);
  if (NewIrql > detail::t_irql) {
    RecordError("KeReleaseSpinLock raising the IRQL to " + std::to_string(NewIrql));
  }
  detail::t_irql = NewIrql;
}

// Returns the new value: 5 becomes 6 and 6 is returned.
LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the old value: adding 3 to 5 stores 8 and returns 5.
LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
  // On a mismatch the builtin writes the found value into Comparand; on a match the two were
  // equal. Either way Comparand ends as the old value: with 7 stored and 5 expected, nothing
  // changes and 7 is returned.
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}

}  // extern "C"
