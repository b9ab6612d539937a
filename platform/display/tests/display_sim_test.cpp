#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "display/display.h"
#include "wait_until.h"

namespace zelnor::platform {
namespace {

DisplaySnapshot ThreeDisplays() {
  DisplaySnapshot s;
  s.adapters.push_back(MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true, 125));
  s.adapters.push_back(MakeSimAdapter("\\\\.\\DISPLAY2", {-1280, 0, 1280, 800}, false, 100, true));
  s.adapters.push_back(MakeSimAdapter("\\\\.\\DISPLAY3", {0, 0, 1920, 1080}, false, 100, false, true));
  s.primaryRootX = 1280;
  return s;
}

using zelnor_test::WaitUntil;

TEST(DisplaySim, ChosenByEnvironmentAndReturnsTheModel) {
  SetSimDisplayModel(ThreeDisplays());
  auto p = CreateDisplayProvider();
  ASSERT_NE(p, nullptr);
  DisplaySnapshot got;
  ASSERT_EQ(p->Snapshot(&got), 0);
  EXPECT_EQ(got, ThreeDisplays());
  const DisplayAdapter& primary = got.adapters[0];
  EXPECT_EQ(primary.stateFlags, kDisplayAttachedToDesktop | kDisplayPrimaryDevice);
  // 125 % scaling: the monitor enumeration reports the logical size.
  EXPECT_EQ(primary.monitor, (DisplayRect{0, 0, 1536, 864}));
  EXPECT_EQ(got.adapters[1].deviceId, kVirtualAdapterId);
  EXPECT_TRUE(got.adapters[1].isVirtual);
  EXPECT_EQ(got.adapters[2].stateFlags & kDisplayMirroringDriver, kDisplayMirroringDriver);
}

TEST(DisplaySim, ChangesEditTheModelAndReportIt) {
  SetSimDisplayModel(ThreeDisplays());
  auto p = CreateSimDisplayProvider();
  std::atomic<int> calls{0};
  ASSERT_EQ(p->OnChange([&] { ++calls; }), 0);

  DisplayModeRequest m{1024, 768, true, -1024, 100};
  ASSERT_EQ(p->SetMode("\\\\.\\DISPLAY2", m), 0);
  EXPECT_TRUE(WaitUntil([&] { return calls == 1; }));
  EXPECT_EQ(GetSimDisplayModel().adapters[1].mode, (DisplayRect{-1024, 100, 1024, 768}));

  ASSERT_EQ(p->SetOutputEnabled("\\\\.\\DISPLAY3", false), 0);
  EXPECT_TRUE(WaitUntil([&] { return calls == 2; }));
  EXPECT_EQ(GetSimDisplayModel().adapters[2].stateFlags & kDisplayAttachedToDesktop, 0u);

  // Failures change nothing and report nothing: the next report is the fired one alone.
  EXPECT_EQ(p->SetMode("\\\\.\\DISPLAY9", m), kDisplayNotFound);
  EXPECT_EQ(p->SetMode("\\\\.\\DISPLAY1", DisplayModeRequest{0, 768}), kDisplayBadArgument);
  EXPECT_EQ(p->SetOutputEnabled("\\\\.\\DISPLAY9", true), kDisplayNotFound);
  FireSimDisplayChange();
  EXPECT_TRUE(WaitUntil([&] { return calls >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(GetSimDisplayModel().adapters[0], ThreeDisplays().adapters[0]);

  p->StopChanges();
  FireSimDisplayChange();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, 3);
}

// The report comes on the provider's thread, never the caller's: the core changes the layout
// under its display lock, and its handler takes that lock.
TEST(DisplaySim, ReportsComeOnTheProvidersThread) {
  SetSimDisplayModel(ThreeDisplays());
  auto p = CreateSimDisplayProvider();
  std::atomic<bool> seen{false};
  std::thread::id caller = std::this_thread::get_id(), reporter;
  ASSERT_EQ(p->OnChange([&] {
    DisplaySnapshot s;
    EXPECT_EQ(p->Snapshot(&s), 0);
    reporter = std::this_thread::get_id();
    seen = true;
  }), 0);
  ASSERT_EQ(p->SetMode("\\\\.\\DISPLAY1", DisplayModeRequest{800, 600}), 0);
  ASSERT_TRUE(WaitUntil([&] { return seen.load(); }));
  p->StopChanges();
  EXPECT_NE(reporter, caller);
}

TEST(DisplaySim, EveryProviderIsToldAndADestroyedOneIsNot) {
  auto a = CreateSimDisplayProvider();
  auto b = CreateSimDisplayProvider();
  std::atomic<int> ca{0}, cb{0};
  a->OnChange([&] { ++ca; });
  b->OnChange([&] { ++cb; });
  FireSimDisplayChange();
  ASSERT_TRUE(WaitUntil([&] { return ca == 1 && cb == 1; }));
  b.reset();
  FireSimDisplayChange();
  EXPECT_TRUE(WaitUntil([&] { return ca == 2; }));
  EXPECT_EQ(cb, 1);
}

// StopChanges must not return while a callback still runs on another thread: the owner frees
// what the callback uses right after it.
TEST(DisplaySim, StopWaitsForARunningCallback) {
  auto p = CreateSimDisplayProvider();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  p->OnChange([&] {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  FireSimDisplayChange();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    p->StopChanges();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }));
  stopper.join();
}

}  // namespace
}  // namespace zelnor::platform
