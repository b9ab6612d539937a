// Windows' call sequences against the real driver, each a scenario ending with the end-of-run
// checks.
#include <algorithm>

#include "port_harness.h"

namespace zelnor::displayport::testing {
namespace {

std::vector<std::string> StepsFrom(const PortRecord& r, size_t from) {
  return std::vector<std::string>(r.steps.begin() + std::min(from, r.steps.size()), r.steps.end());
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(PortScenario, LoadStartPlugChangeSleepResumeUnplugStopRemoveUnload) {
  Harness h;
  h.Bring();
  AdapterInfo info = h.port->Info();
  EXPECT_EQ(info.sources, 1u);
  EXPECT_EQ(info.children, 1u);
  ASSERT_EQ(info.childDescriptors.size(), 1u);
  EXPECT_EQ(info.childDescriptors[0].ChildUid, NXVDRWDDM_CHILD_UID);
  EXPECT_EQ(info.childDescriptors[0].ChildDeviceType, TypeVideoOutput);
  ASSERT_EQ(info.segments.size(), 1u);
  EXPECT_EQ(info.segments[0].Size, NXVDRWDDM_FRAME_BUFFER_SIZE);
  EXPECT_TRUE(info.segments[0].Flags.CpuVisible);
  EXPECT_EQ(info.segmentOut.PagingBufferSize, 256u);
  EXPECT_EQ(info.umd.SegmentSize, NXVDRWDDM_FRAME_BUFFER_SIZE);
  EXPECT_EQ(info.caps.MaxAllocationListSlotId, 16u);
  EXPECT_EQ(info.caps.Word76, 2u);
  EXPECT_EQ(info.caps.Word336, 4096u);
  EXPECT_EQ(info.systemContextInfo.DmaBufferSize, 256u);
  EXPECT_FALSE(h.port->State().connected);
  EXPECT_TRUE(km::LinkExists(kControlLink));

  // Plug: the monitor comes up in its first mode, the sink is told, vsync runs.
  h.Plug();
  DisplayState s = h.port->State();
  EXPECT_EQ(s.width, 640u);
  EXPECT_EQ(s.height, 480u);
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.vsyncOn);
  EXPECT_EQ(s.primarySize, 1228800u);
  EXPECT_EQ(h.sink.Events(), (std::vector<std::string>{"Connected 640x480"}));
  EXPECT_EQ(h.port->MonitorModes().size(), 32u);
  km::AdvanceAndRun(166666 + 3 * 160000);
  PortRecord rec = h.port->Record();
  EXPECT_EQ(rec.vsyncs, 4u);
  EXPECT_EQ(rec.lastVsyncTarget, NXVDRWDDM_CHILD_UID);
  EXPECT_EQ(rec.lastVsyncAddress, info.segments[0].BaseAddress.QuadPart);
  ASSERT_EQ(rec.childStatus.size(), 1u);
  EXPECT_TRUE(rec.childStatus[0].HotPlug.Connected);

  // Mode change: a new primary, a new commit, the sink follows.
  size_t mark = rec.steps.size();
  ASSERT_EQ(h.port->ModeChange(1920, 1080), STATUS_SUCCESS);
  auto steps = StepsFrom(h.port->Record(), mark);
  EXPECT_TRUE(Contains(steps, "CreateAllocation"));
  EXPECT_TRUE(Contains(steps, "DestroyAllocation"));
  EXPECT_TRUE(Contains(steps, "CommitVidPn"));
  EXPECT_EQ(h.port->State().primarySize, 8294400u);
  EXPECT_EQ(h.sink.Events().back(), "ModeChanged 1920x1080");

  // Sleep and resume: vsync off and D3, then D0 and the same mode again.
  ASSERT_EQ(h.port->Sleep(), STATUS_SUCCESS);
  s = h.port->State();
  EXPECT_TRUE(s.poweredDown);
  EXPECT_FALSE(s.vsyncOn);
  uint64_t vsyncs = h.port->Record().vsyncs;
  km::AdvanceAndRun(10 * 160000);
  EXPECT_EQ(h.port->Record().vsyncs, vsyncs);
  EXPECT_EQ(km::ArmedTimerCount(), 0u);
  ASSERT_EQ(h.port->Resume(), STATUS_SUCCESS);
  s = h.port->State();
  EXPECT_FALSE(s.poweredDown);
  EXPECT_TRUE(s.vsyncOn);
  EXPECT_EQ(s.width, 1920u);
  km::AdvanceAndRun(166666);
  EXPECT_EQ(h.port->Record().vsyncs, vsyncs + 1);

  // Unplug through the control device: the sink is told, vsync stops.
  h.UnplugMonitor();
  EXPECT_EQ(h.sink.Events().back(), "Disconnected");
  EXPECT_FALSE(h.port->State().vsyncOn);
  EXPECT_EQ(km::ArmedTimerCount(), 0u);

  h.TearDown();
  EXPECT_FALSE(km::LinkExists(kControlLink));
  EXPECT_EQ(km::FindDevice(kControlDevice), nullptr);
  h.ExpectClean();
}

// The monitor offers all 32 sizes, also when Windows put 640x480 into the set first.
struct MonitorCase {
  const char* name;
  bool preseed;
};
class MonitorModes : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(MonitorModes, AllThirtyTwoSizesOffered) {
  HarnessOptions o;
  o.port.preseedMonitor640x480 = GetParam().preseed;
  Harness h(o);
  h.Bring();
  h.Plug();
  auto modes = h.port->MonitorModes();
  ASSERT_EQ(modes.size(), 32u);
  EXPECT_EQ(modes.front(), (vidpn::Size{640, 480}));
  EXPECT_NE(std::find(modes.begin(), modes.end(), vidpn::Size{2560, 2560}), modes.end());
  EXPECT_NE(std::find(modes.begin(), modes.end(), vidpn::Size{1334, 750}), modes.end());
  // Every size of the table can be set, which is what a resolution change from the user needs.
  EXPECT_EQ(h.port->ModeChange(2208, 1242), STATUS_SUCCESS);
  h.UnplugMonitor();
  h.TearDown();
  h.ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(Port, MonitorModes,
                         ::testing::Values(MonitorCase{"Empty", false}, MonitorCase{"Preseeded640x480", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// Hot-plug straight into a given size; portrait is the landscape mode rotated by 90 degrees.
struct PlugCase {
  const char* name;
  uint32_t w, h;
  const char* event;
  uint64_t primarySize;
};
class PlugSize : public ::testing::TestWithParam<PlugCase> {};

TEST_P(PlugSize, PinsTheRequestedMode) {
  HarnessOptions o;
  o.port.hotPlugWidth = GetParam().w;
  o.port.hotPlugHeight = GetParam().h;
  Harness h(o);
  h.Bring();
  h.Plug();
  EXPECT_EQ(h.sink.Events(), (std::vector<std::string>{GetParam().event}));
  EXPECT_EQ(h.port->State().primarySize, GetParam().primarySize);
  h.UnplugMonitor();
  h.TearDown();
  h.ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Port, PlugSize,
    ::testing::Values(PlugCase{"Landscape1280x800", 1280, 800, "Connected 1280x800", 4096000},
                      PlugCase{"Portrait800x1280", 800, 1280, "Connected 800x1280 r90", 4096000},
                      // 1366x768x4 = 4,196,352 bytes, rounded up to whole pages.
                      PlugCase{"RoundedUp1366x768", 1366, 768, "Connected 1366x768", 4198400},
                      PlugCase{"Largest2560x2560", 2560, 2560, "Connected 2560x2560", 26214400}),
    [](const auto& i) { return std::string(i.param.name); });

// A mode change from the user's side (the bridge's ModeRequest), portrait and back.
TEST(PortScenario, ModeRequestPortraitAndBack) {
  Harness h;
  h.Bring();
  h.Plug();
  EXPECT_EQ(h.port->ModeRequest(800, 1280), 0);
  DisplayState s = h.port->State();
  EXPECT_EQ(s.rotation, Rotation::Rotate90);
  EXPECT_EQ(s.width, 800u);
  EXPECT_EQ(s.height, 1280u);
  EXPECT_EQ(h.port->ModeRequest(1280, 800), 0);
  EXPECT_EQ(h.port->State().rotation, Rotation::Identity);
  EXPECT_EQ(h.sink.Events(), (std::vector<std::string>{"Connected 640x480", "ModeChanged 800x1280 r90",
                                                       "ModeChanged 1280x800"}));
  // Sizes the monitor does not offer, and requests while unplugged, are refused.
  EXPECT_EQ(h.port->ModeRequest(1000, 1000), -EINVAL);
  h.UnplugMonitor();
  EXPECT_EQ(h.port->ModeRequest(1280, 800), -ENODEV);
  h.TearDown();
  h.ExpectClean();
}

TEST(PortScenario, ModeRequestFromInsideTheSinkIsRefusedNotDeadlocked) {
  Harness h;
  int result = 1;
  h.sink.onConnected = [&] { result = h.port->ModeRequest(1280, 800); };
  h.Bring();
  h.Plug();
  EXPECT_EQ(result, -EDEADLK);
  h.sink.onConnected = nullptr;
  h.UnplugMonitor();
  h.TearDown();
  h.ExpectClean();
}

// The connected state outlives a stop: a restarted adapter brings the monitor back by itself.
TEST(PortScenario, RestartWithMonitorConnectedPlugsAtStart) {
  Harness h;
  h.Bring();
  h.Plug();
  ASSERT_EQ(h.port->StopAdapter(0), STATUS_SUCCESS);
  EXPECT_EQ(h.sink.Events().back(), "Disconnected");
  EXPECT_EQ(km::ArmedTimerCount(), 0u);
  ASSERT_EQ(h.port->StartAdapter(0), STATUS_SUCCESS);
  EXPECT_TRUE(h.port->State().connected);
  EXPECT_EQ(h.sink.Events().back(), "Connected 640x480");
  h.UnplugMonitor();
  h.TearDown();
  h.ExpectClean();
}

// The monitor unplugged while the adapter sleeps: nothing happens until the resume, which
// finds it gone and takes it down.
TEST(PortScenario, UnpluggedWhileAsleep) {
  Harness h;
  h.Bring();
  h.Plug();
  ASSERT_EQ(h.port->Sleep(), STATUS_SUCCESS);
  ASSERT_EQ(h.Control(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0), STATUS_SUCCESS);
  h.port->WaitIdle();
  EXPECT_TRUE(h.port->State().connected);
  EXPECT_EQ(h.sink.Events().back(), "Connected 640x480");
  ASSERT_EQ(h.port->Resume(), STATUS_SUCCESS);
  DisplayState s = h.port->State();
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.vsyncOn);
  EXPECT_EQ(h.sink.Events().back(), "Disconnected");
  h.TearDown();
  h.ExpectClean();
}

// DxgkInitialize refuses a table it cannot work with, and Load then leaves nothing behind.
DRIVER_INITIALIZATION_DATA g_table;
NTSTATUS EntryWithTable(PDRIVER_OBJECT d, PUNICODE_STRING r) { return DxgkInitialize(d, r, &g_table); }
NTSTATUS EntryWithoutDxgkInitialize(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// The real driver's table, taken from a load of it.
DRIVER_INITIALIZATION_DATA RealTable() {
  Harness h;
  EXPECT_EQ(h.Load(), STATUS_SUCCESS);
  DRIVER_INITIALIZATION_DATA t = h.port->InitData();
  EXPECT_EQ(h.port->Unload(), STATUS_SUCCESS);
  return t;
}

struct InitCase {
  const char* name;
  std::function<void(DRIVER_INITIALIZATION_DATA*)> edit;
  PDRIVER_INITIALIZE entry;
  NTSTATUS status;
};
class DxgkInitializeTable : public ::testing::TestWithParam<InitCase> {};

TEST_P(DxgkInitializeTable, RefusedTableLeavesNothing) {
  DRIVER_INITIALIZATION_DATA real = RealTable();
  Harness h;
  g_table = real;
  GetParam().edit(&g_table);
  EXPECT_EQ(h.port->Load(GetParam().entry), GetParam().status);
  EXPECT_EQ(h.port->DriverObject(), nullptr);
  EXPECT_EQ(h.port->AddAdapter(), STATUS_DEVICE_NOT_READY);
  h.ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Port, DxgkInitializeTable,
    ::testing::Values(
        InitCase{"VistaVersion", [](DRIVER_INITIALIZATION_DATA* t) { t->Version = DXGKDDI_INTERFACE_VERSION_VISTA; },
                 EntryWithTable, static_cast<NTSTATUS>(0xC0000059u)},
        InitCase{"NoStartDevice", [](DRIVER_INITIALIZATION_DATA* t) { t->DxgkDdiStartDevice = nullptr; },
                 EntryWithTable, STATUS_INVALID_PARAMETER},
        InitCase{"NoDpcRoutine", [](DRIVER_INITIALIZATION_DATA* t) { t->DxgkDdiDpcRoutine = nullptr; },
                 EntryWithTable, STATUS_INVALID_PARAMETER},
        InitCase{"NeverCalled", [](DRIVER_INITIALIZATION_DATA*) {}, EntryWithoutDxgkInitialize, STATUS_UNSUCCESSFUL}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zelnor::displayport::testing
