// VidPN negotiation, vsync and command completion, devices, contexts and allocations.
#include <cstring>
#include <utility>
#include <vector>

#include "driver_fixture.h"

namespace {

// These tests play the display port's part against an adapter that is already added and started.
// They fill a DDI argument structure, call through kernel.ddi, then check both the returned fields
// and what the fake kernel recorded, such as assigned mode sets, reported interrupts and requested
// DPCs. Parameterised suites cover mode lists, cofunctional pivots and surface sizes; in the last
// of these, the private data written by one DDI is fed to the next. Failure tests make a chosen
// allocation fail, and the leak checks in the base teardown then show whether the driver undid its
// work.
constexpr UINT kTarget = 0xA0008000u;

// Expected sizes in the order the driver must list them, since the tests compare by index: entry
// 13 is 1366 x 768, 15 is 1920 x 1080 and 31 is 2560 x 2560. Adding or moving a size shifts those
// indexes, and the count of 32 is also written out in the tests.
const std::pair<UINT, UINT> kModeSizes[32] = {
    {640, 480},   {800, 600},   {1024, 768},  {1152, 864},  {1400, 1050}, {1600, 1200}, {800, 480},
    {854, 480},   {1280, 768},  {1280, 1024}, {960, 540},   {1280, 720},  {1360, 768},  {1366, 768},
    {1600, 900},  {1920, 1080}, {2560, 1440}, {1232, 800},  {1280, 752},  {1280, 800},  {1440, 900},
    {1680, 1050}, {1920, 1200}, {2560, 1600}, {2048, 1536}, {480, 320},   {960, 640},   {568, 320},
    {1136, 640},  {1334, 750},  {2208, 1242}, {2560, 2560}};

// Gives each test a started adapter. Teardown runs in the reverse order of setup, so the adapter
// is stopped and removed before the base class looks for leaks.
class StartedDriverTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    adapter = AddAndStart(H(0xA));
  }
  void TearDown() override {
    StopAndRemove(adapter);
    DriverTest::TearDown();
  }

  // Builds the single path from source 0 to the target. Stretched and Rotate180 are preset as
  // markers: the tests expect the driver not to offer them, so support bits it rewrote can be told
  // from bits it left alone.
  static D3DKMDT_VIDPN_PRESENT_PATH Path(D3DKMDT_VIDPN_PRESENT_PATH_SCALING scaling = D3DKMDT_VPPS_UNPINNED,
                                         D3DKMDT_VIDPN_PRESENT_PATH_ROTATION rotation = D3DKMDT_VPPR_UNPINNED) {
    D3DKMDT_VIDPN_PRESENT_PATH path{};
    path.VidPnSourceId = 0;
    path.VidPnTargetId = kTarget;
    path.ContentTransformation.Scaling = scaling;
    path.ContentTransformation.Rotation = rotation;
    path.ContentTransformation.ScalingSupport.Stretched = 1;
    path.ContentTransformation.RotationSupport.Rotate180 = 1;
    return path;
  }

  PVOID adapter = nullptr;
};

// ---- modes ---------------------------------------------------------------------------------

class MonitorModesTest : public StartedDriverTest, public ::testing::WithParamInterface<bool> {};

// A set that Windows pre-seeded with 640 x 480 still gets every size.
TEST_P(MonitorModesTest, OffersAllThirtyTwoSizes) {
  fake::MonitorSet set;
  const bool preseeded = GetParam();
  if (preseeded) {
    // Only the size of the seed is filled in and its other fields stay zero, which is why the loop
    // below starts at 1 and not at 0.
    D3DKMDT_MONITOR_SOURCE_MODE seed{};
    seed.VideoSignalInfo.ActiveSize = {640, 480};
    set.modes.push_back(seed);
  }
  DXGKARG_RECOMMENDMONITORMODES arg{};
  arg.VideoPresentTargetId = kTarget;
  arg.hMonitorSourceModeSet = fake::Handle(&set);
  arg.pMonitorSourceModeSetInterface = fake::MonitorSetInterface();
  ASSERT_EQ(kernel.ddi.DxgkDdiRecommendMonitorModes(adapter, &arg), STATUS_SUCCESS);
  // Both variants must end at 32: a seeded 640 x 480 counts as the first size and is not joined by
  // a second one.
  ASSERT_EQ(set.modes.size(), 32u);
  for (size_t i = 1; i < 32; ++i) {
    const D3DKMDT_MONITOR_SOURCE_MODE& m = set.modes[i];
    EXPECT_EQ(m.VideoSignalInfo.ActiveSize.cx, kModeSizes[i].first) << i;
    EXPECT_EQ(m.VideoSignalInfo.ActiveSize.cy, kModeSizes[i].second) << i;
    EXPECT_EQ(m.VideoSignalInfo.TotalSize.cx, kModeSizes[i].first) << i;
    // 60004 / 1000 is 60.004 Hz. The same frequencies and pixel rate are expected for every size
    // checked, however large.
    EXPECT_EQ(m.VideoSignalInfo.VSyncFreq.Numerator, 60004u);
    EXPECT_EQ(m.VideoSignalInfo.VSyncFreq.Denominator, 1000u);
    EXPECT_EQ(m.VideoSignalInfo.HSyncFreq.Numerator, 48363u);
    // Monitor modes expect 6500000 here while target modes expect 65000000 in CofuncTest, so the
    // two cannot share one constant.
    EXPECT_EQ(m.VideoSignalInfo.PixelRate, 6500000u);
    EXPECT_EQ(m.VideoSignalInfo.ScanLineOrdering, D3DDDI_VSSLO_PROGRESSIVE);
    EXPECT_EQ(m.ColorBasis, D3DKMDT_CB_SRGB);
    EXPECT_EQ(m.ColorCoeffDynamicRanges.FourthChannel, 8u);
    EXPECT_EQ(m.Origin, D3DKMDT_MCO_DRIVER);
    EXPECT_EQ(m.Preference, D3DKMDT_MP_NOTPREFERRED);
  }
}

