// The extra monitor on the display service's simulated configuration: the extend-mode decision,
// switching the extend topology on and off and its fallback to the virtual display (a fake
// device host serving the control device), resolution and rotation changes with their bounded
// wait, the configuration queries, and the small helpers around them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core_log.h"
#include "core_test_util.h"
#include "devtree/devtree.h"
#include "display/display.h"
#include "fake_devhost.h"
#include "nxvdrwddm/nxvdrdisp.h"
#include "registry/registry.h"
#include "sysinfo/sysinfo.h"
#include "zelnorcore.h"
#include "zelnorcore_display.h"
#include "zelnorcore_vdisplay.h"

namespace plat = zelnor::platform;
namespace devtree = zelnor::platform::devtree;
using zelnor::testing::FakeDevHost;
using namespace std::chrono_literals;

// Compares raw bytes, so padding in the record would count as well. Both operators stay outside
// the unnamed namespace: the test library finds them through the namespace of their argument type.
static bool operator==(const GET_EXTEND_MODE& a, const GET_EXTEND_MODE& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
static std::ostream& operator<<(std::ostream& os, const GET_EXTEND_MODE& m) {
  return os << "{" << m.bPossibleVExtDisplay << "," << m.bCantUseVddm << "," << m.bChangeToVddm << ","
            << m.bNoExistVirtualDisplay << "}";
}

namespace {

// The primary starts at the origin and is 1920 wide, so the second displays placed at x = 1920
// touch its right edge.
const plat::DisplayRect kPrimaryRect{0, 0, 1920, 1080};

// The adapters and the paths describe the same desktop to two separate simulations, so source
// names and sizes have to agree between them.
struct Desktop {
  std::vector<plat::DisplayAdapter> adapters;
  std::vector<plat::DisplayConfigPath> paths;
};

plat::DisplayAdapter Primary() { return plat::MakeSimAdapter("\\\\.\\DISPLAY1", kPrimaryRect, true); }
plat::DisplayAdapter Second() { return plat::MakeSimAdapter("\\\\.\\DISPLAY2", {1920, 0, 1280, 1024}, false); }
// Shares its device name with Second(), so a desktop holds one or the other.
plat::DisplayAdapter Virtual() { return plat::MakeSimAdapter("\\\\.\\DISPLAY2", {1920, 0, 1280, 800}, false, 100, true); }

// A laptop: its panel, and an adapter output without a monitor.
Desktop Laptop() {
  return {{Primary()}, {plat::MakeSimPath(Primary(), 0, 0), plat::MakeSimMonitorlessPath(1, 1280, 800)}};
}
// Two monitors side by side (extend topology), both with EDID.
Desktop TwoMonitors() {
  return {{Primary(), Second()}, {plat::MakeSimPath(Primary(), 0, 0), plat::MakeSimPath(Second(), 1, 1)}};
}
// The panel mirrored onto a second monitor: one source for both paths.
Desktop Clone() {
  // Source 0 again but target 1: the shared source is what makes this a clone and not an
  // extension.
  plat::DisplayConfigPath mirror = plat::MakeSimPath(Primary(), 0, 1);
  return {{Primary()}, {plat::MakeSimPath(Primary(), 0, 0), mirror}};
}
// The panel and our virtual display.
Desktop WithVirtual() {
  return {{Primary(), Virtual()}, {plat::MakeSimPath(Primary(), 0, 0), plat::MakeSimPath(Virtual(), 1, 1)}};
}
// The laptop after its monitorless output was switched on by someone else.
Desktop LaptopExtended() {
  plat::DisplayAdapter extra = plat::MakeSimAdapter("\\\\.\\DISPLAY2", {1920, 0, 1280, 800}, false);
  // The output is on, but still has no monitor behind it. That is what sets this desktop apart
  // from TwoMonitors().
  extra.monitorAttached = false;
  plat::DisplayConfigPath path = plat::MakeSimMonitorlessPath(1, 1280, 800);
  path.active = true;
  // A source of its own makes the path an extension; with source 0 it would mirror the panel. The
  // name and size repeat the adapter's, so both simulations tell the same story.
  path.sourceId = 1;
  path.sourceName = extra.deviceName;
  path.width = 1280;
  path.height = 800;
  return {{Primary(), extra}, {plat::MakeSimPath(Primary(), 0, 0), path}};
}

// Sets the simulations only. A test that reads the core's list calls Rebuild() afterwards, while
// the configuration queries read the paths directly and need no rebuild.
void Apply(const Desktop& desktop) {
  plat::DisplaySnapshot snap;
  snap.adapters = desktop.adapters;
  plat::SetSimDisplayModel(snap);
  plat::SetSimDisplayConfig(desktop.paths);
}

// Returns a copy taken under the mutex, so callers can walk it while the display service's thread
// rebuilds the list.
std::vector<DispInfoPtr> List() {
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  return Global.DisplayList;
}

// Keeps the low byte of each unit, which is enough for the ASCII device names used here. The text
// must end in a zero.
std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// The list's record of a display by GDI device name.
DispInfoPtr Listed(const std::string& deviceName) {
  // Each call takes a new copy of the list, so two calls in a row may see different rebuilds. Null
  // means the display is not listed.
  for (const DispInfoPtr& d : List())
    if (Narrow(d->DeviceName) == deviceName) return d;
  return nullptr;
}

// Returns a copy of the path. An unknown target gives a default path and no failure, so a wrong id
// shows only in the values checked.
plat::DisplayConfigPath PathOf(uint32_t targetId) {
  for (const plat::DisplayConfigPath& p : plat::GetSimDisplayConfig())
    if (p.targetId == targetId) return p;
  return {};
}

// Counts what reached the fake device, which shows whether the core really used the virtual
// display or left it alone.
size_t Calls(const FakeDevHost& host, uint32_t code) {
  size_t n = 0;
  for (const FakeDevHost::Call& c : host.Calls()) n += c.code == code ? 1 : 0;
  return n;
}

void SetVirtualExtend(uint8_t value) {
  std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
  Global.UserSetting.ZelnorVirtualExtend = value;
}

// A failed assertion here leaves only this helper, not the test that called it. The product type
// is set after the version's profile has been filled in, so that it is not overwritten.
void SetProfile(const char* version, uint32_t productInfo) {
  plat::WinVersionProfile profile;
  ASSERT_TRUE(plat::ProfileForVersion(version, &profile));
  profile.productInfo = productInfo;
  plat::SetSimProfile(profile);
}

class VirtualDisplay : public ::testing::Test {
 protected:
  // The core keeps its state in globals shared by all tests of the process, so each test starts
  // from the same one: Windows 6.1, one display, no control device, extend mode off and no
  // preference for the virtual display.
  void SetUp() override {
    DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_VERB);
    SetProfile("6.1", 0x30);
    // Drops missing functions and errors injected by an earlier test, before the new desktop is
    // applied.
    plat::ResetSimDisplayConfig();
    Apply({{Primary()}, {}});
    // A new event carries no signal from an earlier test, which would end a wait for a display
    // change too soon.
    Global.DisplayChangeEvent = std::make_unique<ZELNOR_EVENT>();
    Global.DeviceHandle = 0;
    Global.bVExtDisplayEnabled = 0;
    SetVirtualExtend(0);
    // Display changes rebuild the list, as the hidden window does on the real desktop.
    std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
    // A provider that already exists is kept; only the change callback is set again.
    if (!Global.DisplayProvider) Global.DisplayProvider = plat::CreateDisplayProvider();
    ASSERT_TRUE(Global.DisplayProvider);
    ASSERT_EQ(Global.DisplayProvider->OnChange([] { ZelnorCore_Display_DispChanged(0); }), 0);
  }

  void TearDown() override {
    // Not under the provider's mutex: stopping waits for a rebuild that takes it.
    ZelnorCore_Display_StopWatchingChanges();
    // Comes after the watching has stopped, since a late change report could otherwise fill the
    // list again.
    ZelnorCore_Display_ListCleanup();
    const intptr_t handle = Global.DeviceHandle;
    // Closed while the host still runs, because the host serves this device. Zero and the invalid
    // handle both mean that nothing was opened.
    if (handle != 0 && handle != NXVDRDISP_INVALID_HANDLE) NXVDRDispCloseDevice(handle);
    Global.DeviceHandle = 0;
    Global.bVExtDisplayEnabled = 0;
    host_.Stop();
    // Leftover device nodes would let a later test find an adapter that it never started. The
    // nodes are listed into a vector first, so removing them does not disturb the loop.
    std::vector<devtree::DevNode> nodes;
    devtree::List(&nodes);
    for (const devtree::DevNode& node : nodes) devtree::Remove(node.instanceId);
  }

  // The host has to run before the open, as it provides the device. The handle goes into the
  // global, from where the core uses it and TearDown closes it.
  void OpenControlDevice() {
    ASSERT_EQ(host_.Start(), 0);
    const intptr_t handle = NXVDRDispOpenDevice();
    ASSERT_NE(handle, NXVDRDISP_INVALID_HANDLE);
    Global.DeviceHandle = handle;
  }

  // Rebuilds the list from the model now, as a display change would.
  void Rebuild() { ZelnorCore_Display_DispChanged(0); }

  FakeDevHost host_;
  // Created with the fixture for each test, so log checks look only at what this test caused.
  core_log::Mark mark_;
};

// ---------------------------------------------------------------------------------------
// The extend-mode decision.

struct ExtendModeCase {
  const char* name;
  const char* version;
  uint32_t productInfo;
  // A function and not a finished desktop, so the desktop is built when the test runs and not
  // while the cases are registered.
  Desktop (*desktop)();
  bool deviceOpen;
  uint8_t option;
  GET_EXTEND_MODE expected;
};

// Lets a failing case print its name instead of the bytes of the whole record.
std::ostream& operator<<(std::ostream& os, const ExtendModeCase& c) { return os << c.name; }

class ExtendMode : public VirtualDisplay, public ::testing::WithParamInterface<ExtendModeCase> {};

// The record starts with nines, which no row expects, so a field that the decision forgets to
// write fails the comparison. The product type and the desktop must both be in place before the
// call.
TEST_P(ExtendMode, FillsTheRecordByEditionDeviceAndTopology) {
  const ExtendModeCase& c = GetParam();
  SetProfile(c.version, c.productInfo);
  Apply(c.desktop());
  Rebuild();
  // Any non-zero value counts as an open device for this decision, so no host is needed. It is set
  // back to 0 below, or TearDown would try to close a handle that was never opened.
  Global.DeviceHandle = c.deviceOpen ? 77 : 0;
  GET_EXTEND_MODE record{9, 9, 9, 9};
  ZelnorCore_Display_GetExtendMode(c.option, &record);
  EXPECT_EQ(record, c.expected);
  Global.DeviceHandle = 0;
}

// Without a device the second value is 1. Off the Starter editions the last value is 1 only when
// neither way is left: two monitors and no device give {0, 1, 0, 1}, while the laptop without a
// device can still extend and gives {1, 1, 0, 0}.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExtendMode,
    ::testing::Values(
        // Windows 7 Starter: no extra monitor whatever else holds.
        ExtendModeCase{"StarterSingleOpen", "6.1", 11, Laptop, true, 0, {1, 0, 0, 1}},
        ExtendModeCase{"StarterTwoClosed", "6.1", 47, TwoMonitors, false, 0, {0, 1, 0, 1}},
        ExtendModeCase{"StarterTwoOpen", "6.1", 66, TwoMonitors, true, 0, {0, 0, 0, 1}},
        // Only 6.1 Starter editions are barred: the same type on 6.2 is not.
        ExtendModeCase{"Type11On62", "6.2", 11, Laptop, true, 0, {1, 0, 0, 0}},
        ExtendModeCase{"NoDeviceNoExtend", "6.1", 0x30, TwoMonitors, false, 0, {0, 1, 0, 1}},
        ExtendModeCase{"NoDeviceLaptop", "6.1", 0x30, Laptop, false, 0, {1, 1, 0, 0}},
        ExtendModeCase{"TwoMonitorsPreferExtend", "6.1", 0x30, TwoMonitors, true, 0, {0, 0, 1, 0}},
        ExtendModeCase{"TwoMonitorsPreferVddm", "6.1", 0x30, TwoMonitors, true, 1, {0, 0, 0, 0}},
        ExtendModeCase{"LaptopOpen", "6.1", 0x30, Laptop, true, 0, {1, 0, 0, 0}},
        ExtendModeCase{"LaptopOpenPreferVddm", "6.1", 0x30, Laptop, true, 1, {1, 0, 0, 0}},
        // Already extended onto the monitorless output: still possible.
        ExtendModeCase{"AlreadyExtended", "6.1", 0x30, LaptopExtended, true, 0, {1, 0, 0, 0}},
        // Our virtual display is on: the extend mode is not.
        ExtendModeCase{"VirtualDisplayOn", "6.1", 0x30, WithVirtual, true, 0, {0, 0, 1, 0}},
        ExtendModeCase{"CloneTopology", "6.1", 0x30, Clone, true, 0, {0, 0, 1, 0}}),
    [](const ::testing::TestParamInfo<ExtendModeCase>& info) { return std::string(info.param.name); });

