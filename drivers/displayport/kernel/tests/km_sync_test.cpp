// IRQL rules, spin locks and interlocked operations.
#include <thread>
#include <vector>

#include "km_fixture.h"

namespace zelnor::displayport::kernel::testing {
namespace {

// Checks the kernel runtime's spin locks, IRQL changes, interlocked calls and list helpers from
// ordinary user-mode threads. Lock tests that follow the rules end with ExpectClean, while the
// parameterised misuse cases break one rule each and expect the matching recorded error. An
// acquire hands back the IRQL it found, and the matching release needs that value to restore the
// caller's level. Contention tests join their threads before reading totals.
TEST_F(KernelTest, SpinLockRaisesToDispatchAndRestoresTheCallersIrql) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // Covers a raise of two levels, of one and of none. Starting at DISPATCH_LEVEL, the acquire
  // returns DISPATCH_LEVEL, so the release must leave the level up.
  for (KIRQL start : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
    KIRQL before;
    KeRaiseIrql(start, &before);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    EXPECT_EQ(old, start);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), start);
    // Undoes this pass's own raise. Without it the level would climb from pass to pass and the
    // PASSIVE_LEVEL check after the loop would fail.
    KeLowerIrql(before);
  }
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  ExpectClean();
}

// One row of the table below: name becomes the test's suffix, act breaks the rule, and error is
// text the recorded error must contain.
struct LockMisuse {
  const char* name;
  std::function<void()> act;
  const char* error;
};

class SpinLockMisuse : public KernelTest, public ::testing::WithParamInterface<LockMisuse> {};

// The act runs on the test's own thread, so a lock call that spun forever would never reach the
// check.
TEST_P(SpinLockMisuse, IsARecordedErrorAndDoesNotHang) {
  GetParam().act();
  ExpectOnlyErrorContaining(GetParam().error);
}

// The name generator passes each name to googletest, which accepts only letters, digits and
// underscores and needs them unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpinLockMisuse,
    ::testing::Values(
        LockMisuse{"AcquiredTwiceByOneThread",
                   [] {
                     KSPIN_LOCK l;
                     KeInitializeSpinLock(&l);
                     KIRQL a = KeAcquireSpinLockRaiseToDpc(&l);
                     // The result is dropped on purpose: the level is already DISPATCH_LEVEL here,
                     // and only the first acquire's value in a leads back to the caller's IRQL.
                     KeAcquireSpinLockRaiseToDpc(&l);
                     KeReleaseSpinLock(&l, a);
                   },
                   "acquired twice by one thread"},
        LockMisuse{"ReleasedWhileNotHeld",
                   [] {
                     KSPIN_LOCK l;
                     KeInitializeSpinLock(&l);
                     KIRQL old;
                     // Raised by hand so that the missing acquire is the only rule broken. The
                     // release then lowers the level to old, so no KeLowerIrql follows.
                     KeRaiseIrql(DISPATCH_LEVEL, &old);
                     KeReleaseSpinLock(&l, old);
                   },
                   "released while not held"},
        LockMisuse{"ReleasedByAnotherThread",
                   [] {
                     KSPIN_LOCK l;
                     KeInitializeSpinLock(&l);
                     KIRQL old = KeAcquireSpinLockRaiseToDpc(&l);
                     // Joined at once, so the first thread still owns the lock during the foreign
                     // release and l outlives the thread. The new thread raises its own IRQL
                     // first.
                     std::thread([&] {
                       KIRQL o;
                       KeRaiseIrql(DISPATCH_LEVEL, &o);
                       KeReleaseSpinLock(&l, o);
                     }).join();
                     KeReleaseSpinLock(&l, old);
                   },
                   "by a thread that does not hold it"},
        LockMisuse{"LoweringByRaise",
                   [] {
                     KIRQL old;
                     KeRaiseIrql(DISPATCH_LEVEL, &old);
                     KIRQL o2;
                     // Goes from DISPATCH_LEVEL (2) to PASSIVE_LEVEL (0), which are the two
                     // numbers in the expected message.
                     KeRaiseIrql(PASSIVE_LEVEL, &o2);
                   },
                   "KeRaiseIrql to 0 from the higher 2"},
        LockMisuse{"PassiveOnlyCallAtDispatch",
                   [] {
                     KSPIN_LOCK l;
                     KeInitializeSpinLock(&l);
                     KIRQL old = KeAcquireSpinLockRaiseToDpc(&l);
                     UNICODE_STRING name;
                     RtlInitUnicodeString(&name, u"\\??\\NOWHERE");
                     // Must be called at PASSIVE_LEVEL, but the held lock keeps the thread at 2.
                     IoDeleteSymbolicLink(&name);
                     KeReleaseSpinLock(&l, old);
                   },
                   "IoDeleteSymbolicLink called at IRQL 2"}),
    [](const ::testing::TestParamInfo<LockMisuse>& i) { return std::string(i.param.name); });

TEST_F(KernelTest, SpinLockExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long plain = 0;  // only ever touched under the lock
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
        // A plain read-modify-write: if two threads got in together, increments would be lost and
        // the total would fall short of 4 * 20000 = 80000.
        ++plain;
        KeReleaseSpinLock(&lock, old);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(plain, static_cast<long>(kThreads) * kRounds);
  ExpectClean();
}

TEST_F(KernelTest, InterlockedOperationsReturnWhatTheKernelReturns) {
  volatile LONG v = 0;
  // Increment and decrement return the new value, the exchange calls the old one. v runs 0, 1, 2,
  // 1, 7, 10.
  EXPECT_EQ(InterlockedIncrement(&v), 1);
  EXPECT_EQ(InterlockedIncrement(&v), 2);
  EXPECT_EQ(InterlockedDecrement(&v), 1);
  EXPECT_EQ(InterlockedExchange(&v, 7), 1);  // the old value
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 7);
  EXPECT_EQ(InterlockedCompareExchange(&v, 0, 5), 10);  // no exchange
  EXPECT_EQ(v, 10);
  EXPECT_EQ(InterlockedCompareExchange(&v, 0, 10), 10);
  EXPECT_EQ(v, 0);
  int a, b;
  PVOID volatile p = &a;
  EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
  // The comparand is &a but p holds &b, so nullptr is not stored and the call returns &b.
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &a), &b);
  EXPECT_EQ(p, &b);

  // Many threads counting: no increment lost.
  volatile LONG count = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < 10000; ++r) InterlockedIncrement(&count);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 40000);
}

TEST_F(KernelTest, ListHelpersKeepFirstInFirstOut) {
  struct Node {
    LIST_ENTRY links;
    int id;
  };
  LIST_ENTRY head;
  InitializeListHead(&head);
  EXPECT_TRUE(IsListEmpty(&head));
  Node n[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  // Tail insertion with head removal gives 1, 2, 3; inserting at the head would give 3, 2, 1. The
  // list only links the nodes in n, which must outlive it.
  for (Node& x : n) InsertTailList(&head, &x.links);
  std::vector<int> order;
  while (!IsListEmpty(&head)) order.push_back(CONTAINING_RECORD(RemoveHeadList(&head), Node, links)->id);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace zelnor::displayport::kernel::testing
