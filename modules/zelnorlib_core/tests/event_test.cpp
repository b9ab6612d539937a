// The event record: a signal before the wait counts once, and only a signal ends a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core_test_util.h"
#include "zelnorcore.h"

namespace {

using core_test::Eventually;

// Reads under the event's own mutex, because the waiting thread changes State at the same time.
int32_t StateOf(ZELNOR_EVENT& e) {
  std::lock_guard<std::mutex> lock(e.Mutex);
  return e.State;
}

TEST(EventRecord, SignalBeforeWaitReturnsAtOnce) {
  ZELNOR_EVENT e;
  ZelnorCore_Event_WakeupSignal(&e);
  EXPECT_EQ(ZelnorCore_Event_WaitSignal(&e), 0);
  // The wait used up the stored signal; were the state still signaled, the next wait would return
  // at once too.
  EXPECT_EQ(StateOf(e), ZELNOR_EVENT_IDLE);
}

TEST(EventRecord, TwoSignalsBeforeAWaitCountAsOne) {
  ZELNOR_EVENT e;
  ZelnorCore_Event_WakeupSignal(&e);
  ZelnorCore_Event_WakeupSignalQuiet(&e);
  EXPECT_EQ(ZelnorCore_Event_WaitSignalQuiet(&e), ZELNOR_EVENT_SIGNALED);

  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    ZelnorCore_Event_WaitSignal(&e);
    returned = true;
  });
  // Reaching the waiting state is the proof that no second signal was left over: with one stored,
  // the waiter would have returned without blocking.
  ASSERT_TRUE(Eventually([&] { return StateOf(e) == ZELNOR_EVENT_WAITING; }));
  EXPECT_FALSE(returned);
  ZelnorCore_Event_WakeupSignal(&e);
  waiter.join();
  EXPECT_TRUE(returned);
}

TEST(EventRecord, AWakeUpWithoutASignalDoesNotEndTheWait) {
  ZELNOR_EVENT e;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    ZelnorCore_Event_WaitSignal(&e);
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return StateOf(e) == ZELNOR_EVENT_WAITING; }));
  // What a spurious wake-up looks like to the waiter.
  for (int i = 0; i < 50; ++i) {
    // Notifies without changing State, so a wait that did not check State again after waking would
    // return here.
    e.Cond.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(returned);
  EXPECT_EQ(StateOf(e), ZELNOR_EVENT_WAITING);
  ZelnorCore_Event_WakeupSignal(&e);
  waiter.join();
  EXPECT_TRUE(returned);
}

TEST(MicroSleep, ZeroReturnsFalseAndATimeIsSleptInFull) {
  EXPECT_FALSE(ZelnorCore_MicroSleep(0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ZelnorCore_MicroSleep(20000));
  // 20000 microseconds are 20 ms; the steady clock is used because changes of the system time do
  // not move it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(20000));
}

TEST(ZelnorThread, TimedJoinWaitsOnlyAsLongAsAsked) {
  std::atomic<bool> release{false};
  ZelnorThread t;
  t.Start("test", [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_FALSE(t.TimedJoin(std::chrono::milliseconds(20)));
  // A join that times out must leave the thread joinable, so that the later join can still collect
  // it.
  EXPECT_TRUE(t.Joinable());
  release = true;
  EXPECT_TRUE(t.TimedJoin(std::chrono::seconds(10)));
  EXPECT_FALSE(t.Joinable());
}

TEST(ZelnorThread, AnExceptionEndsOnlyTheThreadBody) {
  ZelnorThread t;
  // An exception leaving a plain std::thread would terminate the process, so reaching the join
  // shows that the wrapper caught it.
  t.Start("test", [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(t.TimedJoin(std::chrono::seconds(10)));
}

#ifdef ZELNOR_CHECK_LOCK_ORDER
TEST(LockOrderDeathTest, TakingAnOuterLockInsideAnInnerOneAborts) {
  RankedMutex display(LockRank::Display, "display lock");
  RankedMutex clients(LockRank::ClientList, "client list");
  {
    std::lock_guard<RankedMutex> a(display);
    std::lock_guard<RankedMutex> b(clients);  // in order
  }
  // The statement runs in a child process, so the abort ends only that child, and its error output
  // is matched against the text.
  EXPECT_DEATH(
      {
        std::lock_guard<RankedMutex> b(clients);
        std::lock_guard<RankedMutex> a(display);
      },
      "lock order violated: taking \"display lock\" while holding \"client list\"");
}
#endif

}  // namespace
