// Vertical sync, submissions, fences and the DPC.
#include <thread>

#include "port_harness.h"

namespace zelnor::displayport::testing {
namespace {

using Work = DisplayPort::Work;

// Submit only queues work and asks for the DPC; completions are recorded when RunQueuedDpcs runs
// it, and one run drains all three fences and then notifies once.
TEST(PortFence, ThreeSubmissionsBeforeOneDpc) {
  Harness h;
  h.Bring();
  h.Plug();
  uint32_t f1 = 0, f2 = 0, f3 = 0;
  ASSERT_EQ(h.port->Submit(Work::kPresent, &f1), STATUS_SUCCESS);
  ASSERT_EQ(h.port->Submit(Work::kRender, &f2), STATUS_SUCCESS);
  ASSERT_EQ(h.port->Submit(Work::kPaging, &f3), STATUS_SUCCESS);
  EXPECT_EQ(km::QueuedDpcCount(), 1u);  // queued once, asked for three times
  PortRecord r = h.port->Record();
  EXPECT_EQ(r.queueDpcCalls, 3u);
  EXPECT_TRUE(r.completedFences.empty());
  EXPECT_EQ(km::RunQueuedDpcs(), 1u);
  r = h.port->Record();
  EXPECT_EQ(r.completedFences, (std::vector<uint32_t>{f1, f2, f3}));
  EXPECT_EQ(r.dpcRoutineRuns, 1u);
  EXPECT_EQ(r.notifyDpcs, 1u);
  // A timeout of zero makes this a poll: it succeeds because f3 was completed by the DPC run
  // above.
  EXPECT_TRUE(h.port->WaitForFence(f3, 0));
  h.UnplugMonitor();
  h.TearDown();
  h.ExpectClean();
}

TEST(PortFence, DpcWithEmptyQueueStillNotifiesOnce) {
  Harness h;
  h.Bring();
  DXGKRNL_INTERFACE iface = h.port->Interface();
  // Asks for the DPC through the port's own callback, so the driver's DPC routine runs without a
  // submission behind it.
  EXPECT_TRUE(iface.DxgkCbQueueDpc(iface.DeviceHandle));
  EXPECT_EQ(km::RunQueuedDpcs(), 1u);
  PortRecord r = h.port->Record();
  EXPECT_EQ(r.notifyDpcs, 1u);
  EXPECT_TRUE(r.completedFences.empty());
  h.TearDown();
  h.ExpectClean();
}

// Fences come back in submission order, strictly increasing, whatever the DPC's timing.
TEST(PortFence, FencesMonotonicAcrossBatches) {
  Harness h;
  h.Bring();
  uint32_t last = 0;
  // Batches of 1 to 8 submissions add up to 36, the count expected below.
  for (int batch = 1; batch <= 8; ++batch) {
    for (int i = 0; i < batch; ++i) {
      Work w = static_cast<Work>(i % 3);
      ASSERT_EQ(h.port->Submit(w, &last), STATUS_SUCCESS);
    }
    km::RunQueuedDpcs();
  }
  PortRecord r = h.port->Record();
  ASSERT_EQ(r.completedFences.size(), 36u);
  // Fence ids start at 1 and rise by one, so entry i holds i + 1; a gap, a repeat or a swap
  // between batches fails here.
  for (size_t i = 0; i < r.completedFences.size(); ++i) EXPECT_EQ(r.completedFences[i], i + 1);
  EXPECT_EQ(last, 36u);
  uint32_t current = 0;
  EXPECT_EQ(h.port->QueryCurrentFence(&current), STATUS_SUCCESS);
  h.TearDown();
  h.ExpectClean();
}

// The port's fence check itself: a completion out of order is recorded.
TEST(PortFence, OutOfOrderCompletionIsRecorded) {
  Harness h;
  h.Bring();
  DXGKRNL_INTERFACE iface = h.port->Interface();
  DXGKARGCB_NOTIFY_INTERRUPT_DATA d{};
  d.InterruptType = DXGK_INTERRUPT_DMA_COMPLETED;
  d.DmaCompleted.SubmissionFenceId = 7;
  KIRQL old;
  // The callback is called directly, bypassing the driver, so the test raises the IRQL to dispatch
  // level itself, the level a DPC runs at.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  iface.DxgkCbNotifyInterrupt(iface.DeviceHandle, &d);  // nothing submitted
  d.DmaCompleted.SubmissionFenceId = 5;
  iface.DxgkCbNotifyInterrupt(iface.DeviceHandle, &d);  // and going backwards
  KeLowerIrql(old);
  auto e = PortErrors();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_NE(e[0].find("fence 7 completed, expected none"), std::string::npos) << e[0];
  EXPECT_NE(e[1].find("not monotonic"), std::string::npos) << e[1];
  // The two provoked errors are removed, so that later reads of the port's error list start from
  // empty.
  ClearPortErrors();
  h.TearDown();
  h.ExpectClean();
}

// Vsync: enabling twice re-arms the one timer, disabling cancels it, and every vsync names the
// target and the frame buffer.
TEST(PortFence, VsyncTimerRearmedAndCancelled) {
  Harness h;
  h.Bring();
  const auto& init = h.port->InitData();
  HANDLE a = h.port->MiniportContext();
  ASSERT_EQ(init.DxgkDdiControlInterrupt(a, DXGK_INTERRUPT_CRTC_VSYNC, TRUE), STATUS_SUCCESS);
  // The first vsync is due 166666 units after arming. Re-arming at 100000 moves it to 266666, so
  // at 200000 nothing has fired; without the move it would have fired at 166666.
  km::AdvanceAndRun(100000);
  ASSERT_EQ(init.DxgkDdiControlInterrupt(a, DXGK_INTERRUPT_CRTC_VSYNC, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(km::ArmedTimerCount(), 1u);
  km::AdvanceAndRun(100000);  // the first due time moved with the re-arm
  EXPECT_EQ(h.port->Record().vsyncs, 0u);
  // 66666 reaches the moved due time and 160000 is one period more, which gives exactly two
  // vsyncs.
  km::AdvanceAndRun(66666 + 160000);
  PortRecord r = h.port->Record();
  EXPECT_EQ(r.vsyncs, 2u);
  EXPECT_EQ(r.lastVsyncTarget, NXVDRWDDM_CHILD_UID);
  EXPECT_EQ(r.lastVsyncAddress, h.port->Info().segments[0].BaseAddress.QuadPart);
  ASSERT_EQ(init.DxgkDdiControlInterrupt(a, DXGK_INTERRUPT_CRTC_VSYNC, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(km::ArmedTimerCount(), 0u);
  // Ten periods pass without a further vsync, so the cancel also stopped the repetition.
  km::AdvanceAndRun(10 * 160000);
  EXPECT_EQ(h.port->Record().vsyncs, 2u);
  EXPECT_EQ(init.DxgkDdiControlInterrupt(a, DXGK_INTERRUPT_DMA_COMPLETED, TRUE), STATUS_NOT_IMPLEMENTED);
  h.TearDown();
  h.ExpectClean();
}

}  // namespace
}  // namespace zelnor::displayport::testing
