/*
 * Each thread lists the ranked mutexes it holds, so a lock() out of order aborts before it can
 * block.
 */
#include "zelnorcore_lock.h"

#ifdef ZELNOR_CHECK_LOCK_ORDER
#include <cstdio>
#include <cstdlib>

namespace {
constexpr int kMaxHeld = 16;
thread_local const RankedMutex* held[kMaxHeld];
thread_local int heldCount = 0;
}  // namespace

void RankedMutex::CheckBeforeLock() {
  for (int i = 0; i < heldCount; ++i) {
    // Equal ranks fail too: holding one Innermost mutex (100), a thread cannot lock() another.
    if (static_cast<int>(held[i]->rank()) >= static_cast<int>(rank_)) {
      std::fprintf(stderr, "lock order violated: taking \"%s\" while holding \"%s\"\n", name_, held[i]->name());
      std::abort();
    }
  }
}

void RankedMutex::NoteLocked() {
  if (heldCount < kMaxHeld) held[heldCount++] = this;
}

void RankedMutex::NoteUnlocked() {
  for (int i = heldCount - 1; i >= 0; --i) {
    if (held[i] == this) {
      // Release may come in any order; closing the gap keeps entries contiguous below heldCount.
      for (int j = i; j + 1 < heldCount; ++j) held[j] = held[j + 1];
      --heldCount;
      return;
    }
  }
}
#endif