TEST_F(VirtualDisplay, MissingConfigurationFunctionsMakeTheExtendModeUnavailable) {
  Apply(Laptop());
  Rebuild();
  Global.DeviceHandle = 77;
  for (plat::DisplayConfigFunction fn : {plat::DisplayConfigFunction::GetBufferSizes, plat::DisplayConfigFunction::Query}) {
    // One function is missing at a time and is put back before the next turn. With both present,
    // the same laptop and open device give {1, 0, 0, 0}.
    plat::SetSimConfigFunctionMissing(fn, true);
    GET_EXTEND_MODE record{};
    ZelnorCore_Display_GetExtendMode(0, &record);
    EXPECT_EQ(record, (GET_EXTEND_MODE{0, 0, 1, 0}));
    plat::SetSimConfigFunctionMissing(fn, false);
  }
  ZelnorCore_Display_GetExtendMode(0, nullptr);  // nothing happens
  Global.DeviceHandle = 0;
}

// ---------------------------------------------------------------------------------------
// Enabling and disabling.

TEST_F(VirtualDisplay, LaptopExtendsOntoItsMonitorlessOutputAndBack) {
  Apply(Laptop());
  Rebuild();
  OpenControlDevice();

  // The size asked for differs on purpose from the output's own 1280 x 800, so the checks below
  // can tell that it was not applied.
  ASSERT_EQ(ZelnorCore_Display_EnableVirtualDisplay(1024, 768), 0);
  EXPECT_EQ(Global.bVExtDisplayEnabled, 1);
  EXPECT_TRUE(PathOf(1).active);
  // Different sources mean that the desktop was extended and not mirrored.
  EXPECT_NE(PathOf(1).sourceId, PathOf(0).sourceId);
  // The extend topology is used as it comes: no resolution change, no virtual display.
  EXPECT_EQ(Calls(host_, NXVDRWDDM_IOCTL_ENABLE_DISPLAY), 0u);
  EXPECT_TRUE(mark_.Has("bVExtDisplayEnabled == TRUE, no need to change resolution"));
  EXPECT_FALSE(mark_.Has("NXVDRDispChangeRes"));
  // The switch's own change report rebuilds the list once more, on the display service's thread.
  const std::string name = PathOf(1).sourceName;
  // Polled because the rebuild runs on another thread. The three entries are the panel, the new
  // display and the total screen.
  ASSERT_TRUE(core_test::Eventually([&] {
    const DispInfoPtr e = Listed(name);
    return List().size() == 3 && e && e->Width == 1280 && e->Height == 800 && e->PositionX == 1920;
  }));
  const DispInfoPtr extra = Listed(name);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(ZelnorCore_Display_IsVext(extra, 2));
  EXPECT_FALSE(ZelnorCore_Display_IsVext(Listed("\\\\.\\DISPLAY1"), 2));
  EXPECT_TRUE(ZelnorCore_Display_IsEnabledVirtualDisplay());
  EXPECT_EQ(ZelnorCore_Display_FindVirtualDisplay(), 0);

  // The counter runs on through the whole process, so only the difference across the call means
  // anything.
  const int resetsBefore = plat::SimResetDisplaySettingsCount();
  EXPECT_EQ(ZelnorCore_Display_DisableVirtualDisplay(), 0);
  EXPECT_EQ(Global.bVExtDisplayEnabled, 0);
  EXPECT_FALSE(PathOf(1).active);
  EXPECT_EQ(plat::SimResetDisplaySettingsCount(), resetsBefore + 1);
  // The extend topology was on, not the virtual display, so there is nothing to detach on the
  // device.
  EXPECT_EQ(Calls(host_, NXVDRWDDM_IOCTL_DISABLE_DISPLAY), 0u);
  // The panel and the total screen.
  EXPECT_TRUE(core_test::Eventually([] { return List().size() == 2 && !Listed("\\\\.\\DISPLAY2"); }));
  EXPECT_FALSE(ZelnorCore_Display_IsEnabledVirtualDisplay());
}

