// The virtual display drivers on the fake device host and the sim's display model: the
// no-virtual-display flag, the device handle's reuse, the frame buffer's cache, the start-up
// clean-up, the primary role and composition.
#include <gtest/gtest.h>

#include "display_test_util.h"
#include "fake_devhost.h"
#include "nxvdrwddm/nxvdrwddm_ioctl.h"

namespace srv_display_test {
namespace {

using zelnor::testing::FakeDevHost;
namespace devio = zelnor::platform::devio;

// Counts the recorded calls with this control code. A call the host was told to fail counts too,
// so the tests can tell a repeated request from one that was never sent.
size_t CallsOf(const FakeDevHost& host, uint32_t code) {
  size_t n = 0;
  for (const FakeDevHost::Call& c : host.Calls()) n += c.code == code ? 1 : 0;
  return n;
}

// One row of the flag table. Every row starts with bit 0 opposite to its expected end value, so
// code that never touches the flags fails each of them.
struct FlagCase {
  const char* name;
  bool hostServes;   // the open succeeds
  bool surfaceFails;
  uint8_t useExtend2;
  uint8_t flagsBefore;
  BOOL opened;
  BOOL surface;
  uint8_t flagsAfter;
};

class NoVirtualDisplayFlag : public DisplayTest, public ::testing::WithParamInterface<FlagCase> {};

// Bit 0 follows the open and the surface, but stays clear while extend2 is chosen; the other
// bits are left alone.
TEST_P(NoVirtualDisplayFlag, FollowsOpenAndSurfaceUnlessExtend2IsChosen) {
  const FlagCase& c = GetParam();
  FakeDevHost host;
  // Only the WDDM device may be served, as the dialog below is Windows 6.1. With the other two
  // off, an open that succeeds can't have come from another driver's device.
  ASSERT_EQ(host.Start({.wddm = c.hostServes, .kdod = false, .xdisp = false}), 0);
  if (c.surfaceFails) host.FailCode(NXVDRWDDM_IOCTL_ENABLE_DISPLAY, devio::kErrorGenFailure);
  DisplayDlg dlg(6, 1);
  dlg.m_Opt_UseExtend2 = c.useExtend2;
  dlg.m_SrvFlags = c.flagsBefore;
  EXPECT_EQ(dlg.CreateMiniHandle(), c.opened);
  // The surface is asked for even after a failed open. It must then return FALSE by itself, and
  // the flags are compared only after both steps have had their say.
  EXPECT_EQ(dlg.SetSurface(), c.surface);
  EXPECT_EQ(dlg.m_SrvFlags, c.flagsAfter);
  // A failed open asks nothing of the device.
  EXPECT_EQ(CallsOf(host, NXVDRWDDM_IOCTL_ENABLE_DISPLAY), c.hostServes ? 1u : 0u);
  // A failed open leaves the invalid handle value rather than 0, which is what a dialog that never
  // tried, or has closed its device, holds.
  if (!c.hostServes) EXPECT_EQ(dlg.m_hDispDev, devio::kInvalidDevHandle);
}

// Bits 2 and 3 are there to show that they survive. In NoOpen, 0x0C becomes 0x0D because nothing
// opened and extend2 is off; in NoOpenExtend2 the same failure turns 0x0D into 0x0C, as the
// extend2 choice clears bit 0 whatever the driver did.
INSTANTIATE_TEST_SUITE_P(
    Table, NoVirtualDisplayFlag,
    ::testing::Values(FlagCase{"OpenSurface", true, false, 0, 0x09, TRUE, TRUE, 0x08},
                      FlagCase{"OpenSurfaceExtend2", true, false, 1, 0x09, TRUE, TRUE, 0x08},
                      FlagCase{"OpenNoSurface", true, true, 0, 0x08, TRUE, FALSE, 0x09},
                      FlagCase{"OpenNoSurfaceExtend2", true, true, 1, 0x09, TRUE, FALSE, 0x08},
                      FlagCase{"NoOpen", false, false, 0, 0x0C, FALSE, FALSE, 0x0D},
                      FlagCase{"NoOpenExtend2", false, false, 1, 0x0D, FALSE, FALSE, 0x0C}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// These editions leave before the open is tried, which differs from an open that fails: the handle
// stays 0 instead of becoming invalid, and bit 0 is not set although the call returns FALSE.
TEST_F(DisplayTest, StarterEditionOpensNothingAndLeavesTheFlags) {
  FakeDevHost host;
  ASSERT_EQ(host.Start(), 0);
  for (uint32_t edition : {11u, 47u, 66u}) {
    DisplayDlg dlg(6, 1, edition);
    // With extend2 chosen, bit 0 would end up clear after a failed open as well, and the unchanged
    // 0x08 below would prove nothing.
    dlg.m_Opt_UseExtend2 = 0;
    dlg.m_SrvFlags = 0x08;
    EXPECT_EQ(dlg.CreateMiniHandle(), FALSE);
    EXPECT_EQ(dlg.m_SrvFlags, 0x08);
    EXPECT_EQ(dlg.m_hDispDev, 0);
    EXPECT_EQ(host.OpenHandles(FakeDevHost::kWddm), 0);
  }
  EXPECT_TRUE(LogHas("PRODUCT_STARTER, skip display driver check!"));
}

// One open serves every request; 0 and a failed open both mean "open again".
TEST_F(DisplayTest, AnOpenHandleIsReusedAndAFailedOneIsOpenedAgain) {
  FakeDevHost host;
  ASSERT_EQ(host.Start(), 0);
  DisplayDlg dlg(6, 1);
  ASSERT_EQ(dlg.CreateMiniHandle(), TRUE);
  const devio::DevHandle first = dlg.m_hDispDev;
  EXPECT_EQ(dlg.CreateMiniHandle(), TRUE);
  EXPECT_EQ(dlg.m_hDispDev, first);
  // The host's count is needed besides the equal handle value: a second open that was leaked would
  // show here as 2.
  EXPECT_EQ(host.OpenHandles(FakeDevHost::kWddm), 1);

  dlg.CloseDispDev();
  EXPECT_EQ(dlg.m_hDispDev, 0);
  EXPECT_EQ(host.OpenHandles(FakeDevHost::kWddm), 0);
  // Plants the value a failed open leaves behind. Reuse therefore can't be decided by a plain test
  // against 0; both values have to lead to a new open.
  dlg.m_hDispDev = devio::kInvalidDevHandle;
  EXPECT_EQ(dlg.CreateMiniHandle(), TRUE);
  EXPECT_NE(dlg.m_hDispDev, devio::kInvalidDevHandle);
  EXPECT_EQ(host.OpenHandles(FakeDevHost::kWddm), 1);
}

// The host serves all three devices here, so the Windows version alone decides which one is
// opened. Versions 5.1 and 6.0 share the mirror driver's device.
TEST_F(DisplayTest, EachClassOpensItsOwnDevice) {
  FakeDevHost host;
  ASSERT_EQ(host.Start(), 0);
  struct {
    uint32_t major, minor;
    FakeDevHost::Device device;
    const char* line;
  } cases[] = {{5, 1, FakeDevHost::kXdisp, "NXVDRXDispx, m_hDispDev"},
               {6, 0, FakeDevHost::kXdisp, "NXVDRXDispx, m_hDispDev"},
               {6, 1, FakeDevHost::kWddm, "NXVDRWDDM, m_hDispDev"},
               {6, 2, FakeDevHost::kKdod, "NXVDRKDOD, m_hDispDev"}};
  for (const auto& c : cases) {
    // The first two rows expect the same log line; without this, the line from 5.1 would satisfy
    // the check for 6.0.
    ClearCapturedLog();
    DisplayDlg dlg(c.major, c.minor);
    ASSERT_EQ(dlg.CreateMiniHandle(), TRUE) << c.major << "." << c.minor;
    EXPECT_EQ(host.OpenHandles(c.device), 1) << c.major << "." << c.minor;
    EXPECT_TRUE(LogHas(c.line)) << c.major << "." << c.minor;
    // The 5.1 and 6.0 rows use one device, so the handle has to be given back before the next row
    // expects a count of exactly 1.
    dlg.CloseDispDev();
  }
}

// The mirror driver gets the 12-byte surface; the display-only driver is switched on.
TEST_F(DisplayTest, SurfaceGoesToTheDriverOfTheClass) {
  FakeDevHost host;
  ASSERT_EQ(host.Start(), 0);
  DisplayDlg xp(5, 1);
  // SetSurface sends what this member holds, so the size has to be in place before the call. The
  // Windows 8 dialog below sets none, because its driver is only switched on.
  xp.m_SurfaceInfo = {1280, 800, 32};
  ASSERT_EQ(xp.CreateMiniHandle(), TRUE);
  EXPECT_EQ(xp.SetSurface(), TRUE);
  EXPECT_EQ(host.MirrorSurface().width, 1280);
  EXPECT_EQ(host.MirrorSurface().height, 800);
  EXPECT_EQ(host.MirrorSurface().bitsPerPixel, 32);
  EXPECT_TRUE(LogHas("IOCTL_NXVDRXDISPX_SET_RESOLUTION, w:1280, h:800, pxl: 32, fRet: 1"));

  DisplayDlg win8(6, 2);
  ASSERT_EQ(win8.CreateMiniHandle(), TRUE);
  EXPECT_EQ(win8.SetSurface(), TRUE);
  EXPECT_TRUE(host.Enabled(FakeDevHost::kKdod));
  // For this driver, detaching is the counterpart of the surface: a control call that switches the
  // device off, seen in the host's state as well as in the log.
  EXPECT_EQ(win8.DetachDevice(), TRUE);
  EXPECT_FALSE(host.Enabled(FakeDevHost::kKdod));
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::DetachDevice] NXVDRKDOD_IOCTL_DISABLE_DISPLAY, fRet: 1"));
}

// The frame buffer's address is asked once; a failure is asked again at the next call.
TEST_F(DisplayTest, FrameBufferAddressIsCachedAndAskedAgainAfterAFailure) {
  FakeDevHost host;
  ASSERT_EQ(host.Start(), 0);
  DisplayDlg dlg(6, 2);
  ASSERT_EQ(dlg.CreateMiniHandle(), TRUE);
  host.FailCode(NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF, devio::kErrorGenFailure);
  EXPECT_EQ(dlg.GetScreenBuff_KMDOD(), nullptr);
  // Code 0 lifts the failure set above, so the next request succeeds.
  host.FailCode(NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF, 0);
  uint8_t* buffer = dlg.GetScreenBuff_KMDOD();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(dlg.GetScreenBuff_KMDOD(), buffer);
  // Three calls to the getter make two requests: the one that failed and the one that succeeded.
  // The third is answered from the cached pointer, and a cached failure would have left the count
  // at 1.
  EXPECT_EQ(CallsOf(host, NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF), 2u);
  // The full address: the host's picture is readable through it.
  host.FrameBuffer()[NXVDRKDOD_FRAME_BYTES - 1] = 0x7E;
  // The last byte is used because a mapping that is too short, or a copy of the picture, would not
  // show the host's write there.
  EXPECT_EQ(buffer[NXVDRKDOD_FRAME_BYTES - 1], 0x7E);

  DisplayDlg xp(5, 1);
  ASSERT_EQ(xp.CreateMiniHandle(), TRUE);
  host.FailCode(IOCTL_NXVDRXDISPX_GET_SCREEN_BUFFER, devio::kErrorGenFailure);
  EXPECT_EQ(xp.GetScreenBuff_XPDM(), nullptr);
  EXPECT_TRUE(LogHas("ERROR : x86, DispDevDevloctl return False!"));
  host.FailCode(IOCTL_NXVDRXDISPX_GET_SCREEN_BUFFER, 0);
  EXPECT_NE(xp.GetScreenBuff_XPDM(), nullptr);
  EXPECT_EQ(CallsOf(host, IOCTL_NXVDRXDISPX_GET_SCREEN_BUFFER), 2u);
}

// One row of the start-up clean-up. The noVirtualLine text is expected when the adapter is listed
// but off the desktop; a wholly absent adapter logs no such line and goes on to composition.
struct CleanupCase {
  const char* name;
  uint32_t major, minor;
  bool adapter;   // the virtual adapter is listed
  bool attached;  // and on the desktop
  bool noVirtualLine;
  bool detachLine;
  bool composition;  // Enable_dwm ran
};

class StartupCleanup : public DisplayTest, public ::testing::WithParamInterface<CleanupCase> {};

// A virtual monitor left from an earlier run is taken off; an inactive one ends the clean-up
// before composition is switched back on.
TEST_P(StartupCleanup, DetachesWhatIsAttachedAndEndsAtAnInactiveOne) {
  const CleanupCase& c = GetParam();
  FakeDevHost host;
  ASSERT_EQ(host.Start(), 0);
  DisplayDlg dlg(c.major, c.minor);
  const char* id = c.major == 5 ? kSrvXddmDeviceId : kSrvWddmDeviceId;
  std::vector<plat::DisplayAdapter> adapters = {Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true)};
  if (c.adapter) adapters.push_back(Virtual("\\\\.\\DISPLAY2", id, {1920, 0, 1280, 800}, c.attached));
  SetModel(adapters);
  ASSERT_EQ(dlg.CreateMiniHandle(), TRUE);
  // Switches the WDDM device on as an earlier run would have left it. Otherwise the check that it
  // is disabled afterwards would pass without any detach. The mirror driver needs no such step,
  // since its state is read from the display model.
  if (c.attached && c.major == 6) ASSERT_EQ(dlg.SetSurface(), TRUE);

  dlg.CheckAttachedDevice();
  EXPECT_EQ(LogHas("[CheckAttachedDevice]No Virtual device."), c.noVirtualLine);
  EXPECT_EQ(LogHas("Virtual device exist. Detach device."), c.detachLine);
  EXPECT_EQ(LogHas("DwmEnableComposition(DWM_EC_ENABLECOMPOSITION)"), c.composition);
  // The two classes are taken off by different routes: WDDM by a control call to its device, the
  // mirror driver by a change of display settings, which shows in the model.
  if (c.detachLine && c.major == 6) {
    EXPECT_FALSE(host.Enabled(FakeDevHost::kWddm));
    EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::CheckAttachedDevice] NXVDRWDDM_IOCTL_DISABLE_DISPLAY, fRet: 1"));
  }
  if (c.detachLine && c.major == 5) {
    // The list must stay in a named variable, because FindById returns a pointer into it.
    const std::vector<plat::DisplayAdapter> after = ModelAdapters();
    const plat::DisplayAdapter* mirror = FindById(after, kSrvXddmDeviceId);
    ASSERT_NE(mirror, nullptr);
    EXPECT_FALSE(mirror->stateFlags & plat::kDisplayAttachedToDesktop);
    EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::CheckAttachedDevice] ChangeDisplaySettings, ret: 0"));
  }
}

