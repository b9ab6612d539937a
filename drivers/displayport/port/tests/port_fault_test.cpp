// Faults that show at the port level: start-up and teardown going wrong, the control device's
// bookkeeping, the allocation DDIs' input checks, stale handles, and pool exhaustion at every
// allocation of start-up.
#include <string.h>

#include "port_harness.h"

namespace zelnor::displayport::testing {
namespace {

UNICODE_STRING U(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

bool ChildConnected(Harness& h) {
  DXGK_CHILD_STATUS cs{};
  cs.Type = StatusConnection;
  cs.ChildUid = NXVDRWDDM_CHILD_UID;
  EXPECT_EQ(h.port->InitData().DxgkDdiQueryChildStatus(h.port->MiniportContext(), &cs, TRUE), STATUS_SUCCESS);
  return cs.HotPlug.Connected != 0;
}

// A start whose frame buffer cannot be had fails, and the control device keeps refusing opens:
// nothing may reach dxgkrnl with the DeviceHandle of an adapter that never started.
TEST(PortFault, FailedStartLeavesControlDeviceRefusing) {
  Harness h;
  ASSERT_EQ(h.Load(), STATUS_SUCCESS);
  ASSERT_EQ(h.port->AddAdapter(), STATUS_SUCCESS);
  km::FailContiguousAllocation(1);
  EXPECT_EQ(h.port->StartAdapter(0), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(h.port->State().started);
  FILE_OBJECT* f = nullptr;
  EXPECT_EQ(km::IoOpen(kControlLink, &f), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(f, nullptr);
  // The handle given to the failed start is dead: using it is caught, not followed.
  DXGKRNL_INTERFACE iface = h.port->Interface();
  DXGK_CHILD_STATUS cs{};
  cs.Type = StatusConnection;
  cs.ChildUid = NXVDRWDDM_CHILD_UID;
  cs.HotPlug.Connected = TRUE;
  EXPECT_NE(iface.DxgkCbIndicateChildStatus(iface.DeviceHandle, &cs), STATUS_SUCCESS);
  EXPECT_TRUE(Harness::AnyErrorContains("stale DeviceHandle"));
  ClearPortErrors();
  // dxgkrnl removes an adapter whose start failed, without a stop.
  EXPECT_EQ(h.port->RemoveAdapter(0), STATUS_SUCCESS);
  EXPECT_EQ(h.port->Unload(), STATUS_SUCCESS);
  h.ExpectClean();
}

// A callback with the DeviceHandle of a removed adapter is recorded, not a crash.
TEST(PortFault, StaleDeviceHandleAfterRemove) {
  Harness h;
  h.Bring();
  DXGKRNL_INTERFACE iface = h.port->Interface();
  h.TearDown();
  DXGK_CHILD_STATUS cs{};
  cs.Type = StatusConnection;
  cs.ChildUid = NXVDRWDDM_CHILD_UID;
  EXPECT_EQ(iface.DxgkCbIndicateChildStatus(iface.DeviceHandle, &cs), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(iface.DxgkCbQueueDpc(iface.DeviceHandle));
  auto errors = PortErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("DxgkCbIndicateChildStatus with a stale DeviceHandle"), std::string::npos);
  EXPECT_NE(errors[1].find("DxgkCbQueueDpc with a stale DeviceHandle"), std::string::npos);
  ClearPortErrors();
  h.ExpectClean();
}

// The control device's link cannot be made: AddDevice fails, and everything it made is undone,
// so a later AddDevice creates the control device afresh.
TEST(PortFault, LinkFailureUndoesAddDevice) {
  Harness h;
  ASSERT_EQ(h.Load(), STATUS_SUCCESS);
  DRIVER_OBJECT* d = h.port->DriverObject();
  const PDRIVER_DISPATCH dxgkrnl[] = {d->MajorFunction[IRP_MJ_CREATE], d->MajorFunction[IRP_MJ_CLOSE],
                                      d->MajorFunction[IRP_MJ_CLEANUP], d->MajorFunction[IRP_MJ_DEVICE_CONTROL]};
  UNICODE_STRING link = U(kControlLink);
  UNICODE_STRING other = U(u"\\Device\\SomethingElse");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &other), STATUS_SUCCESS);
  EXPECT_EQ(h.port->AddAdapter(), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(km::FindDevice(kControlDevice), nullptr);
  EXPECT_TRUE(km::PoolInUse().empty()) << km::PoolLeakReport();
  EXPECT_EQ(d->MajorFunction[IRP_MJ_CREATE], dxgkrnl[0]) << "the driver's hooks stayed in place";
  EXPECT_EQ(d->MajorFunction[IRP_MJ_CLOSE], dxgkrnl[1]);
  EXPECT_EQ(d->MajorFunction[IRP_MJ_CLEANUP], dxgkrnl[2]);
  EXPECT_EQ(d->MajorFunction[IRP_MJ_DEVICE_CONTROL], dxgkrnl[3]);
  ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);

  int index = -1;
  ASSERT_EQ(h.port->AddAdapter(&index), STATUS_SUCCESS);
  EXPECT_NE(km::FindDevice(kControlDevice), nullptr) << "the adapter count stayed raised";
  ASSERT_EQ(h.port->StartAdapter(index), STATUS_SUCCESS);
  ASSERT_EQ(h.Control(NXVDRWDDM_IOCTL_ENABLE_DISPLAY, 1), STATUS_SUCCESS);
  h.port->WaitIdle();
  EXPECT_TRUE(h.port->State(index).connected);
  ASSERT_EQ(h.Control(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0), STATUS_SUCCESS);
  h.port->WaitIdle();
  EXPECT_EQ(h.port->StopAdapter(index), STATUS_SUCCESS);
  EXPECT_EQ(h.port->RemoveAdapter(index), STATUS_SUCCESS);
  EXPECT_EQ(h.port->Unload(), STATUS_SUCCESS);
  h.ExpectClean();
}

// StopDevice while a vsync DPC is queued: the DPC must not run on freed memory (ASan) and
// nothing may stay queued.
TEST(PortFault, StopWithVsyncDpcQueued) {
  Harness h;
  h.Bring();
  h.Plug();
  ASSERT_EQ(km::AdvanceTime(166666), 0);
  ASSERT_EQ(km::QueuedDpcCount(), 1u);
  EXPECT_EQ(h.port->StopAdapter(0, /*quiesce=*/false), STATUS_SUCCESS);
  EXPECT_EQ(km::QueuedDpcCount(), 0u);
  EXPECT_EQ(km::ArmedTimerCount(), 0u);
  EXPECT_EQ(km::RunQueuedDpcs(), 0u);
  EXPECT_EQ(h.Control(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0), STATUS_UNSUCCESSFUL);  // stopped
  ASSERT_EQ(h.port->StartAdapter(0), STATUS_SUCCESS);  // connected flag kept: plugs at start
  h.UnplugMonitor();
  h.TearDown();
  h.ExpectClean();
}

// RemoveDevice without a StopDevice: the timer, the frame buffer, the context and the
// completion records still queued go all the same.
TEST(PortFault, RemoveWithoutStop) {
  Harness h;
  h.Bring();
  const auto& init = h.port->InitData();
  ASSERT_EQ(init.DxgkDdiControlInterrupt(h.port->MiniportContext(), DXGK_INTERRUPT_CRTC_VSYNC, TRUE), STATUS_SUCCESS);
  ASSERT_EQ(h.port->Submit(DisplayPort::Work::kRender), STATUS_SUCCESS);
  ASSERT_EQ(h.port->Submit(DisplayPort::Work::kPaging), STATUS_SUCCESS);
  EXPECT_EQ(km::ArmedTimerCount(), 1u);
  EXPECT_EQ(h.port->RemoveAdapter(0), STATUS_SUCCESS);
  EXPECT_EQ(km::ArmedTimerCount(), 0u);
  EXPECT_EQ(km::QueuedDpcCount(), 0u);
  EXPECT_EQ(km::ContiguousBlocksInUse(), 0u);
  EXPECT_TRUE(h.port->Record().completedFences.empty());
  EXPECT_EQ(h.port->Unload(), STATUS_SUCCESS);
  h.ExpectClean();
}

// Child relations with less room than dxgkrnl gives: never a write outside the array.
struct RelationsCase {
  const char* name;
  ULONG bytes;
  int filled;  // entries with the child
};
class ChildRelations : public ::testing::TestWithParam<RelationsCase> {};

TEST_P(ChildRelations, WritesOnlyInsideTheArray) {
  Harness h;
  h.Bring();
  constexpr size_t kGuard = 64;
  std::vector<uint8_t> buf(kGuard + GetParam().bytes + kGuard, 0xEE);
  auto* arr = reinterpret_cast<DXGK_CHILD_DESCRIPTOR*>(buf.data() + kGuard);
  NTSTATUS st = h.port->InitData().DxgkDdiQueryChildRelations(h.port->MiniportContext(), arr, GetParam().bytes);
  EXPECT_EQ(st, STATUS_SUCCESS);
  for (size_t i = 0; i < kGuard; ++i) {
    ASSERT_EQ(buf[i], 0xEE) << "written before the array at " << i;
    ASSERT_EQ(buf[kGuard + GetParam().bytes + i], 0xEE) << "written after the array";
  }
  size_t n = GetParam().bytes / sizeof(DXGK_CHILD_DESCRIPTOR);
  for (size_t i = 0; i < n; ++i) {
    DXGK_CHILD_DESCRIPTOR d;
    memcpy(&d, buf.data() + kGuard + i * sizeof d, sizeof d);
    if (static_cast<int>(i) < GetParam().filled) {
      EXPECT_EQ(d.ChildUid, NXVDRWDDM_CHILD_UID + i);
      EXPECT_EQ(d.ChildCapabilities.HpdAwareness, HpdAwarenessInterruptible);
    } else {
      DXGK_CHILD_DESCRIPTOR zero{};
      EXPECT_EQ(memcmp(&d, &zero, sizeof d), 0) << "entry " << i << " not zeroed";
    }
  }
  h.TearDown();
  h.ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(Port, ChildRelations,
                         ::testing::Values(RelationsCase{"NoRoom", 0, 0}, RelationsCase{"LessThanOne", 20, 0},
                                           RelationsCase{"OnlyTheTerminator", 28, 0},
                                           RelationsCase{"ChildAndTerminator", 56, 1},
                                           RelationsCase{"MoreRoomThanChildren", 4 * 28 + 5, 1}),
                         [](const auto& i) { return std::string(i.param.name); });

// Standard allocations: private data checked, staging and shadow surfaces sized from their own
// width and height, their format A8R8G8B8.
struct StdAllocCase {
  const char* name;
  D3DKMDT_STANDARDALLOCATION_TYPE type;
  UINT width, height;
  UINT pitch;        // expected back (0: not returned)
  SIZE_T allocSize;  // CreateAllocation's Size
};
class StandardAllocation : public ::testing::TestWithParam<StdAllocCase> {};

TEST_P(StandardAllocation, SizedFromItsOwnData) {
  Harness h;
  h.Bring();
  const auto& c = GetParam();
  const auto& init = h.port->InitData();
  HANDLE adapter = h.port->MiniportContext();
  D3DKMDT_SHAREDPRIMARYSURFACEDATA prim{c.width, c.height, D3DDDIFMT_A8R8G8B8, {60004, 1000}, 0};
  D3DKMDT_SHADOWSURFACEDATA shadow{c.width, c.height, D3DDDIFMT_A8R8G8B8, 0};
  D3DKMDT_STAGINGSURFACEDATA staging{c.width, c.height, 0};
  uint32_t priv[30];
  memset(priv, 0x5A, sizeof priv);  // stale words must not leak into the answer
  DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA g{};
  g.StandardAllocationType = c.type;
  if (c.type == D3DKMDT_STANDARDALLOCATION_SHAREDPRIMARYSURFACE) g.pCreateSharedPrimarySurfaceData = &prim;
  if (c.type == D3DKMDT_STANDARDALLOCATION_SHADOWSURFACE) g.pCreateShadowSurfaceData = &shadow;
  if (c.type == D3DKMDT_STANDARDALLOCATION_STAGINGSURFACE) g.pCreateStagingSurfaceData = &staging;
  g.pAllocationPrivateDriverData = priv;
  g.AllocationPrivateDriverDataSize = sizeof priv;
  ASSERT_EQ(init.DxgkDdiGetStandardAllocationDriverData(adapter, &g), STATUS_SUCCESS);
  EXPECT_EQ(priv[0], c.height);
  EXPECT_EQ(priv[1], c.width);
  EXPECT_EQ(priv[19], static_cast<uint32_t>(D3DDDIFMT_A8R8G8B8));
  if (c.type == D3DKMDT_STANDARDALLOCATION_SHADOWSURFACE) {
    EXPECT_EQ(shadow.Pitch, c.pitch);
  }
  if (c.type == D3DKMDT_STANDARDALLOCATION_STAGINGSURFACE) {
    EXPECT_EQ(staging.Pitch, c.pitch);
  }

  DXGK_ALLOCATIONINFO info{};
  info.pPrivateDriverData = priv;
  info.PrivateDriverDataSize = sizeof priv;
  DXGKARG_CREATEALLOCATION ca{};
  ca.NumAllocations = 1;
  ca.pAllocationInfo = &info;
  ASSERT_EQ(init.DxgkDdiCreateAllocation(adapter, &ca), STATUS_SUCCESS);
  EXPECT_EQ(info.Size, c.allocSize);
  ASSERT_NE(info.pAllocationUsageHint, nullptr);
  EXPECT_EQ(info.pAllocationUsageHint->v1.Format, D3DDDIFMT_A8R8G8B8);
  EXPECT_EQ(info.pAllocationUsageHint->v1.Width, c.width);
  EXPECT_EQ(info.pAllocationUsageHint->v1.Pitch, c.width * 4);
  HANDLE hAlloc = info.hAllocation;
  DXGKARG_DESTROYALLOCATION d{};
  d.NumAllocations = 1;
  d.pAllocationList = &hAlloc;
  EXPECT_EQ(init.DxgkDdiDestroyAllocation(adapter, &d), STATUS_SUCCESS);
  h.TearDown();
  h.ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Port, StandardAllocation,
    ::testing::Values(
        StdAllocCase{"Primary1920x1080", D3DKMDT_STANDARDALLOCATION_SHAREDPRIMARYSURFACE, 1920, 1080, 0, 8294400},
        StdAllocCase{"Primary1334x750", D3DKMDT_STANDARDALLOCATION_SHAREDPRIMARYSURFACE, 1334, 750, 0, 4005888},
        StdAllocCase{"Shadow800x600", D3DKMDT_STANDARDALLOCATION_SHADOWSURFACE, 800, 600, 3200, 1921024},
        StdAllocCase{"Staging1366x768", D3DKMDT_STANDARDALLOCATION_STAGINGSURFACE, 1366, 768, 5464, 4198400},
        StdAllocCase{"Staging64x64", D3DKMDT_STANDARDALLOCATION_STAGINGSURFACE, 64, 64, 256, 16384}),
    [](const auto& i) { return std::string(i.param.name); });

// CreateAllocation reads 120 bytes of private data: any other size is refused before a read.
class AllocationPrivateSize : public ::testing::TestWithParam<UINT> {};

TEST_P(AllocationPrivateSize, WrongSizeRefused) {
  Harness h;
  h.Bring();
  std::vector<uint8_t> priv(GetParam() ? GetParam() : 1, 0);
  DXGK_ALLOCATIONINFO info{};
  info.pPrivateDriverData = priv.data();
  info.PrivateDriverDataSize = GetParam();
  DXGKARG_CREATEALLOCATION ca{};
  ca.NumAllocations = 1;
  ca.pAllocationInfo = &info;
  EXPECT_EQ(h.port->InitData().DxgkDdiCreateAllocation(h.port->MiniportContext(), &ca), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(info.hAllocation, nullptr);
  h.TearDown();
  h.ExpectClean();  // nothing of the refused call stays in the pool
}

INSTANTIATE_TEST_SUITE_P(Port, AllocationPrivateSize, ::testing::Values(0u, 8u, 119u, 121u, 240u));

TEST(PortFault, QueryCurrentFenceSucceeds) {
  Harness h;
  h.Bring();
  uint32_t fence = 0;
  EXPECT_EQ(h.port->QueryCurrentFence(&fence), STATUS_SUCCESS);
  EXPECT_EQ(fence, 1u);
  h.TearDown();
  h.ExpectClean();
}

// A handle open across the adapter's stop and removal: its cleanup and close still reach the
// control device, succeed, and the deferred deletion then removes the device and its link.
TEST(PortFault, CloseWhileStoppedAndAfterRemoval) {
  Harness h;
  h.Bring();
  FILE_OBJECT* f = nullptr;
  ASSERT_EQ(km::IoOpen(kControlLink, &f), STATUS_SUCCESS);
  ASSERT_EQ(h.port->StopAdapter(0), STATUS_SUCCESS);
  km::IoResult r = km::IoControl(f, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, "\1\0\0\0", 4, 0);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);  // nothing started: refused
  ASSERT_EQ(h.port->RemoveAdapter(0), STATUS_SUCCESS);
  EXPECT_NE(km::FindDevice(kControlDevice), nullptr) << "deleted while a handle is open";
  EXPECT_EQ(km::IoClose(f), STATUS_SUCCESS);
  EXPECT_EQ(km::FindDevice(kControlDevice), nullptr);
  EXPECT_FALSE(km::LinkExists(kControlLink));
  EXPECT_EQ(h.port->Unload(), STATUS_SUCCESS);
  h.ExpectClean();
}

// Two handles: whichever closes first, the device outlives the removal until the last close.
class TwoHandles : public ::testing::TestWithParam<bool> {};

TEST_P(TwoHandles, DeviceLivesUntilTheLastClose) {
  Harness h;
  h.Bring();
  FILE_OBJECT* a = nullptr;
  FILE_OBJECT* b = nullptr;
  ASSERT_EQ(km::IoOpen(kControlLink, &a), STATUS_SUCCESS);
  ASSERT_EQ(km::IoOpen(kControlLink, &b), STATUS_SUCCESS);
  FILE_OBJECT* first = GetParam() ? a : b;
  FILE_OBJECT* second = GetParam() ? b : a;
  EXPECT_EQ(km::IoClose(first), STATUS_SUCCESS);
  EXPECT_EQ(h.port->StopAdapter(0), STATUS_SUCCESS);
  EXPECT_EQ(h.port->RemoveAdapter(0), STATUS_SUCCESS);
  EXPECT_NE(km::FindDevice(kControlDevice), nullptr) << "deleted while the second handle is open";
  EXPECT_NE(h.port->Unload(), STATUS_SUCCESS) << "unloaded while it still has a device";
  EXPECT_EQ(km::IoClose(second), STATUS_SUCCESS);
  EXPECT_EQ(km::FindDevice(kControlDevice), nullptr);
  EXPECT_EQ(h.port->Unload(), STATUS_SUCCESS);
  h.ExpectClean();  // no IRP went to dxgkrnl for a device it does not know
}

INSTANTIATE_TEST_SUITE_P(Port, TwoHandles, ::testing::Bool(),
                         [](const auto& i) { return std::string(i.param ? "FirstOpenedClosedFirst" : "SecondOpenedClosedFirst"); });

// A device control with no input byte is refused and changes nothing.
TEST(PortFault, EmptyDeviceControlInput) {
  Harness h;
  h.Bring();
  EXPECT_EQ(h.Control(NXVDRWDDM_IOCTL_ENABLE_DISPLAY, 1, /*inLen=*/0), STATUS_INVALID_PARAMETER);
  h.port->WaitIdle();
  EXPECT_FALSE(ChildConnected(h));
  EXPECT_TRUE(h.port->Record().childStatus.empty());
  EXPECT_EQ(h.Control(0x220008, 1), STATUS_UNSUCCESSFUL);  // not this device's code
  h.TearDown();
  h.ExpectClean();
}

// The last adapter is removed while a handle is open and a new adapter comes before the close:
// the new adapter's control device collides with the one awaiting deletion, which must still be
// deleted in the end.
TEST(PortFault, NewAdapterWhileDeletionIsDeferred) {
  Harness h;
  h.Bring();
  FILE_OBJECT* f = nullptr;
  ASSERT_EQ(km::IoOpen(kControlLink, &f), STATUS_SUCCESS);
  ASSERT_EQ(h.port->StopAdapter(0), STATUS_SUCCESS);
  ASSERT_EQ(h.port->RemoveAdapter(0), STATUS_SUCCESS);
  int second = -1;
  ASSERT_EQ(h.port->AddAdapter(&second), STATUS_SUCCESS);
  ASSERT_EQ(h.port->StartAdapter(second), STATUS_SUCCESS);
  // The old handle still works with the new adapter.
  km::IoResult r = km::IoControl(f, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, "\1\0\0\0", 4, 0);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  h.port->WaitIdle();
  EXPECT_TRUE(h.port->State(second).connected);
  r = km::IoControl(f, NXVDRWDDM_IOCTL_DISABLE_DISPLAY, "\0\0\0\0", 4, 0);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  h.port->WaitIdle();
  EXPECT_EQ(km::IoClose(f), STATUS_SUCCESS);
  EXPECT_EQ(h.port->StopAdapter(second), STATUS_SUCCESS);
  EXPECT_EQ(h.port->RemoveAdapter(second), STATUS_SUCCESS);
  EXPECT_EQ(h.port->Unload(), STATUS_SUCCESS);
  h.ExpectClean();
}

// Two adapters share one control device, created once, kept until the last goes.
TEST(PortFault, TwoAdaptersOneControlDevice) {
  Harness h;
  ASSERT_EQ(h.Load(), STATUS_SUCCESS);
  ASSERT_EQ(h.port->AddAdapter(), STATUS_SUCCESS);
  DEVICE_OBJECT* control = km::FindDevice(kControlDevice);
  ASSERT_NE(control, nullptr);
  int second = -1;
  ASSERT_EQ(h.port->AddAdapter(&second), STATUS_SUCCESS);
  EXPECT_EQ(km::FindDevice(kControlDevice), control);
  EXPECT_EQ(h.port->RemoveAdapter(0), STATUS_SUCCESS);
  EXPECT_EQ(km::FindDevice(kControlDevice), control);
  EXPECT_EQ(h.port->RemoveAdapter(second), STATUS_SUCCESS);
  EXPECT_EQ(km::FindDevice(kControlDevice), nullptr);
  EXPECT_EQ(h.port->Unload(), STATUS_SUCCESS);
  h.ExpectClean();
}

// Pool exhaustion at each allocation of start-up (add, start, system device and context, the
// hot-plug's primary): whatever fails, the teardown Windows would run leaves nothing behind.
TEST(PortFault, PoolFailureAtEachStartupAllocation) {
  int failures = 0;
  for (uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 64u) << "start-up never succeeded";
    SCOPED_TRACE("failing pool allocation " + std::to_string(n));
    Harness h;
    ASSERT_EQ(h.Load(), STATUS_SUCCESS);
    km::FailPoolAllocation(n);
    NTSTATUS st = h.port->AddAdapter();
    if (st == STATUS_SUCCESS) {
      st = h.port->StartAdapter(0);
      if (st == STATUS_SUCCESS) {
        st = h.Control(NXVDRWDDM_IOCTL_ENABLE_DISPLAY, 1);
        h.port->WaitIdle();
        bool plugged = h.port->State().connected;
        km::ClearFaults();
        if (st == STATUS_SUCCESS && plugged) {
          h.UnplugMonitor();
          h.TearDown();
          h.ExpectClean();
          EXPECT_GT(failures, 2);
          return;
        }
        ++failures;
        EXPECT_EQ(h.Control(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0), STATUS_SUCCESS);
        h.port->WaitIdle();
        h.TearDown();
      } else {
        ++failures;
        km::ClearFaults();
        EXPECT_FALSE(h.port->State().started);
        EXPECT_EQ(h.port->RemoveAdapter(0), STATUS_SUCCESS);
        EXPECT_EQ(h.port->Unload(), STATUS_SUCCESS);
      }
    } else {
      ++failures;
      km::ClearFaults();
      EXPECT_EQ(h.port->Unload(), STATUS_SUCCESS);
    }
    h.ExpectClean();
  }
}

}  // namespace
}  // namespace zelnor::displayport::testing