INSTANTIATE_TEST_SUITE_P(Driver, MonitorModesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Preseeded" : "Empty"; });

// ---- cofunctional modality -----------------------------------------------------------------

struct CofuncCase {
  const char* name;
  D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE pivot;
  // A pinned side starts with one chosen mode of 1280 x 800; an unpinned side starts with an empty
  // set.
  bool pinnedSource;
  bool pinnedTarget;
  D3DKMDT_VIDPN_PRESENT_PATH_SCALING scaling;
  D3DKMDT_VIDPN_PRESENT_PATH_ROTATION rotation;
  // True when the driver must build and assign a fresh set for that side, which is the case only
  // if the side is neither pinned nor the pivot.
  bool newSourceSet;
  bool newTargetSet;
  // True when the driver must write new support bits, which is the case only if that
  // transformation is unpinned on the path and is not the pivot.
  bool scalingOffered;
  bool rotationOffered;
};

class CofuncTest : public StartedDriverTest, public ::testing::WithParamInterface<CofuncCase> {};

TEST_P(CofuncTest, FillsWhatIsOpenAndLeavesThePivotAlone) {
  const CofuncCase& c = GetParam();
  fake::VidPn vidpn;
  vidpn.paths.push_back(Path(c.scaling, c.rotation));
  // The test keeps its own pointers to the original sets, so comparing pointers after the call
  // shows whether a set was replaced.
  auto source = std::make_shared<fake::SourceSet>();
  auto target = std::make_shared<fake::TargetSet>();
  if (c.pinnedSource) {
    D3DKMDT_VIDPN_SOURCE_MODE mode{};
    mode.Format.Graphics.PrimSurfSize = {1280, 800};
    source->modes.push_back(mode);
    // An index into modes and not a flag: 0 pins the mode just added.
    source->pinned = 0;
  }
  if (c.pinnedTarget) {
    D3DKMDT_VIDPN_TARGET_MODE mode{};
    mode.VideoSignalInfo.ActiveSize = {1280, 800};
    target->modes.push_back(mode);
    target->pinned = 0;
  }
  vidpn.sourceSets[0] = source;
  vidpn.targetSets[kTarget] = target;

  DXGKARG_ENUMVIDPNCOFUNCMODALITY arg{};
  arg.hConstrainingVidPn = fake::Handle(&vidpn);
  arg.EnumPivotType = c.pivot;
  arg.EnumPivot.VidPnSourceId = 0;
  arg.EnumPivot.VidPnTargetId = kTarget;
  ASSERT_EQ(kernel.ddi.DxgkDdiEnumVidPnCofuncModality(adapter, &arg), STATUS_SUCCESS);

  // Assignments are counted, so a set that is assigned twice fails here as well.
  EXPECT_EQ(vidpn.sourceSetsAssigned, c.newSourceSet ? 1 : 0);
  EXPECT_EQ(vidpn.targetSetsAssigned, c.newTargetSet ? 1 : 0);
  if (c.newSourceSet) {
    const auto& modes = vidpn.sourceSets[0]->modes;
    ASSERT_EQ(modes.size(), 32u);
    EXPECT_EQ(modes[31].Format.Graphics.PrimSurfSize.cx, 2560u);
    // Four bytes per A8R8G8B8 pixel and no padding at the end of a row: 1366 * 4 = 5464.
    EXPECT_EQ(modes[13].Format.Graphics.Stride, 1366u * 4);
    EXPECT_EQ(modes[13].Format.Graphics.PixelFormat, D3DDDIFMT_A8R8G8B8);
    EXPECT_EQ(modes[13].Type, D3DKMDT_RMT_GRAPHICS);
  } else {
    EXPECT_EQ(vidpn.sourceSets[0], source);
  }
  if (c.newTargetSet) {
    const auto& modes = vidpn.targetSets[kTarget]->modes;
    ASSERT_EQ(modes.size(), 32u) << "a pinned source does not narrow the target list";
    EXPECT_EQ(modes[15].VideoSignalInfo.ActiveSize.cx, 1920u);
    // For target modes the total width is 2560 although the active width is 1920, unlike monitor
    // modes, where both widths are equal.
    EXPECT_EQ(modes[15].VideoSignalInfo.TotalSize.cx, 2560u);
    EXPECT_EQ(modes[15].VideoSignalInfo.PixelRate, 65000000u);
  } else {
    EXPECT_EQ(vidpn.targetSets[kTarget], target);
  }

  const bool anyOffer = c.scalingOffered || c.rotationOffered;
  // Scaling and rotation offers must arrive together in one path update. With neither to offer,
  // the driver must not update the path at all.
  ASSERT_EQ(vidpn.supportUpdates.size(), anyOffer ? 1u : 0u);
  if (anyOffer) {
    const auto& t = vidpn.supportUpdates[0].ContentTransformation;
    if (c.scalingOffered) {
      EXPECT_TRUE(t.ScalingSupport.Identity && t.ScalingSupport.Centered);
      // The preset Stretched bit must be gone, so an offer replaces the old support bits and does
      // not just add to them.
      EXPECT_FALSE(t.ScalingSupport.Stretched);
    } else {
      EXPECT_TRUE(t.ScalingSupport.Stretched) << "left as it was";
    }
    if (c.rotationOffered) {
      EXPECT_TRUE(t.RotationSupport.Identity && t.RotationSupport.Rotate90);
      EXPECT_FALSE(t.RotationSupport.Rotate180 || t.RotationSupport.Rotate270);
    } else {
      EXPECT_TRUE(t.RotationSupport.Rotate180) << "left as it was";
    }
  }
}

// The first case leaves everything open. The next six each change one thing, either a pinned mode
// or the pivot, and so close one of the four outcomes. The last case pins both modes, the scaling
// and the rotation, which leaves the driver nothing to assign or offer.
INSTANTIATE_TEST_SUITE_P(
    Driver, CofuncTest,
    ::testing::Values(
        CofuncCase{"NoPivotNothingPinned", D3DKMDT_EPT_NOPIVOT, false, false, D3DKMDT_VPPS_UNPINNED,
                   D3DKMDT_VPPR_UNPINNED, true, true, true, true},
        CofuncCase{"PinnedSourceKept", D3DKMDT_EPT_NOPIVOT, true, false, D3DKMDT_VPPS_UNPINNED, D3DKMDT_VPPR_UNPINNED,
                   false, true, true, true},
        CofuncCase{"PinnedTargetKept", D3DKMDT_EPT_NOPIVOT, false, true, D3DKMDT_VPPS_UNPINNED, D3DKMDT_VPPR_UNPINNED,
                   true, false, true, true},
        CofuncCase{"SourcePivot", D3DKMDT_EPT_VIDPNSOURCE, false, false, D3DKMDT_VPPS_UNPINNED, D3DKMDT_VPPR_UNPINNED,
                   false, true, true, true},
        CofuncCase{"TargetPivot", D3DKMDT_EPT_VIDPNTARGET, false, false, D3DKMDT_VPPS_UNPINNED, D3DKMDT_VPPR_UNPINNED,
                   true, false, true, true},
        CofuncCase{"ScalingPivot", D3DKMDT_EPT_SCALING, false, false, D3DKMDT_VPPS_UNPINNED, D3DKMDT_VPPR_UNPINNED,
                   true, true, false, true},
        CofuncCase{"RotationPivot", D3DKMDT_EPT_ROTATION, false, false, D3DKMDT_VPPS_UNPINNED, D3DKMDT_VPPR_UNPINNED,
                   true, true, true, false},
        CofuncCase{"PortraitPinned", D3DKMDT_EPT_NOPIVOT, true, true, D3DKMDT_VPPS_IDENTITY, D3DKMDT_VPPR_ROTATE90,
                   false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartedDriverTest, CofuncWithAnEmptyTopologyChangesNothing) {
  // This VidPN has neither a path nor a mode set, so there is nothing to fill in, and that must
  // count as success.
  fake::VidPn vidpn;
  DXGKARG_ENUMVIDPNCOFUNCMODALITY arg{};
  arg.hConstrainingVidPn = fake::Handle(&vidpn);
  arg.EnumPivotType = D3DKMDT_EPT_NOPIVOT;
  EXPECT_EQ(kernel.ddi.DxgkDdiEnumVidPnCofuncModality(adapter, &arg), STATUS_SUCCESS);
  EXPECT_EQ(vidpn.sourceSetsAssigned + vidpn.targetSetsAssigned, 0);
}

TEST_F(StartedDriverTest, IsSupportedVidPnNeedsSourceZeroInTheTopology) {
  DXGKARG_ISSUPPORTEDVIDPN arg{};
  EXPECT_EQ(kernel.ddi.DxgkDdiIsSupportedVidPn(adapter, &arg), STATUS_SUCCESS);
  EXPECT_TRUE(arg.IsVidPnSupported) << "a null VidPN is supported";

  fake::VidPn empty;
  arg.hDesiredVidPn = fake::Handle(&empty);
  EXPECT_EQ(kernel.ddi.DxgkDdiIsSupportedVidPn(adapter, &arg), (NTSTATUS)0xC01E0339u);
  // The structure is reused and still held TRUE from the call before, so this shows that the
  // driver writes FALSE even when it returns an error.
  EXPECT_FALSE(arg.IsVidPnSupported);

  fake::VidPn withPath;
  withPath.paths.push_back(Path());
  arg.hDesiredVidPn = fake::Handle(&withPath);
  EXPECT_EQ(kernel.ddi.DxgkDdiIsSupportedVidPn(adapter, &arg), STATUS_SUCCESS);
  EXPECT_TRUE(arg.IsVidPnSupported);
}

// The commit has to look up the pinned mode and the path through the VidPN interfaces, and
// whatever it acquires on the way must be released. The body checks only the status; the release
// is checked by the held-object test in the base teardown.
TEST_F(StartedDriverTest, CommitWalksThePinnedSourcesPathsAndGivesEverythingBack) {
  fake::VidPn vidpn;
  vidpn.paths.push_back(Path(D3DKMDT_VPPS_IDENTITY, D3DKMDT_VPPR_IDENTITY));
  auto source = std::make_shared<fake::SourceSet>();
  D3DKMDT_VIDPN_SOURCE_MODE mode{};
  mode.Format.Graphics.PrimSurfSize = {1280, 800};
  source->modes.push_back(mode);
  source->pinned = 0;
  vidpn.sourceSets[0] = source;

  DXGKARG_COMMITVIDPN arg{};
  arg.hFunctionalVidPn = fake::Handle(&vidpn);
  arg.AffectedVidPnSourceId = 0;
  EXPECT_EQ(kernel.ddi.DxgkDdiCommitVidPn(adapter, &arg), STATUS_SUCCESS);

  // Neither a path nor a source mode set exists here, and the commit must still succeed.
  fake::VidPn noPath;
  arg.hFunctionalVidPn = fake::Handle(&noPath);
  EXPECT_EQ(kernel.ddi.DxgkDdiCommitVidPn(adapter, &arg), STATUS_SUCCESS);

  // Powered off: the VidPN is not looked at at all (its handle is not even valid here).
  arg.hFunctionalVidPn = reinterpret_cast<D3DKMDT_HVIDPN>(0x1);
  arg.Flags.PathPoweredOff = 1;
  EXPECT_EQ(kernel.ddi.DxgkDdiCommitVidPn(adapter, &arg), STATUS_SUCCESS);
}

TEST_F(StartedDriverTest, SmallVidPnDdis) {
  // Null is passed on purpose: this call and the next two must answer with a fixed status, and a
  // driver that read the argument would crash the test.
  EXPECT_EQ(kernel.ddi.DxgkDdiRecommendFunctionalVidPn(adapter, nullptr), (NTSTATUS)0xC01E0323u);
  EXPECT_EQ(kernel.ddi.DxgkDdiRecommendVidPnTopology(adapter, nullptr), (NTSTATUS)0xC01E031Au);
  EXPECT_EQ(kernel.ddi.DxgkDdiUpdateActiveVidPnPresentPath(adapter, nullptr), STATUS_SUCCESS);
  DXGKARG_SETVIDPNSOURCEADDRESS address{};
  address.ContextCount = 2;
  EXPECT_EQ(kernel.ddi.DxgkDdiSetVidPnSourceAddress(adapter, &address), STATUS_SUCCESS);
  DXGKARG_SETVIDPNSOURCEVISIBILITY visibility{};
  visibility.Visible = TRUE;
  EXPECT_EQ(kernel.ddi.DxgkDdiSetVidPnSourceVisibility(adapter, &visibility), STATUS_SUCCESS);
  visibility.VidPnSourceId = 1;
  EXPECT_EQ(kernel.ddi.DxgkDdiSetVidPnSourceVisibility(adapter, &visibility), (NTSTATUS)0xC01E0310u)
      << "only source 0 exists";
}

// ---- vsync and completion ------------------------------------------------------------------

TEST_F(StartedDriverTest, VsyncTimerReportsTheFrameBufferToTheTarget) {
  ASSERT_EQ(kernel.ddi.DxgkDdiControlInterrupt(adapter, DXGK_INTERRUPT_CRTC_VSYNC, TRUE), STATUS_SUCCESS);
  ASSERT_EQ(kernel.ddi.DxgkDdiControlInterrupt(adapter, DXGK_INTERRUPT_CRTC_VSYNC, TRUE), STATUS_SUCCESS);
  int armed = 0;
  for (auto& [timer, state] : kernel.timers) {
    if (!state.armed) continue;
    ++armed;
    // A negative due time is relative and counts 100 ns units, so the first tick comes after
    // 16.6666 ms. The period is in whole milliseconds, so later ticks follow every 16 ms.
    EXPECT_EQ(state.due, -166666);
    EXPECT_EQ(state.period, 16);
    // Two expiries must lead to exactly the two interrupts counted below, one for each tick.
    fake::ExpireTimer(timer);
    fake::ExpireTimer(timer);
  }
  EXPECT_EQ(armed, 1) << "enabling twice re-arms the one timer";
  fake::RunQueuedDpcs();
  ASSERT_EQ(kernel.interrupts.size(), 2u);
  for (const auto& i : kernel.interrupts) {
    EXPECT_EQ(i.InterruptType, DXGK_INTERRUPT_CRTC_VSYNC);
    EXPECT_EQ(i.CrtcVsync.VidPnTargetId, kTarget);
    // The expected address is 4 GiB, just past 32 bits, so a value cut to 32 bits would become
    // zero and fail.
    EXPECT_EQ(i.CrtcVsync.PhysicalAddress.QuadPart, 0x1'0000'0000LL);
  }
  // A vsync tick reports its interrupt without asking the port for a DPC or notifying it; those
  // two calls belong to command completion.
  EXPECT_EQ(kernel.queueDpcCalls + kernel.notifyDpcCalls, 0);
  ASSERT_EQ(kernel.ddi.DxgkDdiControlInterrupt(adapter, DXGK_INTERRUPT_CRTC_VSYNC, FALSE), STATUS_SUCCESS);
  for (auto& [timer, state] : kernel.timers) EXPECT_FALSE(state.armed);

  // The driver reports DMA_COMPLETED itself when commands finish, yet it must refuse to switch
  // that type on here, as it does the other types that are not vsync.
  for (auto type : {DXGK_INTERRUPT_DMA_COMPLETED, DXGK_INTERRUPT_DMA_PREEMPTED, DXGK_INTERRUPT_DMA_FAULTED,
                    (DXGK_INTERRUPT_TYPE)9}) {
    EXPECT_EQ(kernel.ddi.DxgkDdiControlInterrupt(adapter, type, TRUE), STATUS_NOT_IMPLEMENTED);
  }
}

// SubmitCommand queues a fence and asks the port for a DPC; DpcRoutine then drains the queue.
// Three submits make three requests, but a single run must report 11, 12 and 13 and notify once,
// so the number of runs need not match the number of submits.
TEST_F(StartedDriverTest, DpcReportsQueuedFencesInOrderThenNotifiesOnce) {
  for (UINT fence : {11u, 12u, 13u}) {
    DXGKARG_SUBMITCOMMAND submit{};
    submit.SubmissionFenceId = fence;
    ASSERT_EQ(kernel.ddi.DxgkDdiSubmitCommand(adapter, &submit), STATUS_SUCCESS);
  }
  EXPECT_EQ(kernel.queueDpcCalls, 3);
  // The port runs this routine at DISPATCH_LEVEL, so the test calls it at that level too.
  fake::AtDispatch([&] { kernel.ddi.DxgkDdiDpcRoutine(adapter); });
  ASSERT_EQ(kernel.interrupts.size(), 3u);
  for (UINT i = 0; i < 3; ++i) {
    EXPECT_EQ(kernel.interrupts[i].InterruptType, DXGK_INTERRUPT_DMA_COMPLETED);
    EXPECT_EQ(kernel.interrupts[i].DmaCompleted.SubmissionFenceId, 11u + i);
  }
  EXPECT_EQ(kernel.notifyDpcCalls, 1);

  fake::AtDispatch([&] { kernel.ddi.DxgkDdiDpcRoutine(adapter); });
  EXPECT_EQ(kernel.interrupts.size(), 3u);
  EXPECT_EQ(kernel.notifyDpcCalls, 2) << "an empty queue still notifies";
  // 0xA is the handle given to Start in the fixture. Callbacks must carry it, not the driver's own
  // adapter pointer.
  for (auto& [handle, unused] : kernel.callbackHandles) EXPECT_EQ(handle, H(0xA));
}

TEST_F(StartedDriverTest, SubmitWithoutMemoryQueuesNothing) {
  // Resetting the count makes failAllocation relative to this point: 1 fails the next allocation,
  // however many the setup already made.
  kernel.allocations = 0;
  kernel.failAllocation = 1;
  DXGKARG_SUBMITCOMMAND submit{};
  EXPECT_EQ(kernel.ddi.DxgkDdiSubmitCommand(adapter, &submit), STATUS_INSUFFICIENT_RESOURCES);
  // Without a queued fence there is nothing to complete, so no DPC may be requested either.
  EXPECT_EQ(kernel.queueDpcCalls, 0);
  kernel.failAllocation = 0;
}

TEST_F(StartedDriverTest, FenceScanLineAndPresentAnswers) {
  DXGKARG_QUERYCURRENTFENCE fence{};
  EXPECT_EQ(kernel.ddi.DxgkDdiQueryCurrentFence(adapter, &fence), STATUS_SUCCESS);
  // No command was submitted in this test, so 1 is the answer expected even before any work.
  EXPECT_EQ(fence.CurrentFence, 1u);

  DXGKARG_GETSCANLINE scan{};
  EXPECT_EQ(kernel.ddi.DxgkDdiGetScanLine(adapter, &scan), STATUS_SUCCESS);
  EXPECT_TRUE(scan.InVerticalBlank);
  EXPECT_EQ(scan.ScanLine, 1024u);

  // Four entries are allocated but the driver is told of three, so the last one acts as a guard
  // that must keep its 0xAB fill.
  std::vector<D3DDDI_PATCHLOCATIONLIST> patches(4);
  std::memset(patches.data(), 0xAB, patches.size() * sizeof(patches[0]));
  DXGKARG_PRESENT present{};
  present.pPatchLocationListOut = patches.data();
  present.PatchLocationListOutSize = 3;
  EXPECT_EQ(kernel.ddi.DxgkDdiPresent(nullptr, &present), STATUS_SUCCESS);
  EXPECT_EQ(patches[2].PatchOffset, 0u);
  EXPECT_EQ(patches[3].PatchOffset, 0xABABABABu) << "only the entries given are cleared";

  EXPECT_EQ(kernel.ddi.DxgkDdiEscape(adapter, nullptr), (NTSTATUS)0xC000001Du);
  EXPECT_EQ(kernel.ddi.DxgkDdiSetPointerShape(adapter, nullptr), STATUS_NOT_IMPLEMENTED);
  EXPECT_FALSE(kernel.ddi.DxgkDdiInterruptRoutine(adapter, 0));
}

// ---- devices, contexts and allocations -----------------------------------------------------

TEST_F(StartedDriverTest, DeviceAndContextRecords) {
  DXGKARG_CREATEDEVICE device{};
  device.hDevice = H(0xD0);
  ASSERT_EQ(kernel.ddi.DxgkDdiCreateDevice(adapter, &device), STATUS_SUCCESS);
  // On the way in, hDevice is the port's handle. The driver must replace it with its own, which
  // the later context and device calls then receive.
  ASSERT_NE(device.hDevice, H(0xD0));
  DXGKARG_CREATECONTEXT context{};
  ASSERT_EQ(kernel.ddi.DxgkDdiCreateContext(device.hDevice, &context), STATUS_SUCCESS);
  EXPECT_EQ(context.ContextInfo.DmaBufferSize, 256u);
  EXPECT_EQ(context.ContextInfo.DmaBufferSegmentSet, 0u);
  EXPECT_EQ(context.ContextInfo.DmaBufferPrivateDataSize, 96u);
  EXPECT_EQ(context.ContextInfo.AllocationListSize, 128u);
  EXPECT_EQ(context.ContextInfo.PatchLocationListSize, 128u);

  kernel.allocations = 0;
  kernel.failAllocation = 1;
  DXGKARG_CREATECONTEXT failed{};
  EXPECT_EQ(kernel.ddi.DxgkDdiCreateContext(device.hDevice, &failed), STATUS_NO_MEMORY);
  DXGKARG_CREATEDEVICE failedDevice{};
  // failAllocation is still 1, so resetting the count is enough to make this next allocation fail
  // as well.
  kernel.allocations = 0;
  EXPECT_EQ(kernel.ddi.DxgkDdiCreateDevice(adapter, &failedDevice), STATUS_NO_MEMORY);
  kernel.failAllocation = 0;

  // Opening an allocation maps the port's handle to our record.
  int record = 0;
  kernel.handleData[77] = &record;
  DXGK_OPENALLOCATIONINFO info{};
  info.hAllocation = 77;
  DXGKARG_OPENALLOCATION open{};
  open.NumAllocations = 1;
  open.pOpenAllocation = &info;
  EXPECT_EQ(kernel.ddi.DxgkDdiOpenAllocation(device.hDevice, &open), STATUS_SUCCESS);
  EXPECT_EQ(info.hDeviceSpecificAllocation, &record);

  // The context goes first, then the device it was created on. Leaving out either one would leave
  // its record behind for the leak check.
  EXPECT_EQ(kernel.ddi.DxgkDdiDestroyContext(context.hContext), STATUS_SUCCESS);
  EXPECT_EQ(kernel.ddi.DxgkDdiDestroyDevice(device.hDevice), STATUS_SUCCESS);
}

// The driver's private allocation data seen as raw words: 30 words of 4 bytes make the 120 bytes
// the driver asks for. Tests address fields by word index, so a change of layout in the driver
// must be followed here.
struct PrivateData {
  UINT words[30];
};

TEST_F(StartedDriverTest, StandardAllocationDataSizeIsChecked) {
  // Without a buffer the call only reports the size needed; with one, as further down, the driver
  // checks the size and fills the buffer.
  DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA arg{};
  arg.StandardAllocationType = D3DKMDT_STANDARDALLOCATION_SHAREDPRIMARYSURFACE;
  EXPECT_EQ(kernel.ddi.DxgkDdiGetStandardAllocationDriverData(adapter, &arg), STATUS_SUCCESS);
  EXPECT_EQ(arg.AllocationPrivateDriverDataSize, 120u);

  PrivateData data;
  std::memset(&data, 0xAB, sizeof(data));
  D3DKMDT_SHAREDPRIMARYSURFACEDATA primary{1280, 800, D3DDDIFMT_A8R8G8B8, {60004, 1000}, 0};
  arg.pCreateSharedPrimarySurfaceData = &primary;
  arg.pAllocationPrivateDriverData = &data;
  // One word short of 120. The size has to be checked before the first write, which the untouched
  // 0xAB fill confirms.
  arg.AllocationPrivateDriverDataSize = 116;
  EXPECT_EQ(kernel.ddi.DxgkDdiGetStandardAllocationDriverData(adapter, &arg), kInvalidParameter);
  EXPECT_EQ(data.words[0], 0xABABABABu) << "nothing written";
  ASSERT_FALSE(kernel.lines.empty());
  EXPECT_EQ(kernel.lines.back(), "NXVDRWDDM[00-02] DxgkDdiGetStandardAllocationDriverData-- [1] c000000d");

  // The size is valid again, so the refusal below can only come from the unknown type 9.
  arg.AllocationPrivateDriverDataSize = 120;
  arg.StandardAllocationType = (D3DKMDT_STANDARDALLOCATION_TYPE)9;
  EXPECT_EQ(kernel.ddi.DxgkDdiGetStandardAllocationDriverData(adapter, &arg), kInvalidParameter);
}

struct SurfaceCase {
  const char* name;
  D3DKMDT_STANDARDALLOCATION_TYPE type;
  UINT width;
  UINT height;
  SIZE_T size;  // what CreateAllocation reserves
  UINT flags;   // word 27
};

class SurfaceTest : public StartedDriverTest, public ::testing::WithParamInterface<SurfaceCase> {};

// The private data from GetStandardAllocationDriverData sizes the allocation in CreateAllocation.
TEST_P(SurfaceTest, PrivateDataSizesTheAllocation) {
  const SurfaceCase& c = GetParam();
  PrivateData data;
  // The fill makes a word the driver forgets to write show up as 0xABABABAB. Zeroed memory would
  // hide that, above all for the shadow and staging cases, which expect flags of 0.
  std::memset(&data, 0xAB, sizeof(data));
  D3DKMDT_SHAREDPRIMARYSURFACEDATA primary{c.width, c.height, D3DDDIFMT_A8R8G8B8, {60004, 1000}, 0};
  D3DKMDT_SHADOWSURFACEDATA shadow{c.width, c.height, D3DDDIFMT_A8R8G8B8, 0};
  D3DKMDT_STAGINGSURFACEDATA staging{c.width, c.height, 0};
  DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA arg{};
  arg.StandardAllocationType = c.type;
  // These pointers share a union in the DDI structure, so only the one that matches the type may
  // be set; a second assignment would overwrite it.
  if (c.type == D3DKMDT_STANDARDALLOCATION_SHAREDPRIMARYSURFACE) arg.pCreateSharedPrimarySurfaceData = &primary;
  if (c.type == D3DKMDT_STANDARDALLOCATION_SHADOWSURFACE) arg.pCreateShadowSurfaceData = &shadow;
  if (c.type == D3DKMDT_STANDARDALLOCATION_STAGINGSURFACE) arg.pCreateStagingSurfaceData = &staging;
  arg.pAllocationPrivateDriverData = &data;
  arg.AllocationPrivateDriverDataSize = sizeof(data);
  ASSERT_EQ(kernel.ddi.DxgkDdiGetStandardAllocationDriverData(adapter, &arg), STATUS_SUCCESS);

  EXPECT_EQ(data.words[0], c.height) << "height comes first";
  EXPECT_EQ(data.words[1], c.width);
  // The staging structure has no format field, so for that type the driver must supply A8R8G8B8
  // itself.
  EXPECT_EQ(data.words[19], (UINT)D3DDDIFMT_A8R8G8B8);
  EXPECT_EQ(data.words[20], 3u);
  EXPECT_EQ(data.words[23], 1u);
  EXPECT_EQ(data.words[27], c.flags);
  EXPECT_EQ(data.words[29], 1u);
  if (c.type == D3DKMDT_STANDARDALLOCATION_SHAREDPRIMARYSURFACE) {
    EXPECT_EQ(data.words[4], 60004u);
    EXPECT_EQ(data.words[5], 1000u);
  }
  if (c.type == D3DKMDT_STANDARDALLOCATION_SHADOWSURFACE) {
    // Pitch is an output: it went in as 0 and the driver writes it back into the caller's
    // structure, 800 * 4 = 3200 for the shadow case.
    EXPECT_EQ(shadow.Pitch, c.width * 4);
  }
  if (c.type == D3DKMDT_STANDARDALLOCATION_STAGINGSURFACE) {
    EXPECT_EQ(staging.Pitch, c.width * 4);
  }

  DXGK_ALLOCATIONINFO info{};
  info.pPrivateDriverData = &data;
  info.PrivateDriverDataSize = sizeof(data);
  DXGKARG_CREATEALLOCATION create{};
  create.NumAllocations = 1;
  create.pAllocationInfo = &info;
  // An arbitrary handle, set so that the check after the call can show CreateAllocation leaves it
  // unchanged.
  create.hResource = H(0x5);
  ASSERT_EQ(kernel.ddi.DxgkDdiCreateAllocation(adapter, &create), STATUS_SUCCESS);
  EXPECT_EQ(info.Size, c.size);
  EXPECT_EQ(create.hResource, H(0x5));
  EXPECT_NE(info.hAllocation, nullptr);
  EXPECT_EQ(info.AllocationPriority, 0x78000000u);
  EXPECT_EQ(info.Flags.Value, 1u) << "CpuVisible only";
  EXPECT_EQ(info.SupportedReadSegmentSet, 1u);
  EXPECT_EQ(info.SupportedWriteSegmentSet, 1u);
  // The hint must point into the caller's buffer at word 9, byte offset 36, and not at a copy. The
  // private data therefore has to outlive every use of the hint.
  ASSERT_EQ(info.pAllocationUsageHint, reinterpret_cast<DXGK_ALLOCATIONUSAGEHINT*>(&data.words[9]));
  EXPECT_EQ(info.pAllocationUsageHint->Version, 0u);
  EXPECT_EQ(info.pAllocationUsageHint->v1.Format, D3DDDIFMT_A8R8G8B8);
  EXPECT_EQ(info.pAllocationUsageHint->v1.Width, c.width);
  EXPECT_EQ(info.pAllocationUsageHint->v1.Height, c.height);
  EXPECT_EQ(info.pAllocationUsageHint->v1.Pitch, c.width * 4);

  HANDLE list[1] = {info.hAllocation};
  DXGKARG_DESTROYALLOCATION destroy{};
  destroy.NumAllocations = 1;
  destroy.pAllocationList = list;
  EXPECT_EQ(kernel.ddi.DxgkDdiDestroyAllocation(adapter, &destroy), STATUS_SUCCESS);
}

// Sizes are width * height * 4 rounded up to whole 4096-byte pages. 1366 x 768 needs 4196352
// bytes, which is 1024.5 pages, so 1025 pages or 4198400 bytes are expected. 1920 x 1080 fills
// exactly 2025 pages and must not grow by another one. 100 x 50 needs 20000 bytes and gets 5
// pages, 20480 bytes.
INSTANTIATE_TEST_SUITE_P(
    Driver, SurfaceTest,
    ::testing::Values(
        SurfaceCase{"Primary1920x1080", D3DKMDT_STANDARDALLOCATION_SHAREDPRIMARYSURFACE, 1920, 1080, 8294400, 0x8000},
        SurfaceCase{"Primary1366x768", D3DKMDT_STANDARDALLOCATION_SHAREDPRIMARYSURFACE, 1366, 768, 4198400, 0x8000},
        SurfaceCase{"Primary1334x750", D3DKMDT_STANDARDALLOCATION_SHAREDPRIMARYSURFACE, 1334, 750, 4005888, 0x8000},
        SurfaceCase{"Shadow800x600", D3DKMDT_STANDARDALLOCATION_SHADOWSURFACE, 800, 600, 1921024, 0},
        SurfaceCase{"Staging100x50", D3DKMDT_STANDARDALLOCATION_STAGINGSURFACE, 100, 50, 20480, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartedDriverTest, CreateAllocationRefusesForeignDataAndUndoesOnFailure) {
  PrivateData data[2];
  std::memset(data, 0, sizeof(data));
  for (auto& d : data) {
    // Word 0 is the height and word 1 the width, as SurfaceTest checks, so both entries describe
    // an 800 x 600 surface.
    d.words[0] = 600;
    d.words[1] = 800;
  }
  DXGK_ALLOCATIONINFO info[2]{};
  for (int i = 0; i < 2; ++i) {
    info[i].pPrivateDriverData = &data[i];
    info[i].PrivateDriverDataSize = sizeof(data[i]);
  }
  DXGKARG_CREATEALLOCATION create{};
  create.NumAllocations = 2;
  create.pAllocationInfo = info;

  // Only the second entry is wrong, so the refusal must also undo the first. The null handle shows
  // it was withdrawn, and the pool check in teardown shows its memory was freed.
  info[1].PrivateDriverDataSize = 8;
  EXPECT_EQ(kernel.ddi.DxgkDdiCreateAllocation(adapter, &create), kInvalidParameter);
  EXPECT_EQ(info[0].hAllocation, nullptr) << "the first one is given back";
  EXPECT_EQ(info[1].hAllocation, nullptr);

  info[1].PrivateDriverDataSize = sizeof(data[1]);
  kernel.allocations = 0;
  // Lets the first allocation through and fails the second, so the same undo is reached from lack
  // of memory and not only from bad data.
  kernel.failAllocation = 2;
  EXPECT_EQ(kernel.ddi.DxgkDdiCreateAllocation(adapter, &create), STATUS_NO_MEMORY);
  kernel.failAllocation = 0;
  EXPECT_EQ(info[0].hAllocation, nullptr);
  EXPECT_EQ(info[1].hAllocation, nullptr);
}

}  // namespace