struct FallbackCase {
  const char* name;
  Desktop (*desktop)();
  uint8_t virtualExtend;
  // True makes the topology switch itself fail while the queries still work, so the extend mode
  // looks possible and is really tried.
  bool setFails;
  const char* logged;
};

std::ostream& operator<<(std::ostream& os, const FallbackCase& c) { return os << c.name; }

class EnableFallback : public VirtualDisplay, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(EnableFallback, UsesTheVirtualDisplay) {
  const FallbackCase& c = GetParam();
  Apply(c.desktop());
  Rebuild();
  OpenControlDevice();
  SetVirtualExtend(c.virtualExtend);
  // Set after the desktop was applied and the device opened, so only the core's own switch runs
  // into the error.
  if (c.setFails) plat::SetSimConfigError(plat::DisplayConfigFunction::Set, 31);

  EXPECT_EQ(ZelnorCore_Display_EnableVirtualDisplay(1280, 800), 0);
  // The flag stands for the extend topology alone and stays 0 here. That is how the later disable
  // knows to detach the virtual display and leave the paths alone.
  EXPECT_EQ(Global.bVExtDisplayEnabled, 0);
  EXPECT_EQ(Calls(host_, NXVDRWDDM_IOCTL_ENABLE_DISPLAY), 1u);
  EXPECT_TRUE(host_.Enabled(FakeDevHost::kWddm));
  EXPECT_EQ(plat::GetSimDisplayConfig(), c.desktop().paths);  // the topology stays
  EXPECT_TRUE(mark_.Has(c.logged)) << c.logged;