// Inactive stops early, so it has neither a detach nor composition. Attached has both.
// MirrorAttached detaches but, on 5.1, expects no line about composition being enabled.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupCleanup,
    ::testing::Values(CleanupCase{"Absent", 6, 1, false, false, false, false, true},
                      CleanupCase{"Inactive", 6, 1, true, false, true, false, false},
                      CleanupCase{"Attached", 6, 1, true, true, false, true, true},
                      CleanupCase{"MirrorAttached", 5, 1, true, true, false, true, false}),
    [](const ::testing::TestParamInfo<CleanupCase>& info) { return std::string(info.param.name); });

// One row of the primary reset; resetPrimary is the marker that permits it, and result tells
// whether the role really moved.
struct PrimaryCase {
  const char* name;
  uint32_t major, minor;
  uint32_t resetPrimary;
  bool virtualPrimary;
  BOOL result;
  const char* line;
};

class PrimaryReset : public DisplayTest, public ::testing::WithParamInterface<PrimaryCase> {};

// The primary role goes back to a real display at most once: the marker is written 0 in every
// case.
TEST_P(PrimaryReset, GivesThePrimaryBackOnceAndClearsTheMarker) {
  const PrimaryCase& c = GetParam();
  DisplayDlg dlg(c.major, c.minor);
  dlg.m_reg_reset_primary = c.resetPrimary;
  // The marker is put in the member and in the registry alike, since both copies must read 0
  // afterwards.
  StoreDword("reset_primary", c.resetPrimary);
  // The primary display sits at the origin with the other to its right: a primary virtual display
  // covers x 0 to 1280 and the real one starts at 1280; otherwise the real one covers 0 to 1920
  // and the virtual one starts there.
  SetModel({Virtual("\\\\.\\DISPLAY1", kSrvWddmDeviceId, {c.virtualPrimary ? 0 : 1920, 0, 1280, 800}, true,
                    c.virtualPrimary),
            Real("\\\\.\\DISPLAY2", {c.virtualPrimary ? 1280 : 0, 0, 1920, 1080}, !c.virtualPrimary)});
  EXPECT_EQ(dlg.ResetPrimaryDisplayUsingDeviceID(kSrvWddmDeviceId), c.result);
  EXPECT_TRUE(LogHas(c.line)) << CapturedLogText();
  EXPECT_EQ(dlg.m_reg_reset_primary, 0u);
  // A missing value does not compare equal to 0, so the marker has to be stored as 0 and not
  // deleted.
  EXPECT_EQ(StoredDword("reset_primary"), 0u);
  const std::vector<plat::DisplayAdapter> after = ModelAdapters();
  const plat::DisplayAdapter* real = FindById(after, "PCI\\VEN_TEST");
  ASSERT_NE(real, nullptr);
  const bool realPrimary = (real->stateFlags & plat::kDisplayPrimaryDevice) != 0;
  // The real display is primary at the end either because the reset made it so or because it was
  // from the start.
  EXPECT_EQ(realPrimary, c.result == TRUE || !c.virtualPrimary);
  if (c.result) {
    // The new primary is the origin; the virtual display is left of it.
    EXPECT_EQ(real->mode.x, 0);
    // The whole desktop shifts by the new primary's old position: the real display goes from 1280
    // to 0, and the virtual one from 0 to -1280.
    EXPECT_EQ(FindById(after, kSrvWddmDeviceId)->mode.x, -1280);
  }
}

