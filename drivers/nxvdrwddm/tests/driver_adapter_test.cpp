// The adapter's lifetime and queries, the trace output and the control device, driven through
// the DDI table and the hooked dispatch routines.
#include <cstring>
#include <vector>

#include "driver_fixture.h"
#include "nxvdrwddm/nxvdrwddm_ioctl.h"

namespace nxvdrwddm {
// Declared here by hand, so the parameter types must match the driver's definition exactly; C++
// linkage encodes them in the symbol, and a mismatch shows up as an unresolved name when the tests
// link.
void NxvdrTrace(ULONG Level, ULONG Area, const char* Format, ...);
}

namespace {

// ---- entry ------------------------------------------------------------------------------------

TEST_F(DriverTest, EntryRefusesNullArgumentsAndRegistersTheWin7Table) {
  // A second driver object keeps the refused calls away from the one the fixture loaded. The count
  // of 1 belongs to the entry made before this body, so neither refused call got as far as the
  // initialize routine.
  DRIVER_OBJECT other{};
  EXPECT_EQ(DriverEntry(nullptr, &registry), kInvalidParameter);
  EXPECT_EQ(DriverEntry(&other, nullptr), kInvalidParameter);
  EXPECT_EQ(kernel.initializeCalls, 1);

  const DRIVER_INITIALIZATION_DATA& d = kernel.ddi;
  EXPECT_EQ(d.Version, 0x2005u);
  // The entries have different function types, so each is cast to a plain pointer to fit one
  // array. A failure prints the zero-based position in this list: "entry 3" is
  // DxgkDdiRemoveDevice.
  const void* set[] = {
      (void*)d.DxgkDdiAddDevice, (void*)d.DxgkDdiStartDevice, (void*)d.DxgkDdiStopDevice,
      (void*)d.DxgkDdiRemoveDevice, (void*)d.DxgkDdiDispatchIoRequest, (void*)d.DxgkDdiInterruptRoutine,
      (void*)d.DxgkDdiDpcRoutine, (void*)d.DxgkDdiQueryChildRelations, (void*)d.DxgkDdiQueryChildStatus,
      (void*)d.DxgkDdiQueryDeviceDescriptor, (void*)d.DxgkDdiSetPowerState, (void*)d.DxgkDdiResetDevice,
      (void*)d.DxgkDdiUnload, (void*)d.DxgkDdiQueryInterface, (void*)d.DxgkDdiControlEtwLogging,
      (void*)d.DxgkDdiQueryAdapterInfo, (void*)d.DxgkDdiCreateDevice, (void*)d.DxgkDdiCreateAllocation,
      (void*)d.DxgkDdiDestroyAllocation, (void*)d.DxgkDdiDescribeAllocation,
      (void*)d.DxgkDdiGetStandardAllocationDriverData, (void*)d.DxgkDdiAcquireSwizzlingRange,
      (void*)d.DxgkDdiReleaseSwizzlingRange, (void*)d.DxgkDdiPatch, (void*)d.DxgkDdiSubmitCommand,
      (void*)d.DxgkDdiPreemptCommand, (void*)d.DxgkDdiBuildPagingBuffer, (void*)d.DxgkDdiSetPalette,
      (void*)d.DxgkDdiSetPointerPosition, (void*)d.DxgkDdiSetPointerShape, (void*)d.DxgkDdiResetFromTimeout,
      (void*)d.DxgkDdiRestartFromTimeout, (void*)d.DxgkDdiEscape, (void*)d.DxgkDdiCollectDbgInfo,
      (void*)d.DxgkDdiQueryCurrentFence, (void*)d.DxgkDdiIsSupportedVidPn, (void*)d.DxgkDdiRecommendFunctionalVidPn,
      (void*)d.DxgkDdiEnumVidPnCofuncModality, (void*)d.DxgkDdiSetVidPnSourceAddress,
      (void*)d.DxgkDdiSetVidPnSourceVisibility, (void*)d.DxgkDdiCommitVidPn,
      (void*)d.DxgkDdiUpdateActiveVidPnPresentPath, (void*)d.DxgkDdiRecommendMonitorModes,
      (void*)d.DxgkDdiRecommendVidPnTopology, (void*)d.DxgkDdiGetScanLine, (void*)d.DxgkDdiControlInterrupt,
      (void*)d.DxgkDdiDestroyDevice, (void*)d.DxgkDdiOpenAllocation, (void*)d.DxgkDdiCloseAllocation,
      (void*)d.DxgkDdiRender, (void*)d.DxgkDdiPresent, (void*)d.DxgkDdiCreateContext, (void*)d.DxgkDdiDestroyContext,
  };
  for (size_t i = 0; i < sizeof(set) / sizeof(set[0]); ++i) EXPECT_NE(set[i], nullptr) << "entry " << i;
  // These six entries must stay null in the registered table. Implementing one of them means
  // moving it into the list above.
  EXPECT_EQ(d.DxgkDdiNotifyAcpiEvent, nullptr);
  EXPECT_EQ(d.DxgkDdiStopCapture, nullptr);
  EXPECT_EQ(d.DxgkDdiCreateOverlay, nullptr);
  EXPECT_EQ(d.DxgkDdiUpdateOverlay, nullptr);
  EXPECT_EQ(d.DxgkDdiFlipOverlay, nullptr);
  EXPECT_EQ(d.DxgkDdiDestroyOverlay, nullptr);
}

// A driver unloaded and loaded again in one process starts as a freshly loaded image does:
// whatever the last load left plugged in or started is gone.
struct ReloadCase {
  // Becomes the suffix of the generated test name, so it must be unique within the suite and hold
  // only letters, digits and underscores.
  const char* name;
  bool stopBeforeRemove;  // false: RemoveDevice alone, as after a surprise removal
  bool closeBeforeRemove;  // false: the handle closes after the adapter is gone
};

class ReloadTest : public DriverTest, public ::testing::WithParamInterface<ReloadCase> {};

// The first load connects the monitor and never disconnects it, so the 0 read after the second
// DriverEntry shows that the flag was cleared somewhere between teardown and the new entry. The
// case decides how that teardown runs.
TEST_P(ReloadTest, LoadedAgainTheMonitorIsUnplugged) {
  const ReloadCase& c = GetParam();
  PVOID a = AddAndStart(H(0xA));
  ASSERT_EQ(Irp(IRP_MJ_CREATE), STATUS_SUCCESS);
  ASSERT_EQ(SetConnected(NXVDRWDDM_IOCTL_ENABLE_DISPLAY, 1), STATUS_SUCCESS);
  // Cleanup goes before close, the order in which Windows sends them for a handle. The lambda
  // closes the first load's handle before or after removal, and later the second load's handle.
  auto close = [&] {
    EXPECT_EQ(Irp(IRP_MJ_CLEANUP), STATUS_SUCCESS);
    EXPECT_EQ(Irp(IRP_MJ_CLOSE), STATUS_SUCCESS);
  };
  if (c.closeBeforeRemove) close();
  if (c.stopBeforeRemove) {
    EXPECT_EQ(kernel.ddi.DxgkDdiStopDevice(a), STATUS_SUCCESS);
  }
  EXPECT_EQ(kernel.ddi.DxgkDdiRemoveDevice(a), STATUS_SUCCESS);
  if (!c.closeBeforeRemove) close();
  // Checked only after both the removal and the close, because an open handle keeps the control
  // device alive past the last adapter. It has to be gone before the unload.
  ASSERT_EQ(Control(), nullptr);
  kernel.ddi.DxgkDdiUnload();

  ASSERT_EQ(DriverEntry(&driver, &registry), STATUS_SUCCESS);
  // Add and start are kept apart here so that an open can be tried in between. A "started" state
  // left over from the first load would let that open succeed.
  PVOID b = Add();
  ASSERT_NE(Control(), nullptr);
  EXPECT_EQ(Irp(IRP_MJ_CREATE), kUnsuccessful) << "no adapter of this load has started";
  ASSERT_EQ(Start(b, H(0xB)), STATUS_SUCCESS);
  DXGK_CHILD_STATUS query{};
  query.Type = StatusConnection;
  query.HotPlug.Connected = 1;
  EXPECT_EQ(kernel.ddi.DxgkDdiQueryChildStatus(b, &query, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(query.HotPlug.Connected, 0);
  // The control device of this load serves and reports to this load's adapter.
  kernel.childStatus.clear();
  ASSERT_EQ(Irp(IRP_MJ_CREATE), STATUS_SUCCESS);
  ASSERT_EQ(SetConnected(NXVDRWDDM_IOCTL_ENABLE_DISPLAY, 1), STATUS_SUCCESS);
  ASSERT_EQ(kernel.childStatus.size(), 1u);
  // The first load's adapter started with H(0xA). Seeing H(0xB) proves that the control device did
  // not keep the earlier port handle.
  EXPECT_EQ(kernel.childStatus[0].first, H(0xB));
  SetConnected(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0);
  close();
  StopAndRemove(b);
}

INSTANTIATE_TEST_SUITE_P(Driver, ReloadTest,
                         ::testing::Values(ReloadCase{"StoppedThenRemoved", true, true},
                                           ReloadCase{"RemovedWithoutStop", false, true},
                                           ReloadCase{"HandleClosedAfterRemoval", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- adapter lifetime ----------------------------------------------------------------------

TEST_F(DriverTest, FirstAdapterCreatesTheControlDeviceAndTheLastRemovesIt) {
  PVOID a = Add();
  ASSERT_NE(Control(), nullptr);
  EXPECT_TRUE(kernel.links.count(kLinkName));
  // A driver that creates a device outside DriverEntry must clear this flag itself; while it is
  // set, the I/O manager refuses to open the device.
  EXPECT_EQ(Control()->Flags & DO_DEVICE_INITIALIZING, 0u);
  EXPECT_NE(Control()->Flags & DO_BUFFERED_IO, 0u);
  // Adding the first adapter also replaces the port's create routine in the driver object, which
  // is how opens of the control device reach this driver.
  EXPECT_NE(driver.MajorFunction[IRP_MJ_CREATE], portCreate);

  PVOID b = Add();
  // The second adapter shares the existing control device. The adapter count runs 1, 2, then 1
  // after removing a and 0 after removing b, and only the last step deletes the device.
  EXPECT_EQ(kernel.devices.size(), 1u);
  EXPECT_EQ(Start(a, H(0xA)), STATUS_SUCCESS);
  EXPECT_EQ(Start(b, H(0xB)), STATUS_SUCCESS);
  StopAndRemove(a);
  EXPECT_NE(Control(), nullptr) << "one adapter is still there";
  StopAndRemove(b);
  EXPECT_EQ(Control(), nullptr);
}

TEST_F(DriverTest, FailedFrameBufferStartKeepsNothingAndLeavesThePortCopyAlone) {
  PVOID a = AddAndStart(H(0xA));
  PVOID b = Add();
  // Makes the contiguous memory request inside the start fail. It is switched off straight
  // afterwards so that the rest of the test runs normally.
  kernel.failContiguous = true;
  EXPECT_EQ(Start(b, H(0xB)), kUnsuccessful);
  kernel.failContiguous = false;

  // The control device still talks to the adapter that did start.
  ASSERT_EQ(Irp(IRP_MJ_CREATE), STATUS_SUCCESS);
  ASSERT_EQ(SetConnected(NXVDRWDDM_IOCTL_ENABLE_DISPLAY, 1), STATUS_SUCCESS);
  ASSERT_EQ(kernel.childStatus.size(), 1u);
  // Had the failed start of b overwritten the stored port interface, this report would carry
  // H(0xB) or not arrive at all.
  EXPECT_EQ(kernel.childStatus[0].first, H(0xA));
  SetConnected(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0);
  EXPECT_EQ(Irp(IRP_MJ_CLEANUP), STATUS_SUCCESS);
  EXPECT_EQ(Irp(IRP_MJ_CLOSE), STATUS_SUCCESS);
  // The start of b failed, so it is removed without a stop. Adapter a goes last and takes the
  // control device with it.
  EXPECT_EQ(kernel.ddi.DxgkDdiRemoveDevice(b), STATUS_SUCCESS);
  StopAndRemove(a);
}

TEST_F(DriverTest, FailedStartAloneLeavesTheControlDeviceRefusingOpens) {
  PVOID a = Add();
  kernel.failContiguous = true;
  EXPECT_EQ(Start(a, H(0xA)), kUnsuccessful);
  // A failed start has to free its own allocations, while the block made by AddDevice stays valid
  // until RemoveDevice.
  EXPECT_EQ(kernel.pool.size(), 1u) << "only the adapter block stays";
  EXPECT_EQ(Irp(IRP_MJ_CREATE), kUnsuccessful);
  EXPECT_EQ(kernel.ddi.DxgkDdiRemoveDevice(a), STATUS_SUCCESS);
}

// Every pool allocation of add and start fails in turn; each failure leaves nothing behind and
// the next attempt from scratch works.
TEST_F(DriverTest, PoolFailureAtEachStartupAllocationLeavesNothing) {
  // Each round lets the n-th allocation fail. With one allocation in add and one in start, n = 1
  // fails the add, n = 2 fails the start, and n = 3 is never reached by the counter, so both
  // succeed and the loop ends.
  for (int n = 1;; ++n) {
    // The counter restarts each round so that n is counted from this add and not from allocations
    // of earlier rounds.
    kernel.allocations = 0;
    kernel.failAllocation = n;
    PVOID block = nullptr;
    NTSTATUS added = kernel.ddi.DxgkDdiAddDevice(&pdo, &block);
    if (added != STATUS_SUCCESS) {
      EXPECT_EQ(added, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
      EXPECT_EQ(block, nullptr);
      EXPECT_EQ(Control(), nullptr);
      // A failed add hands out no block, so there is nothing to remove before the next round.
      continue;
    }
    NTSTATUS started = Start(block, H(0xA));
    if (started != STATUS_SUCCESS) {
      EXPECT_EQ(started, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
      EXPECT_EQ(Irp(IRP_MJ_CREATE), kUnsuccessful);
      // A failed start leaves the adapter added. Without this removal the block would stay in the
      // pool and the adapter count would be one too high for the next round.
      EXPECT_EQ(kernel.ddi.DxgkDdiRemoveDevice(block), STATUS_SUCCESS);
      EXPECT_TRUE(kernel.pool.empty()) << "allocation " << n;
      continue;
    }
    kernel.failAllocation = 0;
    StopAndRemove(block);
    // A lower bound, so the driver may gain further startup allocations without breaking the test;
    // each new one simply adds a round.
    EXPECT_GE(n, 3) << "add and start allocate a block and a context";
    break;
  }
}

struct ControlDeviceFailure {
  const char* name;
  // Status forced on creating the device; 0 lets that step succeed. The next field does the same
  // for the symbolic link, which is made after the device.
  NTSTATUS device;
  NTSTATUS link;
};

class ControlDeviceFailureTest : public DriverTest, public ::testing::WithParamInterface<ControlDeviceFailure> {};

// AddDevice undoes everything when the control device cannot be made, so the next AddDevice
// (count back at 1) makes it again.
TEST_P(ControlDeviceFailureTest, AddDeviceUndoesAndTheNextAddRetries) {
  kernel.failCreateDevice = GetParam().device;
  kernel.failCreateLink = GetParam().link;
  // The device status wins when it is set. For LinkNameInvalid it is 0, so the link's status is
  // the one AddDevice must return.
  NTSTATUS expected = GetParam().device ? GetParam().device : GetParam().link;
  // A non-null start value, so the null expected below proves that AddDevice cleared the output on
  // failure.
  PVOID block = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(kernel.ddi.DxgkDdiAddDevice(&pdo, &block), expected);
  EXPECT_EQ(block, nullptr);
  EXPECT_TRUE(kernel.pool.empty());
  // Matters most in the link case, where the device already exists when the link fails and has to
  // be deleted again.
  EXPECT_TRUE(kernel.devices.empty());
  // The dispatch table must hold the port's own routine again, otherwise requests would keep going
  // through hooks with no control device behind them.
  EXPECT_EQ(driver.MajorFunction[IRP_MJ_CREATE], portCreate);

  kernel.failCreateDevice = 0;
  kernel.failCreateLink = 0;
  PVOID a = AddAndStart(H(0xA));
  EXPECT_NE(Control(), nullptr);
  EXPECT_TRUE(kernel.links.count(kLinkName));
  StopAndRemove(a);
}

INSTANTIATE_TEST_SUITE_P(Driver, ControlDeviceFailureTest,
                         ::testing::Values(ControlDeviceFailure{"DeviceNoResources", STATUS_INSUFFICIENT_RESOURCES, 0},
                                           ControlDeviceFailure{"LinkNameInvalid", 0, STATUS_OBJECT_NAME_INVALID}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, StopFlushesAQueuedVsyncBeforeFreeingAndFreesQueuedCompletions) {
  PVOID a = AddAndStart(H(0xA));
  ASSERT_EQ(kernel.ddi.DxgkDdiControlInterrupt(a, DXGK_INTERRUPT_CRTC_VSYNC, TRUE), STATUS_SUCCESS);
  // The fake clock does not run by itself. Expiring the timer by hand queues one DPC, which stays
  // pending so that the stop has something to flush.
  for (auto& [timer, state] : kernel.timers) fake::ExpireTimer(timer);
  ASSERT_EQ(kernel.queuedDpcs.size(), 1u);
  DXGKARG_SUBMITCOMMAND submit{};
  submit.SubmissionFenceId = 7;
  // Two submissions leave two completions queued in the context. Neither is delivered before the
  // stop, so the stop has to free both.
  ASSERT_EQ(kernel.ddi.DxgkDdiSubmitCommand(a, &submit), STATUS_SUCCESS);
  ASSERT_EQ(kernel.ddi.DxgkDdiSubmitCommand(a, &submit), STATUS_SUCCESS);

  // Drops the setup's events so that the list compared below holds only what the stop itself did.
  kernel.events.clear();
  EXPECT_EQ(kernel.ddi.DxgkDdiStopDevice(a), STATUS_SUCCESS);
  // The queued vsync ran while the context was alive, and only then was it freed.
  ASSERT_EQ(kernel.interrupts.size(), 1u);
  EXPECT_EQ(kernel.interrupts[0].InterruptType, DXGK_INTERRUPT_CRTC_VSYNC);
  // The timer is cancelled first so that it cannot queue another DPC after the flush, and the
  // flush comes before any free so that no DPC touches a freed context. All three frees carry the
  // same tag, so their order among themselves is not told apart.
  std::vector<std::string> expected = {"cancel", "flush", "free:ZELN", "free:ZELN", "free:ZELN"};
  EXPECT_EQ(kernel.events, expected) << "timer cancelled, DPCs flushed, two completions and the context freed";
  EXPECT_EQ(kernel.ddi.DxgkDdiRemoveDevice(a), STATUS_SUCCESS);
}

// Removal happens with a running vsync timer, a pending completion and an open handle, the three
// things a stop would normally have dealt with beforehand.
TEST_F(DriverTest, RemoveWithoutStopTearsDownLikeStop) {
  PVOID a = AddAndStart(H(0xA));
  ASSERT_EQ(kernel.ddi.DxgkDdiControlInterrupt(a, DXGK_INTERRUPT_CRTC_VSYNC, TRUE), STATUS_SUCCESS);
  DXGKARG_SUBMITCOMMAND submit{};
  ASSERT_EQ(kernel.ddi.DxgkDdiSubmitCommand(a, &submit), STATUS_SUCCESS);
  ASSERT_EQ(Irp(IRP_MJ_CREATE), STATUS_SUCCESS);

  EXPECT_EQ(kernel.ddi.DxgkDdiRemoveDevice(a), STATUS_SUCCESS);
  // The adapter is gone: the open handle may only close.
  uint32_t on = 1;
  // The request still arrives because the open handle keeps the control device, but with no
  // started adapter it must be refused and must not report a child status.
  EXPECT_EQ(Irp(IRP_MJ_DEVICE_CONTROL, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, &on, sizeof(on)), kUnsuccessful);
  EXPECT_TRUE(kernel.childStatus.empty());
  EXPECT_EQ(Irp(IRP_MJ_CLEANUP), STATUS_SUCCESS);
  EXPECT_EQ(Irp(IRP_MJ_CLOSE), STATUS_SUCCESS);
}

// ---- queries -------------------------------------------------------------------------------

struct RelationsCase {
  const char* name;
  // Size of the output array in bytes, as the caller states it. The two counts after it are whole
  // descriptors: children described, then entries set to zero.
  ULONG bytes;
  int filled;
  int zeroed;
};

class ChildRelationsTest : public DriverTest, public ::testing::WithParamInterface<RelationsCase> {};

TEST_P(ChildRelationsTest, FillsAtMostTheChildrenAndNeverWritesOutside) {
  PVOID a = AddAndStart(H(0xA));
  // Room for three descriptors with 32 guard bytes on each side, all preset to 0xAB. The largest
  // case uses 3 * 28 = 84 bytes, which ends exactly where the rear guard begins.
  std::vector<unsigned char> memory(3 * sizeof(DXGK_CHILD_DESCRIPTOR) + 64, 0xAB);
  auto* array = reinterpret_cast<DXGK_CHILD_DESCRIPTOR*>(memory.data() + 32);
  EXPECT_EQ(kernel.ddi.DxgkDdiQueryChildRelations(a, array, GetParam().bytes), STATUS_SUCCESS);

  for (int i = 0; i < GetParam().filled; ++i) {
    EXPECT_EQ(array[i].ChildDeviceType, TypeVideoOutput);
    EXPECT_EQ(array[i].ChildCapabilities.Type.VideoOutput.InterfaceTechnology, D3DKMDT_VOT_OTHER);
    EXPECT_EQ(array[i].ChildCapabilities.Type.VideoOutput.MonitorOrientationAwareness, D3DKMDT_MOA_NONE);
    EXPECT_EQ(array[i].ChildCapabilities.HpdAwareness, HpdAwarenessInterruptible);
    // The same child id appears in the descriptor query and in the connection reports, so all of
    // them must change together.
    EXPECT_EQ(array[i].ChildUid, 0xA0008000u + i);
  }
  const size_t written = (GetParam().filled + GetParam().zeroed) * sizeof(DXGK_CHILD_DESCRIPTOR);
  const unsigned char* bytes = reinterpret_cast<unsigned char*>(array);
  // The bytes were 0xAB before the call, so zeros here were written by the driver and not left
  // over.
  for (size_t i = GetParam().filled * sizeof(DXGK_CHILD_DESCRIPTOR); i < written; ++i) EXPECT_EQ(bytes[i], 0) << i;
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(memory[i], 0xAB) << "before the array";
  for (size_t i = 32 + written; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xAB) << "after the array, byte " << i;
  StopAndRemove(a);
}

// A descriptor takes 28 bytes, and one entry is kept for the zeroed terminator. So 27 bytes hold
// nothing, 28 only the terminator, 56 the child and the terminator, and 84 the child and two
// zeroed entries, since there is only one child.
INSTANTIATE_TEST_SUITE_P(Driver, ChildRelationsTest,
                         ::testing::Values(RelationsCase{"Empty", 0, 0, 0}, RelationsCase{"ShortOfOne", 27, 0, 0},
                                           RelationsCase{"TerminatorOnly", 28, 0, 1},
                                           RelationsCase{"ChildAndTerminator", 56, 1, 1},
                                           RelationsCase{"RoomForMore", 84, 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, ChildStatusAnswersConnectionRotationAndRefusesOthers) {
  PVOID a = AddAndStart(H(0xA));
  ASSERT_EQ(Irp(IRP_MJ_CREATE), STATUS_SUCCESS);
  DXGK_CHILD_STATUS status{};
  // Both states go through the enable code, because the value in the input decides and not the
  // code. Ending on 0 leaves the monitor unplugged.
  for (uint32_t state : {1u, 0u}) {
    ASSERT_EQ(SetConnected(NXVDRWDDM_IOCTL_ENABLE_DISPLAY, state), STATUS_SUCCESS);
    status.Type = StatusConnection;
    EXPECT_EQ(kernel.ddi.DxgkDdiQueryChildStatus(a, &status, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(status.HotPlug.Connected, state);
  }
  status.Type = StatusRotation;
  // Preset to 90 so that the expected 0 can only come from the driver writing the angle.
  status.Rotation.Angle = 90;
  EXPECT_EQ(kernel.ddi.DxgkDdiQueryChildStatus(a, &status, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(status.Rotation.Angle, 0);
  status.Type = StatusUninitialized;
  EXPECT_EQ(kernel.ddi.DxgkDdiQueryChildStatus(a, &status, TRUE), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(kernel.ddi.DxgkDdiQueryDeviceDescriptor(a, 0xA0008000u, nullptr), (NTSTATUS)0xC01E0401u);
  EXPECT_EQ(kernel.ddi.DxgkDdiQueryInterface(a, nullptr), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Irp(IRP_MJ_CLEANUP), STATUS_SUCCESS);
  EXPECT_EQ(Irp(IRP_MJ_CLOSE), STATUS_SUCCESS);
  StopAndRemove(a);
}

// Packs the arguments into the query structure. The input stays null unless given, and only the
// segment query in AdapterInfoAnswersTheThreeTypes passes one.
NTSTATUS Query(const DRIVER_INITIALIZATION_DATA& d, PVOID a, DXGK_QUERYADAPTERINFOTYPE type, void* out, UINT size,
               void* in = nullptr, UINT inSize = 0) {
  DXGKARG_QUERYADAPTERINFO q{};
  q.Type = type;
  q.pOutputData = out;
  q.OutputDataSize = size;
  q.pInputData = in;
  q.InputDataSize = inSize;
  return d.DxgkDdiQueryAdapterInfo(a, &q);
}

TEST_F(DriverTest, AdapterInfoAnswersTheThreeTypes) {
  PVOID a = AddAndStart(H(0xA));
  uint32_t umd[17];
  // The preset pattern makes the expected zeros meaningful: a word the driver skipped would read
  // 0xABABABAB.
  std::memset(umd, 0xAB, sizeof(umd));
  ASSERT_EQ(Query(kernel.ddi, a, DXGKQAITYPE_UMDRIVERPRIVATE, umd, sizeof(umd)), STATUS_SUCCESS);
  // The fourth word, 0x1900000 or 25 MiB, equals the segment size reported further down; the two
  // must stay in step.
  const uint32_t expectedUmd[17] = {1, 1, 3, 0x1900000, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(std::memcmp(umd, expectedUmd, sizeof(umd)), 0);

  std::vector<unsigned char> caps(sizeof(DXGK_DRIVERCAPS), 0xAB);
  ASSERT_EQ(Query(kernel.ddi, a, DXGKQAITYPE_DRIVERCAPS, caps.data(), caps.size()), STATUS_SUCCESS);
  const auto* c = reinterpret_cast<const DXGK_DRIVERCAPS*>(caps.data());
  EXPECT_EQ(c->HighestAcceptableAddress.QuadPart, -1);
  EXPECT_EQ(c->MaxAllocationListSlotId, 16u);
  EXPECT_EQ(c->PresentationCaps.Value, 3u);
  EXPECT_EQ(c->SchedulingCaps.Value, 1u);
  // These two values are read by byte offset and not by field name, so they also pin the layout of
  // the structure. memcpy avoids an aliased or misaligned read.
  uint32_t word76, word336;
  std::memcpy(&word76, caps.data() + 76, 4);
  std::memcpy(&word336, caps.data() + 336, 4);
  EXPECT_EQ(word76, 2u);
  EXPECT_EQ(word336, 4096u);
  // Two bytes away from the checked fields, preset to 0xAB. Zeros here show that the driver clears
  // the structure and does not just assign some members.
  EXPECT_EQ(caps[100], 0);
  EXPECT_EQ(caps[527], 0);

  // The segment query runs in two passes: with a null descriptor pointer the driver returns only
  // the count, and with a pointer it fills the descriptor and the paging buffer values.
  DXGK_QUERYSEGMENTIN in{};
  DXGK_QUERYSEGMENTOUT out{};
  out.PagingBufferSize = 0x55;
  ASSERT_EQ(Query(kernel.ddi, a, DXGKQAITYPE_QUERYSEGMENT, &out, sizeof(out), &in, sizeof(in)), STATUS_SUCCESS);
  EXPECT_EQ(out.NbSegment, 1u);
  EXPECT_EQ(out.PagingBufferSize, 0x55u) << "first call sets only the count";
  DXGK_SEGMENTDESCRIPTOR segment{};
  out.pSegmentDescriptor = &segment;
  ASSERT_EQ(Query(kernel.ddi, a, DXGKQAITYPE_QUERYSEGMENT, &out, sizeof(out), &in, sizeof(in)), STATUS_SUCCESS);
  EXPECT_EQ(segment.Size, 0x1900000u);
  EXPECT_EQ(segment.CommitLimit, 0x1900000u);
  EXPECT_EQ(segment.BaseAddress.QuadPart, 0x1'0000'0000LL);
  EXPECT_EQ(segment.CpuTranslatedAddress.QuadPart, 0x1'0000'0000LL);
  EXPECT_EQ(segment.Flags.Value, 4u) << "CpuVisible only";
  EXPECT_EQ(out.PagingBufferSegmentId, 0u);
  EXPECT_EQ(out.PagingBufferSize, 256u);

  EXPECT_EQ(Query(kernel.ddi, a, (DXGK_QUERYADAPTERINFOTYPE)3, umd, sizeof(umd)), STATUS_NOT_SUPPORTED);
  StopAndRemove(a);
}

struct ShortOutputCase {
  const char* name;
  DXGK_QUERYADAPTERINFOTYPE type;
  // The size claimed to the driver, smaller than the answer for that type. The real buffer is
  // larger, so an overrun lands in checked memory.
  UINT size;
};

class ShortOutputTest : public DriverTest, public ::testing::WithParamInterface<ShortOutputCase> {};

TEST_P(ShortOutputTest, WritesNothingBeyondOutputDataSize) {
  PVOID a = AddAndStart(H(0xA));
  std::vector<unsigned char> out(1024, 0xAB);
  NTSTATUS status = Query(kernel.ddi, a, GetParam().type, out.data(), GetParam().size);
  EXPECT_EQ(status, kInvalidParameter);
  for (size_t i = GetParam().size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << "byte " << i;
  StopAndRemove(a);
}

// The private data takes 17 words of 4 bytes, 68 in all, so 64 is one word short. The other two
// sizes likewise end inside their structures.
INSTANTIATE_TEST_SUITE_P(Driver, ShortOutputTest,
                         ::testing::Values(ShortOutputCase{"UmdPrivate", DXGKQAITYPE_UMDRIVERPRIVATE, 64},
                                           ShortOutputCase{"DriverCaps", DXGKQAITYPE_DRIVERCAPS, 300},
                                           ShortOutputCase{"Segment", DXGKQAITYPE_QUERYSEGMENT, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- trace output --------------------------------------------------------------------------

struct TraceCase {
  const char* name;
  ULONG level;
  ULONG area;
  const char* expected;  // null: nothing printed
};

class TraceTest : public DriverTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(TraceTest, PrintsByLevelAndArea) {
  // One 32-bit and one 64-bit argument: if the 64-bit value were read with the wrong width, the
  // printed hex digits would differ. %I64x is the Microsoft form of the length prefix.
  nxvdrwddm::NxvdrTrace(GetParam().level, GetParam().area, "value %d, wide 0x%I64x", 42, 0x1122334455667788ULL);
  if (GetParam().expected) {
    ASSERT_EQ(kernel.lines.size(), 1u);
    EXPECT_EQ(kernel.lines[0], GetParam().expected);
  } else {
    EXPECT_TRUE(kernel.lines.empty());
  }
}

// Levels 0 and 2 print whatever the area, level 3 prints for area 0x8 but not for 0x1001, and
// levels 4 and 5 print nothing here. The second number in the bracket is the level.
INSTANTIATE_TEST_SUITE_P(
    Driver, TraceTest,
    ::testing::Values(TraceCase{"Failure", 2, 0x10, "NXVDRWDDM[00-02] value 42, wide 0x1122334455667788"},
                      TraceCase{"FailureOutsideTheAreas", 0, 0x1000, "NXVDRWDDM[00-00] value 42, wide 0x1122334455667788"},
                      TraceCase{"Warning", 3, 0x8, "NXVDRWDDM[00-03] value 42, wide 0x1122334455667788"},
                      TraceCase{"WarningOutsideTheAreas", 3, 0x1001, nullptr}, TraceCase{"Details", 4, 0x1, nullptr},
                      TraceCase{"EntryExit", 5, 0x2, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, TraceReportsAFormattingFailureAndIgnoresANullFormat) {
  // Longer than the trace buffer, so formatting ends with STATUS_BUFFER_OVERFLOW (0x80000005). The
  // cut text is dropped and only the failure line is printed; the null format adds no line, which
  // leaves one in total.
  std::string longText(1100, 'x');
  nxvdrwddm::NxvdrTrace(2, 1, "%s", longText.c_str());
  nxvdrwddm::NxvdrTrace(2, 1, nullptr);
  ASSERT_EQ(kernel.lines.size(), 1u);
  EXPECT_EQ(kernel.lines[0], "NXVDRWDDM: RtlStringCbVPrintfA failed 0x80000005");
}

TEST_F(DriverTest, AddAndRemovePrintTheCountAsFourCalls) {
  PVOID a = Add();
  std::vector<std::string> first(kernel.dbgCalls.begin(), kernel.dbgCalls.begin() + 4);
  // The prefix, function name, count and line end are separate print calls, and their order is
  // part of what is checked. The count is printed after it changes: 1 after the add, 0 after the
  // removal. Later output is ignored.
  std::vector<std::string> expected = {"[nxvdrwddm]", "[DxgkDdiAddDevice] ", "Globals.TotalDeviceCnt: 1", "\n"};
  EXPECT_EQ(first, expected);
  kernel.dbgCalls.clear();
  EXPECT_EQ(kernel.ddi.DxgkDdiRemoveDevice(a), STATUS_SUCCESS);
  ASSERT_GE(kernel.dbgCalls.size(), 4u);
  expected = {"[nxvdrwddm]", "[DxgkDdiRemoveDevice] ", "Globals.TotalDeviceCnt: 0", "\n"};
  EXPECT_EQ(std::vector<std::string>(kernel.dbgCalls.begin(), kernel.dbgCalls.begin() + 4), expected);
}

// ---- control device ------------------------------------------------------------------------

TEST_F(DriverTest, ControlDeviceServesOnlyWhileAnAdapterIsStarted) {
  PVOID a = Add();
  uint32_t on = 1;
  // Adding an adapter creates the device, but opens and control requests are refused until a
  // start, and control requests again after the stop.
  EXPECT_EQ(Irp(IRP_MJ_CREATE), kUnsuccessful);
  EXPECT_EQ(Irp(IRP_MJ_DEVICE_CONTROL, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, &on, 4), kUnsuccessful);
  ASSERT_EQ(Start(a, H(0xA)), STATUS_SUCCESS);
  ASSERT_EQ(Irp(IRP_MJ_CREATE), STATUS_SUCCESS);
  EXPECT_EQ(kernel.ddi.DxgkDdiStopDevice(a), STATUS_SUCCESS);
  EXPECT_EQ(Irp(IRP_MJ_DEVICE_CONTROL, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, &on, 4), kUnsuccessful);
  // A handle opened before the stop still closes cleanly.
  EXPECT_EQ(Irp(IRP_MJ_CLEANUP), STATUS_SUCCESS);
  EXPECT_EQ(Irp(IRP_MJ_CLOSE), STATUS_SUCCESS);
  EXPECT_EQ(kernel.ddi.DxgkDdiRemoveDevice(a), STATUS_SUCCESS);
}

struct IoctlCase {
  const char* name;
  ULONG code;
  std::vector<unsigned char> input;
  // Status the request must complete with. EmptyInput and OtherDriversCode are refused in
  // different ways, so the two are told apart here.
  NTSTATUS status;
  int connected;  // -1: no child status sent
};

class IoctlTest : public DriverTest, public ::testing::WithParamInterface<IoctlCase> {};

TEST_P(IoctlTest, SetsTheConnectionFromTheFirstInputByte) {
  PVOID a = AddAndStart(H(0xA));
  ASSERT_EQ(Irp(IRP_MJ_CREATE), STATUS_SUCCESS);
  // Puts the connection at a known 0 first. This sends a report of its own, which the next line
  // drops so that only the request under test is counted.
  ASSERT_EQ(SetConnected(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0), STATUS_SUCCESS);
  kernel.childStatus.clear();

  const IoctlCase& c = GetParam();
  EXPECT_EQ(Irp(IRP_MJ_DEVICE_CONTROL, c.code, c.input.empty() ? nullptr : c.input.data(), c.input.size()), c.status);
  DXGK_CHILD_STATUS query{};
  query.Type = StatusConnection;
  // Reads the state back through the port's query, so the stored flag and the report sent out are
  // checked separately.
  kernel.ddi.DxgkDdiQueryChildStatus(a, &query, TRUE);
  if (c.connected < 0) {
    EXPECT_TRUE(kernel.childStatus.empty());
    EXPECT_EQ(query.HotPlug.Connected, 0) << "state untouched";
  } else {
    ASSERT_EQ(kernel.childStatus.size(), 1u);
    EXPECT_EQ(kernel.childStatus[0].first, H(0xA));
    EXPECT_EQ(kernel.childStatus[0].second.Type, StatusConnection);
    EXPECT_EQ(kernel.childStatus[0].second.ChildUid, 0xA0008000u);
    EXPECT_EQ(kernel.childStatus[0].second.HotPlug.Connected, c.connected);
    EXPECT_EQ(query.HotPlug.Connected, c.connected);
  }
  SetConnected(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0);
  EXPECT_EQ(Irp(IRP_MJ_CLEANUP), STATUS_SUCCESS);
  EXPECT_EQ(Irp(IRP_MJ_CLOSE), STATUS_SUCCESS);
  StopAndRemove(a);
}

// The input {0, 1, 1, 1} must disconnect: read as a 32-bit value it would be nonzero and connect.
// A single byte is enough input, and no input at all is refused.
INSTANTIATE_TEST_SUITE_P(
    Driver, IoctlTest,
    ::testing::Values(IoctlCase{"Enable", NXVDRWDDM_IOCTL_ENABLE_DISPLAY, {1, 0, 0, 0}, STATUS_SUCCESS, 1},
                      IoctlCase{"DisableCodeWithOneConnects", NXVDRWDDM_IOCTL_DISABLE_DISPLAY, {1, 0, 0, 0},
                                STATUS_SUCCESS, 1},
                      IoctlCase{"EnableCodeWithZeroDisconnects", NXVDRWDDM_IOCTL_ENABLE_DISPLAY, {0, 1, 1, 1},
                                STATUS_SUCCESS, 0},
                      IoctlCase{"OneByte", NXVDRWDDM_IOCTL_ENABLE_DISPLAY, {1}, STATUS_SUCCESS, 1},
                      IoctlCase{"EmptyInput", NXVDRWDDM_IOCTL_ENABLE_DISPLAY, {}, STATUS_INVALID_PARAMETER, -1},
                      IoctlCase{"OtherDriversCode", NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF, {1, 0, 0, 0}, kUnsuccessful, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver stores the new state before it tells the port and does not roll it back when the port
// reports an error, so a later query answers 1 although the request failed.
TEST_F(DriverTest, ChildStatusFailureIsReturnedWithTheFlagAlreadySet) {
  PVOID a = AddAndStart(H(0xA));
  ASSERT_EQ(Irp(IRP_MJ_CREATE), STATUS_SUCCESS);
  kernel.indicateStatus = STATUS_INVALID_HANDLE;
  EXPECT_EQ(SetConnected(NXVDRWDDM_IOCTL_ENABLE_DISPLAY, 1), STATUS_INVALID_HANDLE);
  DXGK_CHILD_STATUS query{};
  query.Type = StatusConnection;
  kernel.ddi.DxgkDdiQueryChildStatus(a, &query, TRUE);
  EXPECT_EQ(query.HotPlug.Connected, 1);
  kernel.indicateStatus = 0;
  SetConnected(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0);
  EXPECT_EQ(Irp(IRP_MJ_CLEANUP), STATUS_SUCCESS);
  EXPECT_EQ(Irp(IRP_MJ_CLOSE), STATUS_SUCCESS);
  StopAndRemove(a);
}

TEST_F(DriverTest, OtherDevicesRequestsGoToThePort) {
  PVOID a = AddAndStart(H(0xA));
  // Not the control device, so the hooks must pass its requests on. The status expected below
  // comes from the port's routine, and the count of 4 shows one forwarded call for each major
  // function.
  DEVICE_OBJECT adapterDevice{};
  for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
    EXPECT_EQ(fake::SendIrp(&driver, &adapterDevice, major), STATUS_INVALID_DEVICE_REQUEST);
  }
  EXPECT_EQ(kernel.portDispatchCalls, 4);
  StopAndRemove(a);
}

// Handles are counted: the device outlives the last adapter until its last handle closes,
// whichever closes first.
class HandleOrderTest : public DriverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HandleOrderTest, LastCloseAfterRemovalDeletesTheDevice) {
  PVOID a = AddAndStart(H(0xA));
  ASSERT_EQ(Irp(IRP_MJ_CREATE), STATUS_SUCCESS);
  ASSERT_EQ(Irp(IRP_MJ_CREATE), STATUS_SUCCESS);
  // Both paths leave exactly one handle open for the final cleanup and close, which must then
  // delete the device.
  const bool closeOneFirst = GetParam();
  if (closeOneFirst) {
    EXPECT_EQ(Irp(IRP_MJ_CLEANUP), STATUS_SUCCESS);
    EXPECT_EQ(Irp(IRP_MJ_CLOSE), STATUS_SUCCESS);
  }
  StopAndRemove(a);
  ASSERT_NE(Control(), nullptr) << "a handle is still open";
  EXPECT_TRUE(kernel.links.count(kLinkName));
  if (!closeOneFirst) {
    EXPECT_EQ(Irp(IRP_MJ_CLEANUP), STATUS_SUCCESS);
    EXPECT_EQ(Irp(IRP_MJ_CLOSE), STATUS_SUCCESS);
    ASSERT_NE(Control(), nullptr) << "the second handle is still open";
    // The hook has to outlive the last adapter. If the port's routine were back in this slot, the
    // final close would never reach the driver and the device would stay.
    EXPECT_NE(driver.MajorFunction[IRP_MJ_CLOSE], portCreate);
  }
  EXPECT_EQ(Irp(IRP_MJ_CLEANUP), STATUS_SUCCESS);
  EXPECT_EQ(Irp(IRP_MJ_CLOSE), STATUS_SUCCESS);
  EXPECT_EQ(Control(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Driver, HandleOrderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OneClosedBeforeRemoval" : "BothAfterRemoval"; });

TEST_F(DriverTest, NewAdapterReusesAControlDeviceAwaitingItsLastClose) {
  PVOID a = AddAndStart(H(0xA));
  ASSERT_EQ(Irp(IRP_MJ_CREATE), STATUS_SUCCESS);
  StopAndRemove(a);
  // Kept to compare by address: the new adapter must find this same object, not a replacement.
  PDEVICE_OBJECT waiting = Control();
  ASSERT_NE(waiting, nullptr);

  // The name is still taken by our own device: the new adapter keeps using it.
  PVOID b = AddAndStart(H(0xB));
  EXPECT_EQ(Control(), waiting);
  uint32_t on = 1;
  // Sent without a new open, through the handle opened while a was there. It now acts on b, so the
  // report carries H(0xB).
  EXPECT_EQ(Irp(IRP_MJ_DEVICE_CONTROL, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, &on, 4), STATUS_SUCCESS);
  ASSERT_EQ(kernel.childStatus.size(), 1u);
  EXPECT_EQ(kernel.childStatus[0].first, H(0xB));
  SetConnected(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0);
  EXPECT_EQ(Irp(IRP_MJ_CLEANUP), STATUS_SUCCESS);
  EXPECT_EQ(Irp(IRP_MJ_CLOSE), STATUS_SUCCESS);
  // This was the last handle, but the adapter count is back at 1, so the close must not delete the
  // device. Removing b does that.
  EXPECT_NE(Control(), nullptr) << "an adapter is there again";
  StopAndRemove(b);
  EXPECT_EQ(Control(), nullptr);
}

}  // namespace