  // Disabling detaches the virtual display, not the topology.
  EXPECT_EQ(ZelnorCore_Display_DisableVirtualDisplay(), 0);
  EXPECT_EQ(Calls(host_, NXVDRWDDM_IOCTL_DISABLE_DISPLAY), 1u);
  EXPECT_FALSE(host_.Enabled(FakeDevHost::kWddm));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnableFallback,
    ::testing::Values(
        FallbackCase{"ExtendSwitchFails", Laptop, 0, true,
                     "ZelnorCore_Display_ProcessVExtDisplay failed. try to use VDDM (NXVDRDispEnable)"},
        FallbackCase{"UserPrefersVirtualDisplay", Laptop, 1, false, "Do not try VEXT (Skipped), but try VDDM."},
        FallbackCase{"TwoMonitorsAlready", TwoMonitors, 0, false, "Do not try VEXT (Skipped), but try VDDM."}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

// The device reports error 31, and the control library turns it into its own code -3, which the
// conversion passes on unchanged. After that failure no resolution change may follow.
TEST_F(VirtualDisplay, EnableFailureIsConvertedAndLeavesNothingOn) {
  Apply(TwoMonitors());
  Rebuild();
  OpenControlDevice();
  host_.FailCode(NXVDRWDDM_IOCTL_ENABLE_DISPLAY, 31);
  const int result = ZelnorCore_Display_EnableVirtualDisplay(1280, 800);
  EXPECT_EQ(result, NXVDRDISP_ERR_IOCTL);
  EXPECT_EQ(Global.bVExtDisplayEnabled, 0);
  EXPECT_TRUE(mark_.Has("NXVDRDispEnable fail. Error Code : -3"));
  EXPECT_FALSE(mark_.Has("NXVDRDispChangeRes"));
}

TEST_F(VirtualDisplay, EnableWhilePresentOnlyChangesTheResolution) {
  Apply(WithVirtual());
  Rebuild();
  OpenControlDevice();
  // Preferring the virtual display skips the extend attempt, so the call goes straight to the
  // display that is already there.
  SetVirtualExtend(1);
  // The control library changes the mode on the real desktop (its own display service), so
  // here the attempt shows only in the log; the change itself is in the test on the X server.
  ASSERT_EQ(ZelnorCore_Display_EnableVirtualDisplay(1024, 768), 0);
  EXPECT_EQ(Calls(host_, NXVDRWDDM_IOCTL_ENABLE_DISPLAY), 0u);
  // Either outcome is accepted, but exactly one attempt must have been logged, hence the sum of
  // both counts.
  EXPECT_EQ(mark_.Count("NXVDRDispChangeRes fail. Width : 1024, Height : 768") +
                mark_.Count("NXVDRDispChangeRes Success. Width : 1024, Height : 768"),
            1u);
  EXPECT_FALSE(mark_.Has("Try to enable Virtual Display"));
  EXPECT_TRUE(ZelnorCore_Display_FindVddm());
}

struct DisableCase {
  const char* name;
  Desktop (*desktop)();
  // Written straight to the flag without enabling anything, to choose which of the two ways the
  // disable takes.
  uint8_t extendOn;
  bool deviceOpen;
  int expected;
  const char* logged;
};

std::ostream& operator<<(std::ostream& os, const DisableCase& c) { return os << c.name; }

class Disable : public VirtualDisplay, public ::testing::WithParamInterface<DisableCase> {};

// Even when switching back or detaching fails, the flag is cleared, the settings are applied again
// and the list is rebuilt. Only the return value tells of the failure.
TEST_P(Disable, ReappliesAndRebuildsInEveryCase) {
  const DisableCase& c = GetParam();
  Apply(c.desktop());
  Rebuild();
  if (c.deviceOpen) OpenControlDevice();
  // A monitor comes behind the list's back (the topology stays): the rebuild must show it.
  plat::DisplaySnapshot snap;
  snap.adapters = TwoMonitors().adapters;
  plat::SetSimDisplayModel(snap);
  Global.bVExtDisplayEnabled = c.extendOn;
  const int resetsBefore = plat::SimResetDisplaySettingsCount();

  // The list is checked right after this call without polling, so the rebuild has to be finished
  // when it returns.
  EXPECT_EQ(ZelnorCore_Display_DisableVirtualDisplay(), c.expected);
  EXPECT_EQ(Global.bVExtDisplayEnabled, 0);
  EXPECT_EQ(plat::SimResetDisplaySettingsCount(), resetsBefore + 1);
  // The two monitors and the total screen. Without the rebuild the list would still show the
  // desktop from before the second monitor came.
  EXPECT_EQ(List().size(), 3u);
  EXPECT_TRUE(mark_.Has(c.logged)) << c.logged;
  EXPECT_TRUE(mark_.Has("ZelnorCore_Display_DisableVirtualDisplay ==========<<<<<<<<<<"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Disable,
    ::testing::Values(
        // The topology is single already: there is nothing to switch back.
        DisableCase{"ExtendFlagOnSingleTopology", Laptop, 1, false, -1, "ZelnorCore_Display_ProcessVExtDisplay fail."},
        DisableCase{"NoControlDevice", Laptop, 0, false, -1, "NXVDRDispDisable fail. Error Code : "},
        DisableCase{"Detaches", Laptop, 0, true, 0, "ZelnorCore_Display_DisableVirtualDisplay ==========>>>>>>>>>>"}),
    [](const ::testing::TestParamInfo<DisableCase>& info) { return std::string(info.param.name); });

TEST_F(VirtualDisplay, DetachFailureAnswersMinusOne) {
  Apply(WithVirtual());
  Rebuild();
  OpenControlDevice();
  // Only the detach fails; the settings must still be applied again exactly once.
  host_.FailCode(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 31);
  const int resetsBefore = plat::SimResetDisplaySettingsCount();
  EXPECT_EQ(ZelnorCore_Display_DisableVirtualDisplay(), -1);
  EXPECT_EQ(plat::SimResetDisplaySettingsCount(), resetsBefore + 1);
}

// The codes 0, -1, -2, -3 and -7 come back as they are. Others, such as -8, a positive 1 or -1000,
// become -1, so a caller never takes a stray positive value for success.
TEST(VirtualDisplayErrors, ConversionKeepsKnownCodesAndDefaultsTheRest) {
  struct Case {
    int in, out;
  };
  for (Case c : {Case{0, 0}, Case{-1, -1}, Case{-2, -2}, Case{-3, -3}, Case{-7, -7}, Case{-8, -1}, Case{-9, -1},
                 Case{1, -1}, Case{-1000, -1}}) {
    EXPECT_EQ(ZelnorCore_Convert_NXVDRDISP_ERROR_to_ZELNOR_ERROR(c.in), c.out) << c.in;
  }
}

// ---------------------------------------------------------------------------------------
// Resolution and rotation, and the bounded wait.

TEST_F(VirtualDisplay, ExtendModeDisplayTurnsForPortraitAndBack) {
  Apply(LaptopExtended());
  // Stands in for a successful enable, so the resolution change takes the extend-mode way and
  // needs no control device.
  Global.bVExtDisplayEnabled = 1;
  Rebuild();
  struct Step {
    uint16_t w, h;
    int32_t rotation;
    uint16_t listedW, listedH;
  };
  // Only the orientation of the size asked for matters. 1080 x 1920 is taller than wide, so the
  // path gets rotation 2 and the 1280 x 800 display is listed as 800 x 1280; 1920 x 1080 turns it
  // back to rotation 1.
  for (Step s : {Step{1080, 1920, 2, 800, 1280}, Step{1920, 1080, 1, 1280, 800}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    // Looked up again in each step, since the rebuild after the previous turn may have replaced
    // the record.
    const DispInfoPtr extra = Listed("\\\\.\\DISPLAY2");
    ASSERT_TRUE(extra);
    EXPECT_EQ(ZelnorCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(extra, 1, s.w, s.h), 0);
    EXPECT_EQ(PathOf(1).rotation, s.rotation);
    EXPECT_EQ(PathOf(0).rotation, 1);  // the panel stays
    // The list follows through the change report on another thread, so the new size may appear a
    // little after the call returns.
    ASSERT_TRUE(core_test::Eventually([&] {
      const DispInfoPtr now = Listed("\\\\.\\DISPLAY2");
      return now && now->Width == s.listedW && now->Height == s.listedH;
    }));
  }
}

TEST_F(VirtualDisplay, BoundedWaitEndsWithoutADisplayChangeEvenWithAStaleSignal) {
  Apply(TwoMonitors());
  Rebuild();
  // A signal left from an earlier change must not pass for this one.
  ZelnorCore_Event_WakeupSignal(Global.DisplayChangeEvent.get());
  const auto start = std::chrono::steady_clock::now();
  // No virtual display: the mode change fails and no display change follows.
  EXPECT_EQ(ZelnorCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(List().front(), 0, 1280, 800),
            -1);
  // Had the stale signal counted, the call would have returned at once. Waiting the full time
  // shows that it was cleared before the wait began. The steady clock keeps changes of the system
  // time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kDisplayChangeWaitMs));
  EXPECT_TRUE(mark_.Has("NXVDRDispChangeRes, error: -1, width: 1280, height:800"));
}

// Fifty tries have 49 pauses of 100 ms between them, so at least 4900 ms must pass. The log count
// shows that every try really looked at the displays.
TEST_F(VirtualDisplay, FindVirtualDisplayGivesUpAfterFiftyTries) {
  Apply(TwoMonitors());
  Rebuild();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZelnorCore_Display_FindVirtualDisplay(), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(49 * 100));
  EXPECT_EQ(mark_.Count("ZelnorCore_Display_IsEnabledVirtualDisplay ============= RETURN 0"), 50u);
  EXPECT_TRUE(mark_.Has("Can't find Extension Display."));
  EXPECT_TRUE(mark_.Has("Failed to find virtual display"));
}

// ---------------------------------------------------------------------------------------
// Configuration queries.

struct TopologyCase {
  const char* name;
  Desktop (*desktop)();
  // Has an effect only together with missing or error; the rows without a failure name a function
  // merely to fill the field.
  plat::DisplayConfigFunction broken;
  bool missing;
  int error;
  int expectedResult;
  int32_t expectedCount;
  int32_t expectedMode;
};

std::ostream& operator<<(std::ostream& os, const TopologyCase& c) { return os << c.name; }

class Topology : public VirtualDisplay, public ::testing::WithParamInterface<TopologyCase> {};

// One adapter but no path at all, for queries that succeed and find nothing.
Desktop Nothing() { return {{Primary()}, {}}; }

TEST_P(Topology, Modes) {
  const TopologyCase& c = GetParam();
  Apply(c.desktop());
  if (c.missing) plat::SetSimConfigFunctionMissing(c.broken, true);
  if (c.error) plat::SetSimConfigError(c.broken, c.error);
  // -5 is not an answer that a query gives in these rows, so finding it afterwards means the
  // output was left alone.
  int32_t count = -5, mode = -5;
  EXPECT_EQ(QVCCDCheckTopologyMode(&count, &mode), c.expectedResult);
  EXPECT_EQ(count, c.expectedCount);
  EXPECT_EQ(mode, c.expectedMode);
}

constexpr auto kSizes = plat::DisplayConfigFunction::GetBufferSizes;
constexpr auto kQuery = plat::DisplayConfigFunction::Query;

// Clone and Extend both count two paths and differ only in whether these share a source: mode 1
// when they do, 2 when they do not. Failing at the sizes still sets the mode to -1, while failing
// at the query touches neither output.
INSTANTIATE_TEST_SUITE_P(
    Cases, Topology,
    ::testing::Values(TopologyCase{"Single", Laptop, kSizes, false, 0, 0, 1, 0},
                      TopologyCase{"Clone", Clone, kSizes, false, 0, 0, 2, 1},
                      TopologyCase{"Extend", TwoMonitors, kSizes, false, 0, 0, 2, 2},
                      // No path: the count stays as it was.
                      TopologyCase{"NoPath", Nothing, kSizes, false, 0, 0, -5, -1},
                      TopologyCase{"SizesMissing", TwoMonitors, kSizes, true, 0, -1, -5, -1},
                      TopologyCase{"SizesFail", TwoMonitors, kSizes, false, 31, 31, -5, -1},
                      TopologyCase{"QueryMissing", TwoMonitors, kQuery, true, 0, -1, -5, -5},
                      // A failed query leaves the outputs as they were.
                      TopologyCase{"QueryFails", TwoMonitors, kQuery, false, 87, 87, -5, -5}),
    [](const ::testing::TestParamInfo<TopologyCase>& info) { return std::string(info.param.name); });

TEST_F(VirtualDisplay, TargetInfoAndTheExtendModeDisplayFromThePaths) {
  Desktop d = LaptopExtended();
  d.paths[0].scaling = 4;
  // This is 2147483647, the largest value the signed output can hold, so it shows that large
  // technology values pass through unchanged.
  d.paths[0].outputTechnology = 0x80000000 - 1;
  d.paths[1].preferredReadable = false;
  Apply(d);
  int32_t scaling = 0, technology = 0, w = 0, h = 0;
  ASSERT_TRUE(QVCCDGetDisplayTargetInfo(u"\\\\.\\DISPLAY1", &scaling, &technology, &w, &h));
  EXPECT_EQ(scaling, 4);
  EXPECT_EQ(technology, 0x80000000 - 1);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  // Its preferred mode cannot be read: 0 x 0, the rest still known.
  ASSERT_TRUE(QVCCDGetDisplayTargetInfo(u"\\\\.\\DISPLAY2", &scaling, &technology, &w, &h));
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  // An unknown device name answers false and is not an error of the query.
  EXPECT_FALSE(QVCCDGetDisplayTargetInfo(u"\\\\.\\DISPLAY7", &scaling, &technology, &w, &h));

  // Display 2 counts as the extend-mode display because its target carries no EDID ids; nothing
  // else about the path changes before the opposite answer below.
  EXPECT_EQ(QVCCDIsVirtualExtendDisplay(u"\\\\.\\DISPLAY2"), 1);
  EXPECT_EQ(QVCCDIsVirtualExtendDisplay(u"\\\\.\\DISPLAY1"), 0);
  // A monitor that has EDID ids is a monitor, forcible or not.
  d.paths[1].targetNameFlags = plat::kTargetNameEdidIdsValid;
  Apply(d);
  EXPECT_EQ(QVCCDIsVirtualExtendDisplay(u"\\\\.\\DISPLAY2"), 0);
  // Device information that cannot be read finds nothing.
  Apply(LaptopExtended());
  // Injected after the desktop was applied. The paths are still there, but without device
  // information no path can be matched to a name.
  plat::SetSimConfigError(plat::DisplayConfigFunction::GetDeviceInfo, 31);
  EXPECT_EQ(QVCCDIsVirtualExtendDisplay(u"\\\\.\\DISPLAY2"), 0);
  EXPECT_FALSE(QVCCDGetDisplayTargetInfo(u"\\\\.\\DISPLAY1", &scaling, &technology, &w, &h));
}

// The rotation function returns nothing, so a failure shows only in the log and in the path
// keeping rotation 1 although 2 was asked for.
TEST_F(VirtualDisplay, RotationFailuresEndTheOperationUntouched) {
  struct Case {
    const char* name;
    plat::DisplayConfigFunction fn;
    bool missing;
    int error;
    const char* logged;
  };
  for (Case c : {Case{"info missing", plat::DisplayConfigFunction::GetDeviceInfo, true, 0, "Failed to get DisplayConfigGetDeviceInfo addr"},
                 Case{"set missing", plat::DisplayConfigFunction::Set, true, 0, "Failed to get SetDisplayConfig addr"},
                 Case{"sizes fail", plat::DisplayConfigFunction::GetBufferSizes, false, 31, "CCDGetDisplayConfigBufferSizes error, ret: 31"},
                 Case{"query fails", plat::DisplayConfigFunction::Query, false, 87, "QueryDisplayConfig error, ret: 87"},
                 Case{"set fails", plat::DisplayConfigFunction::Set, false, 31, "SetDisplayConfig error, ret: 31"}}) {
    SCOPED_TRACE(c.name);
    // Clears the failure of the previous turn, which would otherwise stop the rotation earlier and
    // log the wrong message. The desktop has to be applied again after it.
    plat::ResetSimDisplayConfig();
    Apply(LaptopExtended());
    if (c.missing) plat::SetSimConfigFunctionMissing(c.fn, true);
    if (c.error) plat::SetSimConfigError(c.fn, c.error);
    // A new mark for each turn, so a message logged by an earlier case cannot satisfy this one.
    core_log::Mark mark;
    QVCCDRotateVirtualExtendDisplay(u"\\\\.\\DISPLAY2", 2);
    EXPECT_EQ(PathOf(1).rotation, 1);
    EXPECT_TRUE(mark.Has(c.logged));
  }
  plat::ResetSimDisplayConfig();
  Apply(Nothing());
  core_log::Mark mark;
  QVCCDRotateVirtualExtendDisplay(u"\\\\.\\DISPLAY2", 2);
  EXPECT_TRUE(mark.Has("pathInfoCnt: 0"));
}

// ---------------------------------------------------------------------------------------
// Recognising the displays, the driver, the control device's clean-up, the first connection.

TEST(VirtualDisplayNames, IsVddmByMonitorName) {
  struct Case {
    const char16_t* name;
    bool expected;
  };
  // The match looks for a part of the name, so a leading "x" or a trailing "\0001" does no harm.
  // It is case-sensitive, and the bare "ACPI\NXVDR" is too short to match.
  for (Case c : {Case{u"ACPI\\NXVDRWDDM", true}, Case{u"ACPI\\NXVDRKDOD\\0001", true}, Case{u"xACPI\\NXVDRXDisp", true},
                 Case{u"acpi\\nxvdrwddm", false}, Case{u"ACPI\\NXVDR", false},
                 Case{u"{4D36E968-E325-11CE-BFC1-08002BE10318}\\0000", false}}) {
    DispInfoPtr d;
    ASSERT_EQ(ZelnorCore_Display_New(&d), 0);
    const std::u16string name = c.name;
    std::copy(name.begin(), name.end(), d->MonitorName);
    EXPECT_EQ(ZelnorCore_Display_IsVddm(d), c.expected) << std::string(name.begin(), name.end());
  }
  EXPECT_FALSE(ZelnorCore_Display_IsVddm(nullptr));
}

// The first check relies on TearDown having removed the device nodes of earlier tests. The answer
// follows the host both ways, so it is not remembered from an earlier call.
TEST_F(VirtualDisplay, DriverAvailableWhileTheAdapterRuns) {
  EXPECT_FALSE(ZelnorCore_Display_IsDisplayDriverAvailable());
  ASSERT_EQ(host_.Start(), 0);
  EXPECT_TRUE(ZelnorCore_Display_IsDisplayDriverAvailable());
  host_.Stop();
  EXPECT_FALSE(ZelnorCore_Display_IsDisplayDriverAvailable());
}

TEST_F(VirtualDisplay, CleanUpDetachesAndClosesOnlyWhatIsOpen) {
  EXPECT_EQ(ZelnorCore_Display_NXVDRDispCleanUp(), 0);  // nothing open
  OpenControlDevice();
  // Turns the virtual display on so that the clean-up has something to detach; the last check
  // confirms that it is off again.
  ASSERT_EQ(NXVDRDispEnable(Global.DeviceHandle), 0);
  host_.FailCode(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 31);
  const intptr_t handle = Global.DeviceHandle;
  EXPECT_EQ(ZelnorCore_Display_NXVDRDispCleanUp(), -1);
  EXPECT_EQ(Global.DeviceHandle, handle);  // stays open for another try
  // Code 0 takes the injected failure away, so the second try goes through with the handle that
  // was kept.
  host_.FailCode(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0);
  EXPECT_EQ(ZelnorCore_Display_NXVDRDispCleanUp(), 0);
  EXPECT_EQ(Global.DeviceHandle, 0);
  EXPECT_FALSE(host_.Enabled(FakeDevHost::kWddm));
}

TEST_F(VirtualDisplay, FirstConnectIsOnlyTheFirst) {
  // The value outlives a single test, so it is deleted to make this call the first one. That call
  // writes 1, and finding it there makes the next call answer 0.
  plat::GetRegistry().DeleteValue(plat::RegRoot::CurrentUser, "SOFTWARE\\Quorvel\\NOT USED", "reset_primary");
  EXPECT_EQ(ZelnorCore_Display_IsFirstConnect(), 1);
  EXPECT_EQ(plat::GetRegistry().GetDword(plat::RegRoot::CurrentUser, "SOFTWARE\\Quorvel\\NOT USED", "reset_primary"), 1u);
  EXPECT_EQ(ZelnorCore_Display_IsFirstConnect(), 0);
}

}  // namespace