// Each refused row breaks a single condition, the version, the marker or the role, while the
// others hold, so the logged reason must be the one for that condition.
INSTANTIATE_TEST_SUITE_P(
    Table, PrimaryReset,
    ::testing::Values(
        PrimaryCase{"Vista", 6, 0, 1, true, FALSE, "xp and vista does not need to reset primary, no change!"},
        PrimaryCase{"Xp", 5, 1, 1, true, FALSE, "xp and vista does not need to reset primary, no change!"},
        PrimaryCase{"MarkerCleared", 6, 1, 0, true, FALSE, "m_reg_reset_primary: 0, no change!"},
        PrimaryCase{"NotPrimary", 6, 1, 1, false, FALSE, "ACPI\\NXVDRWDDM is not primary, no change!"},
        PrimaryCase{"Primary", 6, 1, 1, true, TRUE, ""}),
    [](const ::testing::TestParamInfo<PrimaryCase>& info) { return std::string(info.param.name); });

// With the switch at 0 the version picks the outcome: below 6 and 6.2 are refused with a line
// each, and 6.1 disables composition. With the switch at 1 nothing is logged, on 6.2 either.
TEST_F(DisplayTest, CompositionFollowsTheVersionAndTheEngineeringSwitch) {
  struct {
    uint32_t major, minor;
    int enableDwm;
    const char* disableLine;  // null: nothing logged
  } cases[] = {{5, 1, 0, "[CVelmar_SrvDlg::Disable_dwm] _winmajor is lower than 6."},
               {6, 2, 0, "[CVelmar_SrvDlg::Disable_dwm] DWM function is disabled in os major:6, minor: 2"},
               {6, 1, 0, "DwmEnableComposition(DWM_EC_DISABLECOMPOSITION)"},
               {6, 1, 1, nullptr},
               {6, 2, 1, nullptr}};
  for (const auto& c : cases) {
    ClearCapturedLog();
    DisplayDlg dlg(c.major, c.minor);
    dlg.m_bEnableDwm = c.enableDwm;
    dlg.Disable_dwm();
    if (c.disableLine) {
      EXPECT_TRUE(LogHas(c.disableLine)) << CapturedLogText();
    } else {
      EXPECT_TRUE(CapturedLog().empty()) << CapturedLogText();
    }
  }
}

