// The worker-thread convention: stops that only log, a thread that ignores its flag, the
// pause gate.
#include "srv_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "proc_files.h"
#include "srv_frame_gate.h"
#include "srv_test_util.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using zelnor_test::OpenDescriptors;
using zelnor_test::ThreadsNamed;
using zelnor_test::WaitUntil;

constexpr char kThreadName[] = "SrvTestThread";

SrvThread::Names TestNames() { return {L"CVelmar_SrvDlg::StopThread_Test", L"m_pThread_Test", kThreadName}; }

// Runs until stopped, asleep in between.
void Idle(SrvThreadRun& run) {
  while (run.KeepRunning()) run.Sleep(1h);
}

// Does not look at its flag until it is released; then ends at its next flag test. A thread
// left running keeps the release flag alive by its own share.
SrvThread::Body IgnoringItsFlag(std::shared_ptr<std::atomic<bool>> release) {
  return [release](SrvThreadRun& run) {
    while (!release->load()) std::this_thread::sleep_for(1ms);
    while (run.KeepRunning()) run.Sleep(1ms);
  };
}

TEST(SrvThread, StoppingAThreadNeverStartedOnlyLogs) {
  SrvThread thread(TestNames(), 5000ms);
  srv_test::LogCapture log;
  EXPECT_EQ(thread.Stop(), SrvThread::StopResult::kNotRunning);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("[CVelmar_SrvDlg::StopThread_Test] thread not started or already closed, bThreadFinished: 1"),
            std::string::npos)
      << text;
  EXPECT_FALSE(thread.HasThread());
  EXPECT_EQ(thread.Param()->bThreadFinished.load(), 1);
}

TEST(SrvThread, StoppingTwiceClosesOnceThenOnlyLogs) {
  const size_t fds = OpenDescriptors();
  SrvThread thread(TestNames(), 5000ms);
  ASSERT_TRUE(thread.Start(Idle));
  EXPECT_TRUE(thread.Running());
  EXPECT_EQ(thread.Param()->bRun.load(), 1);

  srv_test::LogCapture log;
  EXPECT_EQ(thread.Stop(), SrvThread::StopResult::kClosed);
  EXPECT_EQ(thread.Stop(), SrvThread::StopResult::kNotRunning);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("[CVelmar_SrvDlg::StopThread_Test] thread closed"), std::string::npos) << text;
  EXPECT_NE(text.find("[CVelmar_SrvDlg::StopThread_Test] thread not started or already closed"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("terminate it"), std::string::npos) << text;

  EXPECT_FALSE(thread.HasThread());
  EXPECT_EQ(thread.Param()->bRun.load(), 0);
  EXPECT_EQ(thread.Param()->bThreadFinished.load(), 1);
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed(kThreadName) == 0; }));
  EXPECT_EQ(OpenDescriptors(), fds);
}

TEST(SrvThread, AThreadThatEndedByItselfIsJoinedByTheStop) {
  SrvThread thread(TestNames(), 5000ms);
  ASSERT_TRUE(thread.Start([](SrvThreadRun&) {}));
  ASSERT_TRUE(WaitUntil([&] { return thread.Param()->bThreadFinished.load() == 1; }));
  EXPECT_TRUE(thread.HasThread());
  EXPECT_FALSE(thread.Running());

  srv_test::LogCapture log;
  EXPECT_EQ(thread.Stop(), SrvThread::StopResult::kNotRunning);
  EXPECT_NE(log.Stop().find("thread not started or already closed, bThreadFinished: 1"), std::string::npos);
  EXPECT_FALSE(thread.HasThread());
  // A start after it needs no stop of its own.
  ASSERT_TRUE(thread.Start(Idle));
  EXPECT_EQ(thread.Stop(), SrvThread::StopResult::kClosed);
}

TEST(SrvThread, AStopRightAfterTheStartFindsTheThread) {
  SrvThread thread(TestNames(), 5000ms);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(thread.Start(Idle));
    ASSERT_EQ(thread.Stop(), SrvThread::StopResult::kClosed) << "round " << i;
  }
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed(kThreadName) == 0; }));
}

