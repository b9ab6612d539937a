// Timers and DPCs on the virtual clock, the DPC thread, the real clock and KeFlushQueuedDpcs.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "km_fixture.h"

namespace zelnor::displayport::kernel::testing {
namespace {

// Drives timers and DPCs by hand on a virtual clock, then with DPCs run in the background and on
// the real clock. AdvanceAndRun moves time and runs what expires, AdvanceTime only moves it, and
// RunQueuedDpcs empties the queue on the calling thread. Times are in 100 ns units, so 1 ms is
// 10000, but timer periods are in milliseconds. Timers and DPCs mostly live on the test's stack,
// so a periodic timer has to be cancelled before its test returns.
constexpr int64_t kMs = 10000;  // 100 ns units

// A timer with a DPC that counts its runs and the IRQL it ran at.
struct Ticker {
  KTIMER timer;
  KDPC dpc;
  std::atomic<int> runs{0};
  std::atomic<int> badIrql{0};

  Ticker() {
    KeInitializeTimer(&timer);
    // Passes this as the DPC context, so a Ticker must stay in place until its timer is cancelled
    // and its DPC has finished.
    KeInitializeDpc(&dpc, &Ticker::Routine, this);
  }
  static void Routine(KDPC*, PVOID context, PVOID, PVOID) {
    auto* t = static_cast<Ticker*>(context);
    // Counted before runs, so a thread that sees the new run count also sees whether that run had
    // the wrong IRQL.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) t->badIrql++;
    t->runs++;
  }
};

// One schedule and the DPC runs expected from it; periodMs 0 means one-shot.
struct PeriodicCase {
  const char* name;
  int64_t due;     // 100 ns, relative
  LONG periodMs;
  int64_t advance; // 100 ns
  int runs;
};

class TimerPeriodic : public KernelTest, public ::testing::WithParamInterface<PeriodicCase> {};

TEST_P(TimerPeriodic, RunsItsDpcOncePerExpiry) {
  const PeriodicCase& c = GetParam();
  Ticker t;
  EXPECT_EQ(KeSetTimerEx(&t.timer, Relative100ns(c.due), c.periodMs, &t.dpc), FALSE);
  // Each expiry needs its own run, although a DPC sits in the queue only once, so the DPC has to
  // run between expiries within a single advance.
  EXPECT_EQ(AdvanceAndRun(c.advance), static_cast<size_t>(c.runs));
  EXPECT_EQ(t.runs.load(), c.runs);
  EXPECT_EQ(t.badIrql.load(), 0);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // the caller's IRQL is back
  KeCancelTimer(&t.timer);
  ExpectClean();
}

// The first case stops one unit short of the due time. For one second, (10000000 - 166666) /
// 160000 rounds down to 61, plus the first expiry makes 62 runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerPeriodic,
    ::testing::Values(
        // The vsync timer: first at 16.67 ms, then every 16 ms.
        PeriodicCase{"VsyncBeforeFirstExpiry", 166666, 16, 166665, 0},
        PeriodicCase{"VsyncAtFirstExpiry", 166666, 16, 166666, 1},
        PeriodicCase{"VsyncOneSecond", 166666, 16, 1000 * kMs, 1 + (1000 * kMs - 166666) / (16 * kMs)},
        PeriodicCase{"OneShotFiresOnce", 5 * kMs, 0, 100 * kMs, 1},
        PeriodicCase{"ZeroDueFiresAtOnce", 0, 0, 0, 1}),
    [](const ::testing::TestParamInfo<PeriodicCase>& i) { return std::string(i.param.name); });

TEST_F(KernelTest, CancelStopsATimerAndReportsWhetherItWasArmed) {
  Ticker t;
  KeSetTimerEx(&t.timer, Relative100ns(10 * kMs), 10, &t.dpc);
  // Expiries fall at 10 and 20 ms. The one at 30 ms is still pending, so the first cancel returns
  // TRUE and the second FALSE.
  EXPECT_EQ(AdvanceAndRun(25 * kMs), 2u);
  EXPECT_EQ(KeCancelTimer(&t.timer), TRUE);
  EXPECT_EQ(KeCancelTimer(&t.timer), FALSE);
  EXPECT_EQ(AdvanceAndRun(100 * kMs), 0u);
  EXPECT_EQ(t.runs.load(), 2);
  ExpectClean();
}

TEST_F(KernelTest, SettingAnArmedTimerAgainReplacesItsSchedule) {
  Ticker t;
  EXPECT_EQ(KeSetTimerEx(&t.timer, Relative100ns(10 * kMs), 0, &t.dpc), FALSE);
  AdvanceAndRun(5 * kMs);
  // Re-armed 5 ms later with a new due time: the old one (at 10 ms) must not fire.
  EXPECT_EQ(KeSetTimerEx(&t.timer, Relative100ns(20 * kMs), 0, &t.dpc), TRUE);
  // The new due time is 5 + 20 = 25 ms. This step reaches 24 ms, well past the old 10 ms, and the
  // next one lands exactly on 25.
  EXPECT_EQ(AdvanceAndRun(19 * kMs), 0u);
  EXPECT_EQ(AdvanceAndRun(1 * kMs), 1u);
  // An expired timer stays signalled even though it is no longer armed.
  EXPECT_EQ(KeReadStateTimer(&t.timer), TRUE);
  EXPECT_EQ(ArmedTimerCount(), 0u);  // one-shot: disarmed after firing
  ExpectClean();
}

TEST_F(KernelTest, AdvancingWithoutRunningQueuesADpcOnlyOnce) {
  Ticker t;
  KeSetTimerEx(&t.timer, Relative100ns(16 * kMs), 16, &t.dpc);
  // Ten periods pass, at 16, 32 and so on up to 160 ms, with nothing run in between.
  ASSERT_EQ(AdvanceTime(160 * kMs), 0);
  EXPECT_EQ(QueuedDpcCount(), 1u);  // a DPC is in the queue once, however many expiries
  EXPECT_EQ(RunQueuedDpcs(), 1u);
  EXPECT_EQ(t.runs.load(), 1);
  KeCancelTimer(&t.timer);
  ExpectClean();
}

TEST_F(KernelTest, InsertQueueDpcPassesArgumentsAndRefusesADoubleQueue) {
  struct Seen {
    PVOID a1 = nullptr, a2 = nullptr;
    int runs = 0;
  } seen;
  KDPC dpc;
  // The routine must convert to a plain function pointer, so the lambda captures nothing and
  // reaches seen through the context.
  KeInitializeDpc(
      &dpc,
      [](KDPC*, PVOID ctx, PVOID a1, PVOID a2) {
        auto* s = static_cast<Seen*>(ctx);
        s->a1 = a1;
        s->a2 = a2;
        s->runs++;
      },
      &seen);
  int x, y;
  EXPECT_EQ(KeInsertQueueDpc(&dpc, &x, &y), TRUE);
  // The refused insert carries null arguments; the checks on a1 and a2 below show that it did not
  // overwrite those of the first.
  EXPECT_EQ(KeInsertQueueDpc(&dpc, nullptr, nullptr), FALSE);
  EXPECT_EQ(RunQueuedDpcs(), 1u);
  EXPECT_EQ(seen.runs, 1);
  EXPECT_EQ(seen.a1, &x);
  EXPECT_EQ(seen.a2, &y);
  // Once it has run, the DPC can be queued again. Removing it then returns TRUE and leaves nothing
  // to run.
  EXPECT_EQ(KeInsertQueueDpc(&dpc, nullptr, nullptr), TRUE);
  EXPECT_EQ(KeRemoveQueueDpc(&dpc), TRUE);
  EXPECT_EQ(RunQueuedDpcs(), 0u);
  ExpectClean();
}

TEST_F(KernelTest, FlushRunsQueuedDpcsWhenNoDpcThreadWould) {
  Ticker t;
  KeInsertQueueDpc(&t.dpc, nullptr, nullptr);
  // Nothing else in this test runs the queue, so the one run counted must come from the flush
  // itself.
  KeFlushQueuedDpcs();
  EXPECT_EQ(t.runs.load(), 1);
  ExpectClean();
}

// A DPC that blocks until released, so a test can hold it "running" on another thread.
struct BlockingDpc {
  KDPC dpc;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  // Atomic because the flushing thread reads it without taking mu, which guards started and
  // release.
  std::atomic<bool> finished{false};