// IsVirtualDisplay ignores case and finds the driver's id inside a longer string. IsKdodDeviceID
// ignores case too but wants the whole id, so a trailing backslash and the digit 0 make it fail.
TEST_F(DisplayTest, DeviceIdTests) {
  EXPECT_TRUE(SrvDisplayMembers::IsVirtualDisplay("ACPI\\NxVdrKdod\\0"));
  EXPECT_TRUE(SrvDisplayMembers::IsVirtualDisplay("[VEXT]acpi\\nxvdrxdisp"));
  EXPECT_FALSE(SrvDisplayMembers::IsVirtualDisplay("PCI\\VEN_10DE"));
  EXPECT_TRUE(LogHas("ACPI\\NxVdrKdod\\0 is our virtual display"));
  EXPECT_TRUE(SrvDisplayMembers::IsKdodDeviceID("acpi\\nxvdrkdod"));
  EXPECT_FALSE(SrvDisplayMembers::IsKdodDeviceID("ACPI\\NXVDRKDOD\\0"));
  EXPECT_TRUE(SrvDisplayMembers::IsWddmDeviceID("ACPI\\NXVDRWDDM"));

  DisplayDlg dlg(6, 1);
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true)});
  EXPECT_FALSE(dlg.IsDisplayDriverAvailable());
  // The virtual adapter is listed but off the desktop, which is enough for the driver to count as
  // available.
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true), Virtual("\\\\.\\DISPLAY2", kSrvKdodDeviceId)});
  EXPECT_TRUE(dlg.IsDisplayDriverAvailable());
  EXPECT_TRUE(dlg.IsPrimaryDisplayDevice("pci\\ven_test"));
  EXPECT_FALSE(dlg.IsPrimaryDisplayDevice(kSrvKdodDeviceId));
}

}  // namespace
}  // namespace srv_display_test
