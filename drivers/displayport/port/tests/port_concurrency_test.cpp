// Submissions from several threads while the kernel's DPC thread drains the completions and a
// vsync timer fires: every fence comes back once, in order, and nothing races (TSan).
#include <atomic>
#include <thread>

#include "port_harness.h"

namespace zelnor::displayport::testing {
namespace {

TEST(PortConcurrency, SubmissionsFromSeveralThreadsWithTheDpcThread) {
  HarnessOptions o;
  o.kernel.clock = km::Clock::kVirtual;
  o.kernel.dpcThread = true;
  Harness h(o);
  h.Bring();
  h.Plug();  // vsync on
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) {
      km::AdvanceTime(160000);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> submitters;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto w = static_cast<DisplayPort::Work>((t + i) % 3);
        if (h.port->Submit(w) != STATUS_SUCCESS) failures++;
      }
    });
  }
  for (auto& s : submitters) s.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(h.port->WaitForFence(kThreads * kEach, 20000));
  // The clock keeps running until the vsync timer has ticked at least once.
  EXPECT_TRUE(WaitUntil([&] { return h.port->Record().vsyncs > 0; }));
  stop = true;
  ticker.join();
  PortRecord r = h.port->Record();
  ASSERT_EQ(r.completedFences.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t i = 0; i < r.completedFences.size(); ++i) ASSERT_EQ(r.completedFences[i], i + 1);
  EXPECT_GE(r.notifyDpcs, 1u);
  EXPECT_EQ(r.notifyDpcs, r.dpcRoutineRuns);
  EXPECT_GT(r.vsyncs, 0u);
  h.UnplugMonitor();
  h.TearDown();
  h.ExpectClean();
}

// StopDevice while the DPC thread may be running a vsync DPC: the driver cancels the timer and
// waits for the DPC before it frees what the DPC reads (ASan/TSan see any overlap).
TEST(PortConcurrency, StopWhileVsyncDpcsRun) {
  HarnessOptions o;
  o.kernel.clock = km::Clock::kVirtual;
  o.kernel.dpcThread = true;
  Harness h(o);
  h.Bring();
  h.Plug();
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      while (!stop.load()) km::AdvanceTime(160000);
    });
    ASSERT_TRUE(WaitUntil([&] { return h.port->Record().vsyncs > static_cast<uint64_t>(round); }));
    EXPECT_EQ(h.port->StopAdapter(0, /*quiesce=*/false), STATUS_SUCCESS);
    uint64_t after = h.port->Record().vsyncs;
    stop = true;
    ticker.join();
    EXPECT_EQ(km::ArmedTimerCount(), 0u);
    EXPECT_EQ(h.port->Record().vsyncs, after) << "a vsync after StopDevice returned";
    ASSERT_EQ(h.port->StartAdapter(0), STATUS_SUCCESS);  // still connected: plugs at start
    ASSERT_TRUE(h.port->State().vsyncOn);
  }
  h.UnplugMonitor();
  h.TearDown();
  h.ExpectClean();
}

}  // namespace
}  // namespace zelnor::displayport::testing
