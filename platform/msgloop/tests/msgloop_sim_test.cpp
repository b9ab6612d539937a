/*
 * Drives the loop with posted messages alone and checks its life cycle: start, ordered delivery,
 * close, wait and destruction. Several tests install a hook in the Recorder that runs on the
 * loop's thread before the message is recorded, which lets them throw, stall or close from inside
 * the procedure. The last test covers the simulated lock keys, which need no loop. The first test
 * expects ZELNOR_MSGLOOP=sim to be set in the environment beforehand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "msgloop/lockkeys.h"
#include "msgloop/msgloop.h"
#include "msgloop_test_util.h"

namespace zelnor::platform::msgloop {
namespace {

using namespace std::chrono_literals;

TEST(MsgLoopSim, NoOutsideSourceIsWatched) {
  Recorder rec;
  auto loop = CreateMessageLoop();
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  EXPECT_TRUE(loop->Running());
  EXPECT_FALSE(loop->WatchesX());
  EXPECT_FALSE(loop->WatchesUsb());
  EXPECT_FALSE(loop->WatchesDevTree());
  EXPECT_EQ(loop->Start(rec.Proc()), -EALREADY);
}

// Each thread posts under its own message number, WM_USER to WM_USER + 3, because order between
// threads is not fixed. The payload carries the position: the fourth message of a thread must be
// wParam 3, lParam -3.
TEST(MsgLoopSim, PostedMessagesArriveInOrderPerThread) {
  Recorder rec;
  auto loop = CreateMessageLoop();
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(loop->Post(WM_USER + t, static_cast<uintptr_t>(i), -i), 0);
    });
  }
  for (auto& p : posters) p.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(rec.WaitCount(WM_USER + t, kEach));
    auto got = rec.Of(WM_USER + t);
    for (int i = 0; i < kEach; ++i) {
      ASSERT_EQ(got[i], (Got{static_cast<uint32_t>(WM_USER + t), static_cast<uintptr_t>(i), -i})) << t << "/" << i;
    }
  }
}

// The hook throws before the Recorder stores the message, so WM_USER itself is never recorded.
// Only the arrival of WM_USER + 1 can show that the thread survived.
TEST(MsgLoopSim, ProcedureThatThrowsDoesNotEndTheLoop) {
  Recorder rec;
  rec.hook_ = [](uint32_t m, uintptr_t, intptr_t) {
    if (m == WM_USER) throw std::runtime_error("boom");
  };
  auto loop = CreateMessageLoop();
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  ASSERT_EQ(loop->Post(WM_USER), 0);
  ASSERT_EQ(loop->Post(WM_USER + 1), 0);
  EXPECT_TRUE(rec.WaitCount(WM_USER + 1, 1));
}

// The close request ends the loop within 500 ms whatever it was doing, and the procedure's
// last messages are WM_CLOSE then WM_DESTROY.
enum class State { Idle, Flooded, ClosedFromProcedure, PostedClose };
struct CloseCase {
  const char* name;
  State state;
  // Lets gtest print the case's name instead of its raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const CloseCase& c) { return os << c.name; }
};

class MsgLoopClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(MsgLoopClose, EndsWithin500ms) {
  Recorder rec;
  std::atomic<int> slow{0};
  std::atomic<bool> gate{false};
  auto loop = CreateMessageLoop();
  MessageLoop* raw = loop.get();
  // Declared after the loop, so it is destroyed first and opens the gate before the loop's
  // destructor joins the thread. In the other order that join would wait forever on a procedure
  // held at the gate.
  struct Release {
    std::atomic<bool>& g;
    ~Release() { g = true; }  // an early return must not leave the loop held
  } release{gate};
  rec.hook_ = [&](uint32_t m, uintptr_t, intptr_t) {
    if (m == WM_USER + 1) {
      ++slow;
      std::this_thread::sleep_for(1ms);  // a busy procedure: the queue cannot drain in time
    }
    if (m == WM_USER + 4) {
      while (!gate) std::this_thread::sleep_for(1ms);  // holds the loop while the test queues
    }
    if (m == WM_USER + 2) {
      EXPECT_EQ(raw->Close(), 0);
    }
  };
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  switch (GetParam().state) {
    case State::Idle:
      ASSERT_EQ(loop->Close(), 0);
      break;
    case State::Flooded:
      // At 1 ms or more each, these messages need at least 5 seconds, ten times the limit given to
      // Wait. The test can pass only if the close drops what is still queued.
      for (int i = 0; i < 5000; ++i) ASSERT_EQ(loop->Post(WM_USER + 1), 0);
      ASSERT_EQ(loop->Close(), 0);
      break;
    case State::ClosedFromProcedure:
      // The gate keeps the procedure inside this message until the next two are queued. Otherwise
      // WM_USER + 2 could close the loop first and the post of WM_USER + 3 would return
      // -ESHUTDOWN.
      ASSERT_EQ(loop->Post(WM_USER + 4), 0);
      ASSERT_EQ(loop->Post(WM_USER + 2), 0);
      ASSERT_EQ(loop->Post(WM_USER + 3), 0);
      gate = true;
      break;
    case State::PostedClose:
      ASSERT_EQ(loop->Post(WM_CLOSE), 0);
      break;
  }
  ASSERT_EQ(loop->Wait(500), 0);
  EXPECT_FALSE(loop->Running());
  EXPECT_LT(slow.load(), 5000);
  EXPECT_TRUE(rec.Of(WM_USER + 3).empty()) << "queued behind the close: dropped";
  auto all = rec.All();
  // Guards the index below: with a single record, size() - 2 would wrap round to a huge unsigned
  // value.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].msg, WM_CLOSE);
  EXPECT_EQ(all.back().msg, WM_DESTROY);
  // A posted WM_CLOSE must not be delivered once as a message and again as the loop's own ending.
  EXPECT_EQ(rec.Of(WM_CLOSE).size(), 1u);
  EXPECT_EQ(loop->Post(WM_USER), -ESHUTDOWN);
  EXPECT_EQ(loop->Close(), -ESHUTDOWN);
}

INSTANTIATE_TEST_SUITE_P(States, MsgLoopClose,
                         ::testing::Values(CloseCase{"Idle", State::Idle}, CloseCase{"Flooded", State::Flooded},
                                           CloseCase{"ClosedFromProcedure", State::ClosedFromProcedure},
                                           CloseCase{"PostedClose", State::PostedClose}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MsgLoopSim, WaitReportsABusyProcedureAndJoinsLater) {
  std::atomic<bool> release{false}, entered{false};
  Recorder rec;
  rec.hook_ = [&](uint32_t m, uintptr_t, intptr_t) {
    if (m != WM_USER) return;
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  auto loop = CreateMessageLoop();
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  ASSERT_EQ(loop->Post(WM_USER), 0);
  while (!entered) std::this_thread::sleep_for(1ms);
  // Closing only after the procedure has been entered matters: a WM_USER still in the queue would
  // be dropped, and the short wait would then succeed instead of timing out.
  ASSERT_EQ(loop->Close(), 0);
  EXPECT_EQ(loop->Wait(50), -ETIMEDOUT);
  EXPECT_TRUE(loop->Running());
  release = true;
  EXPECT_EQ(loop->Wait(10000), 0);
  EXPECT_EQ(rec.All().back().msg, WM_DESTROY);
}

// Before Start, Wait answers -ESRCH where Post and Close answer -ESHUTDOWN. The null procedure
// becomes an empty std::function, which Start refuses.
TEST(MsgLoopSim, NotStartedLoop) {
  auto loop = CreateMessageLoop();
  EXPECT_EQ(loop->Post(WM_USER), -ESHUTDOWN);
  EXPECT_EQ(loop->Close(), -ESHUTDOWN);
  EXPECT_EQ(loop->Wait(0), -ESRCH);
  EXPECT_FALSE(loop->Running());
  EXPECT_EQ(loop->Start(nullptr), -EINVAL);
}

TEST(MsgLoopSim, DestroyingARunningLoopClosesIt) {
  Recorder rec;
  {
    auto loop = CreateMessageLoop();
    ASSERT_EQ(loop->Start(rec.Proc()), 0);
    ASSERT_EQ(loop->Post(WM_USER), 0);
  }
  // The destructor has joined the thread by now, so the record is complete. Whether WM_USER was
  // delivered or dropped depends on timing and is not checked.
  EXPECT_EQ(rec.All().back().msg, WM_DESTROY);
}

TEST(LockKeysSim, ReportsTheSimulatedBits) {
  const uint32_t cases[] = {0, kLockCaps, kLockNum | kLockScroll, kLockCaps | kLockNum | kLockScroll, 0xF0 | kLockNum};
  for (uint32_t set : cases) {
    SetSimLockKeys(set);
    // No valid result can be 99, as only the low three bits are reported, so a call that left the
    // value untouched would be noticed. In the last case 0xF0 lies wholly above those bits and
    // must vanish.
    uint32_t bits = 99;
    ASSERT_EQ(GetLockKeys(&bits), 0);
    EXPECT_EQ(bits, set & 7u) << set;
  }
  SetSimLockKeys(0);
}

}  // namespace
}  // namespace zelnor::platform::msgloop