// The thread that ignores its flag is let go; once released it ends, although a newer thread
// has set bRun again, and frees what it held; the newer thread's record stays its own.
TEST(SrvThread, AThreadIgnoringItsFlagIsLetGoAndEndsAtItsNextFlagTest) {
  const size_t fds = OpenDescriptors();
  SrvThread thread(TestNames(), 50ms);
  auto release = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(thread.Start(IgnoringItsFlag(release)));

  srv_test::LogCapture log;
  EXPECT_EQ(thread.Stop(), SrvThread::StopResult::kLetGo);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("[CVelmar_SrvDlg::StopThread_Test] thread not closed; terminate it"), std::string::npos)
      << text;
  EXPECT_FALSE(thread.HasThread());
  EXPECT_EQ(thread.Param()->bThreadFinished.load(), 1);
  EXPECT_EQ(OpenDescriptors(), fds + 1) << "the thread let go keeps its run state";

  ASSERT_TRUE(thread.Start(Idle));
  EXPECT_EQ(thread.Param()->bRun.load(), 1);
  release->store(true);
  // Its run state, with its stop descriptor, goes when it has ended.
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors() == fds + 1; })) << "the thread let go did not end";
  EXPECT_EQ(release.use_count(), 1);
  EXPECT_TRUE(thread.Running()) << "the thread let go marked the newer one's record finished";

  EXPECT_EQ(thread.Stop(), SrvThread::StopResult::kClosed);
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed(kThreadName) == 0; }));
  EXPECT_EQ(OpenDescriptors(), fds);
}

TEST(SrvThreadDeathTest, TheProgramEndsCleanlyWhileAThreadLetGoStillRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SrvThread thread(TestNames(), 20ms);
        thread.Start(IgnoringItsFlag(std::make_shared<std::atomic<bool>>(false)));
        if (thread.Stop() != SrvThread::StopResult::kLetGo) std::exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SrvThread, ThePauseGateHoldsTheThreadAndOneResumeEndsAnyNumberOfSuspends) {
  SrvThread thread(TestNames(), 5000ms);
  auto rounds = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(thread.Start([rounds](SrvThreadRun& run) {
    while (run.KeepRunning()) {
      run.PassGate();
      ++*rounds;
      run.Sleep(1ms);
    }
  }));
  ASSERT_TRUE(WaitUntil([&] { return *rounds > 3; }));

  thread.Suspend();
  thread.Suspend();
  const int held = *rounds;
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(*rounds, held + 1) << "a round already past the gate may end";

  thread.Resume();
  EXPECT_TRUE(WaitUntil([&] { return *rounds > held + 5; }));
  thread.Resume();  // not suspended: nothing changes

  // A suspended thread is woken by its stop.
  thread.Suspend();
  EXPECT_EQ(thread.Stop(), SrvThread::StopResult::kClosed);
}

// A manual-reset event stays set for every waiter until it is reset; a waiter on a reset one
// is let through by a set from another thread, and otherwise gives up after its period.
TEST(FrameGate, ManualResetLetsEveryWaiterThroughUntilReset) {
  SrvManualResetEvent gate(true);
  EXPECT_TRUE(gate.IsSet());
  EXPECT_TRUE(gate.Wait(std::chrono::milliseconds(0)));
  EXPECT_TRUE(gate.Wait(std::chrono::milliseconds(0)));  // not consumed by the first

  gate.ResetEvent();
  EXPECT_FALSE(gate.IsSet());
  EXPECT_FALSE(gate.Wait(std::chrono::milliseconds(20)));

  std::atomic<int> through{0};
  std::thread a([&] { through += gate.Wait(std::chrono::seconds(60)); });
  std::thread b([&] { through += gate.Wait(std::chrono::seconds(60)); });
  gate.SetEvent();
  a.join();
  b.join();
  EXPECT_EQ(through, 2);
  EXPECT_TRUE(g_Screen_Encode_Event.IsSet());  // the program's two start signalled
  EXPECT_TRUE(g_Screen_Encode_Done_Event.IsSet());
}

}  // namespace