  BlockingDpc() { KeInitializeDpc(&dpc, &BlockingDpc::Routine, this); }
  static void Routine(KDPC*, PVOID context, PVOID, PVOID) {
    auto* b = static_cast<BlockingDpc*>(context);
    std::unique_lock<std::mutex> lock(b->mu);
    b->started = true;
    b->cv.notify_all();
    // The predicate also covers a release set before the wait begins, so no wake-up can be missed.
    b->cv.wait(lock, [&] { return b->release; });
    b->finished = true;
  }
};

TEST_F(KernelTest, FlushWaitsForADpcRunningOnAnotherThread) {
  BlockingDpc b;
  KeInsertQueueDpc(&b.dpc, nullptr, nullptr);
  std::thread runner([] { RunQueuedDpcs(); });
  {
    // Waits until the DPC is really running. Otherwise the flush could find it still queued, and
    // the test would not show a wait for another thread.
    std::unique_lock<std::mutex> lock(b.mu);
    b.cv.wait(lock, [&] { return b.started; });
  }
  std::atomic<bool> flushed{false};
  std::atomic<bool> finishedWhenFlushed{false};
  std::thread flusher([&] {
    KeFlushQueuedDpcs();
    // Sampled as soon as the flush returns and stored before flushed is set, so true means the DPC
    // had ended by then.
    finishedWhenFlushed = b.finished.load();
    flushed = true;
  });
  // While the DPC is held, the flush must not return (a broken flush returns at once).
  EXPECT_FALSE(WaitUntil([&] { return flushed.load(); }, std::chrono::milliseconds(100)));
  {
    std::lock_guard<std::mutex> lock(b.mu);
    b.release = true;
    b.cv.notify_all();
  }
  flusher.join();
  runner.join();
  EXPECT_TRUE(finishedWhenFlushed.load());
  ExpectClean();
}

TEST_F(KernelTest, DpcThreadRunsDpcsAtDispatchLevel) {
  ASSERT_EQ(Start(Options{Clock::kVirtual, true, false}), 0);
  Ticker t;
  KeSetTimerEx(&t.timer, Relative100ns(16 * kMs), 16, &t.dpc);
  // Steps one period at a time and waits for each run; two expiries before a run would share one
  // queue entry and leave the count below 3.
  for (int i = 0; i < 3; ++i) {
    AdvanceTime(16 * kMs);
    int want = i + 1;
    ASSERT_TRUE(WaitUntil([&] { return t.runs.load() >= want; }));
  }
  KeCancelTimer(&t.timer);
  // Cancel stops new expiries, then the flush waits for a DPC already queued or running. Only
  // after both is the count final and t free to go.
  KeFlushQueuedDpcs();
  EXPECT_EQ(t.runs.load(), 3);
  EXPECT_EQ(t.badIrql.load(), 0);
  Shutdown();
  ExpectClean();
}

TEST_F(KernelTest, RealClockFiresAPeriodicTimer) {
  ASSERT_EQ(Start(Options{Clock::kReal, false, false}), 0);
  EXPECT_EQ(AdvanceTime(kMs), -1);  // the real clock is not moved by hand
  // Read before the timer is armed, so the measured span cannot be shorter than the timer's own.
  // The bound is 166666 + 320000 = 486666 units, about 48.67 ms.
  int64_t before = Now();
  Ticker t;
  KeSetTimerEx(&t.timer, Relative100ns(166666), 16, &t.dpc);
  // Real time may run on past the third expiry, so this asks for at least 3 runs, not exactly 3.
  ASSERT_TRUE(WaitUntil([&] { return t.runs.load() >= 3; }));
  KeCancelTimer(&t.timer);
  KeFlushQueuedDpcs();
  // Three expiries need at least 16.67 + 2 * 16 ms of the clock.
  EXPECT_GE(Now() - before, 166666 + 2 * 16 * kMs);
  EXPECT_EQ(t.badIrql.load(), 0);
  Shutdown();
  ExpectClean();
}

TEST_F(KernelTest, FlushFromADpcIsAnErrorNotADeadlock) {
  KDPC dpc;
  // The flush would have to wait for the very DPC that calls it. It is refused because DPCs run at
  // DISPATCH_LEVEL (2), and the DPC still returns and counts as run.
  KeInitializeDpc(&dpc, [](KDPC*, PVOID, PVOID, PVOID) { KeFlushQueuedDpcs(); }, nullptr);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  EXPECT_EQ(RunQueuedDpcs(), 1u);
  ExpectOnlyErrorContaining("KeFlushQueuedDpcs called at IRQL 2");
}

TEST_F(KernelTest, ADpcThatKeepsASpinLockIsAnError) {
  // Static so that the captureless lambda can name it; a local would need a capture, which a
  // function pointer cannot carry.
  static KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KDPC dpc;
  // This variant leaves the IRQL alone, as a DPC is already at DISPATCH_LEVEL. The lock is still
  // held on return, which is the one lock the error counts.
  KeInitializeDpc(&dpc, [](KDPC*, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&lock); }, nullptr);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  RunQueuedDpcs();
  ExpectOnlyErrorContaining("holding 1 spin locks");
  // Even after such a DPC, the caller gets its own IRQL back.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
}  // namespace zelnor::displayport::kernel::testing
