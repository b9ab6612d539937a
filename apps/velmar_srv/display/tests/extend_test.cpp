// The tablet's extend requests and the display changes on the sim's display model, with the
// Windows 7 and the display-only driver's devices on the fake device host: DISP_EXTEND,
// SET_RESOLUTION, the display-change handling, the streamed area's update, the frame gate
// around them and Windows' extend topology at the admission.
#include <gtest/gtest.h>

#include <chrono>

#include "display_test_util.h"
#include "fake_devhost.h"
#include "srv_ccd.h"
#include "srv_frame_gate.h"

namespace srv_display_test {
namespace {

using zelnor::testing::FakeDevHost;
using std::chrono::milliseconds;

// The display code with the window's links: the screen thread's state, the frame-done wait,
// the tablet's notices and the extend-mode notice recorded.
struct ExtendDlg : DisplayDlg {
  ExtendDlg(uint32_t major, uint32_t minor) : DisplayDlg(major, minor) {
    m_links.dataThreadRunning = [this] { return streaming; };
    m_links.waitFrameDone = [this](milliseconds period) {
      waits.push_back(period);
      return frameDone;
    };
    m_links.sendNotiChangeDisp = [this] {
      ++notices;
      return 0;
    };
    m_links.postExtend2Fallback = [this] { ++fallbacks; };
    m_DeviceWidth_Native = 1280;
    m_DeviceHeight_Native = 800;
  }
  bool streaming = false;
  bool frameDone = true;
  std::vector<milliseconds> waits;
  int notices = 0;
  int fallbacks = 0;
};

struct StreamArea {
  int width, height, x, y, index;
  bool operator==(const StreamArea&) const = default;
};

std::ostream& operator<<(std::ostream& os, const StreamArea& a) {
  return os << a.width << "x" << a.height << " at " << a.x << "," << a.y << " index " << a.index;
}

StreamArea AreaOf(const ExtendDlg& dlg) {
  return {dlg.m_DeviceWidth, dlg.m_DeviceHeight, dlg.m_DevicePosX, dlg.m_DevicePosY, dlg.m_DeviceMonitorIndex};
}

void SetArea(ExtendDlg& dlg, const StreamArea& a) {
  dlg.m_DeviceWidth = static_cast<uint16_t>(a.width);
  dlg.m_DeviceHeight = static_cast<uint16_t>(a.height);
  dlg.m_DevicePosX = a.x;
  dlg.m_DevicePosY = a.y;
  dlg.m_DeviceMonitorIndex = static_cast<uint16_t>(a.index);
}

bool Same(const VELMAR_RESPONSE_RESULT& a, const VELMAR_RESPONSE_RESULT& b) {
  return a.result == b.result && a.error == b.error;
}

const plat::DisplayAdapter* Adapter(const std::string& gdi) {
  static std::vector<plat::DisplayAdapter> adapters;
  adapters = ModelAdapters();
  for (const plat::DisplayAdapter& a : adapters) {
    if (a.deviceName == gdi) return &a;
  }
  return nullptr;
}

bool OnDesktop(const char* gdi) {
  const plat::DisplayAdapter* a = Adapter(gdi);
  return a && (a->stateFlags & plat::kDisplayAttachedToDesktop);
}

plat::DisplayAdapter Primary() { return Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true); }

class ExtendTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    g_Screen_Encode_Event.SetEvent();
    g_Screen_Encode_Done_Event.SetEvent();
  }
  void TearDown() override {
    g_Screen_Encode_Event.SetEvent();
    DisplayTest::TearDown();
  }
};

// Windows 7: a primary and the virtual display's adapter off the desktop; the driver served.
class DispExtend : public ExtendTest {
 protected:
  void SetUp() override {
    ExtendTest::SetUp();
    ASSERT_EQ(host.Start({.wddm = true, .kdod = false, .xdisp = false}), 0);
    SetModel({Primary(), Virtual("\\\\.\\DISPLAY2", kSrvWddmDeviceId)});
    dlg.GetServerSetting(2);
    SetArea(dlg, {1920, 1080, 0, 0, 0});
    dlg.m_bReset_DispPosition = 0;
  }
  FakeDevHost host;
  ExtendDlg dlg{6, 1};
};

// An extend size out of 300..2560 becomes the tablet's size. Once on, the virtual monitor is
// streamed and the gate stays closed for the next SET_RESOLUTION; a second "on" changes nothing.
TEST_F(DispExtend, OnAttachesAtTheNativeSizeOnceAndLeavesTheGateClosed) {
  dlg.streaming = true;
  EXPECT_TRUE(Same(dlg.SetExtendScreen({1, 200, 3000}), kSrvResultSuccess));
  EXPECT_TRUE(LogHas("invalid resolution w: 200, h: 3000 will be changed to native res"));
  ASSERT_TRUE(OnDesktop("\\\\.\\DISPLAY2"));
  EXPECT_EQ(Adapter("\\\\.\\DISPLAY2")->mode, (plat::DisplayRect{1920, 0, 1280, 800}));
  EXPECT_EQ(dlg.m_Extend_OnOff, 1);
  EXPECT_EQ(dlg.m_Extend_Width, 1280);
  EXPECT_EQ(dlg.m_Extend_Height, 800);
  ASSERT_EQ(dlg.GetOurMonitorIndex(), 1);
  EXPECT_EQ(AreaOf(dlg), (StreamArea{1280, 800, 1920, 0, 1}));
  EXPECT_EQ(dlg.m_bIsVirtualScreen, 1);
  EXPECT_EQ(dlg.m_bReset_DispPosition, 1);
  EXPECT_FALSE(g_Screen_Encode_Event.IsSet());
  EXPECT_EQ(dlg.waits, (std::vector<milliseconds>{milliseconds(1500)}));
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::SetExtendScreen] wait encode process is done, dwRet: 0"));

  g_Screen_Encode_Event.SetEvent();
  dlg.m_bReset_DispPosition = 0;
  EXPECT_TRUE(Same(dlg.SetExtendScreen({1, 1024, 768}), kSrvResultRefused));
  EXPECT_TRUE(LogHas("ERROR : Extend Screen is already enabled!"));
  EXPECT_EQ(Adapter("\\\\.\\DISPLAY2")->mode, (plat::DisplayRect{1920, 0, 1280, 800}));
  EXPECT_EQ(AreaOf(dlg), (StreamArea{1280, 800, 1920, 0, 1}));
  EXPECT_EQ(dlg.m_bReset_DispPosition, 0);
  EXPECT_TRUE(g_Screen_Encode_Event.IsSet());
}

// Without the screen thread nothing is waited for.
TEST_F(DispExtend, NoWaitWithoutTheScreenThread) {
  EXPECT_TRUE(Same(dlg.SetExtendScreen({1, 1024, 768}), kSrvResultSuccess));
  EXPECT_TRUE(dlg.waits.empty());
  EXPECT_FALSE(LogHas("wait encode process is done"));
  EXPECT_EQ(AreaOf(dlg), (StreamArea{1024, 768, 1920, 0, 1}));
}

// A failed attach keeps the sizes and the "off" state, and opens the gate again.
TEST_F(DispExtend, FailedAttachRestoresAndOpensTheGate) {
  host.Stop();
  dlg.m_Extend_Width = 800;
  dlg.m_Extend_Height = 600;
  EXPECT_TRUE(Same(dlg.SetExtendScreen({1, 1024, 768}), kSrvResultRefused));
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::SetExtendScreen] ERROR : Fail to Attach."));
  EXPECT_EQ(dlg.m_Extend_OnOff, 0);
  EXPECT_EQ(dlg.m_Extend_Width, 800);
  EXPECT_EQ(dlg.m_Extend_Height, 600);
  EXPECT_EQ(AreaOf(dlg), (StreamArea{1920, 1080, 0, 0, 0}));
  EXPECT_EQ(dlg.m_bIsVirtualScreen, 0);
  EXPECT_TRUE(g_Screen_Encode_Event.IsSet());
}

// Off while the virtual monitor is streamed: record 0 as last built is streamed instead. A
// frame that does not finish in time is logged and the change goes on.
TEST_F(DispExtend, OffWhileTheVirtualMonitorStreamsFallsBackToRecordZero) {
  ASSERT_TRUE(Same(dlg.SetExtendScreen({1, 1280, 800}), kSrvResultSuccess));
  ASSERT_TRUE(host.Enabled(FakeDevHost::kWddm));
  dlg.pauses.clear();
  dlg.streaming = true;
  dlg.frameDone = false;
  dlg.m_bReset_DispPosition = 0;
  EXPECT_TRUE(Same(dlg.SetExtendScreen({0, 0, 0}), kSrvResultSuccess));
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::SetExtendScreen] wait encode process is done, dwRet: 258"));
  // The driver's display is switched off (the display port takes the monitor away).
  EXPECT_FALSE(host.Enabled(FakeDevHost::kWddm));
  EXPECT_EQ(dlg.pauses, (std::vector<int>{1000}));
  EXPECT_EQ(AreaOf(dlg), (StreamArea{1920, 1080, 0, 0, 0}));
  EXPECT_EQ(dlg.m_bIsVirtualScreen, 0);
  EXPECT_EQ(dlg.m_bReset_DispPosition, 1);
  EXPECT_EQ(dlg.m_Extend_OnOff, 0);
  EXPECT_EQ(dlg.m_Extend_Width, 0);
  EXPECT_EQ(dlg.m_Extend_Height, 0);

  EXPECT_TRUE(Same(dlg.SetExtendScreen({0, 0, 0}), kSrvResultRefused));
  EXPECT_TRUE(LogHas("ERROR : Extend Screen is already disabled!"));
  EXPECT_TRUE(Same(dlg.SetExtendScreen({2, 1280, 800}), kSrvResultRefused));
  EXPECT_TRUE(LogHas("ERROR : m_Extend_OnOff data is wrong."));
  EXPECT_EQ(dlg.m_Extend_OnOff, 0);
}

// The virtual monitor streamed at a new size: attached again, the tablet told at once.
TEST_F(DispExtend, NewSizeOfTheStreamedVirtualMonitorAttachesAgain) {
  ASSERT_TRUE(Same(dlg.SetExtendScreen({1, 1280, 800}), kSrvResultSuccess));
  dlg.streaming = true;
  EXPECT_TRUE(Same(dlg.SetResolution({1024, 768, dlg.m_Opt_ImgQuality, 1}), kSrvResultSuccess));
  EXPECT_TRUE(LogHas("case 1 : Extend Screen's Resolution Changed"));
  EXPECT_EQ(dlg.notices, 1);
  EXPECT_EQ(Adapter("\\\\.\\DISPLAY2")->mode, (plat::DisplayRect{1920, 0, 1024, 768}));
  EXPECT_EQ(AreaOf(dlg), (StreamArea{1024, 768, 1920, 0, 1}));
  EXPECT_EQ(dlg.m_Extend_Width, 1024);

  // From record 0 back to the virtual monitor at the size it has: no attach, no notice.
  SetArea(dlg, {1920, 1080, 0, 0, 0});
  dlg.m_bIsVirtualScreen = 0;
  EXPECT_TRUE(Same(dlg.SetResolution({1024, 768, dlg.m_Opt_ImgQuality, 1}), kSrvResultSuccess));
  EXPECT_EQ(dlg.notices, 1);
  EXPECT_EQ(AreaOf(dlg), (StreamArea{1024, 768, 1920, 0, 1}));
  EXPECT_EQ(dlg.m_bIsVirtualScreen, 1);
}

struct ResolutionCase {
  const char* name;
  RESOLUTION_INFO request;
  bool streaming;
  VELMAR_RESPONSE_RESULT want;
  StreamArea area;  // the streamed area after it
  const char* line;
};

// A primary and a display left of it (records 0 and 1), the whole desktop 3200 x 1080 from
// (-1280, 0). Before each case the primary is streamed at quality 2.
class Resolution : public ExtendTest, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(Resolution, AnswersAndStreamsTheArea) {
  const ResolutionCase& c = GetParam();
  SetModel({Primary(), Real("\\\\.\\DISPLAY2", {-1280, 0, 1280, 1024}, false)});
  ExtendDlg dlg(6, 1);
  dlg.GetServerSetting(2);
  ASSERT_EQ(dlg.m_nMonitorCount, 2);
  ASSERT_EQ(dlg.m_Srv_TotalWidth, 3200);
  dlg.m_Opt_ImgQuality = 2;
  dlg.streaming = c.streaming;
  SetArea(dlg, {1920, 1080, 0, 0, 0});
  EXPECT_TRUE(Same(dlg.SetResolution(c.request), c.want));
  EXPECT_EQ(AreaOf(dlg), c.area);
  EXPECT_TRUE(LogHas(c.line)) << c.line;
  if (c.want.result != RESULT_SUCCESS) EXPECT_EQ(dlg.m_Opt_ImgQuality, 2);
  // The screen thread waits for the answer's gate.
  EXPECT_EQ(g_Screen_Encode_Event.IsSet(), !c.streaming || c.request.imgQuality != 2 || c.want.result != RESULT_SUCCESS);
}

constexpr StreamArea kPrimary{1920, 1080, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, Resolution,
    ::testing::Values(
        ResolutionCase{"IndexTen", {1920, 1080, 2, 10}, false, kSrvResultRefused, kPrimary,
                       "ERROR : pResInfo->monitorIndex: 10 is invalid"},
        // A record that does not exist.
        ResolutionCase{"IndexAtTheRecordCount", {1920, 1080, 2, 2}, true, kSrvResultRefused, kPrimary,
                       "ERROR : pResInfo->monitorIndex: 2 is invalid"},
        ResolutionCase{"TurnedSizeBeforeStart", {1024, 1280, 2, 1}, false, kSrvResultSuccess,
                       {1024, 1280, -1280, 0, 1}, "m_bIsVirtualScreen: 0"},
        ResolutionCase{"OtherSizeBeforeStart", {1024, 768, 2, 1}, false, kSrvResultRefused, kPrimary,
                       "ERROR : Resolution dismatched(not full screen mode)."},
        ResolutionCase{"WholeDesktopFromItsSmallestCorner", {3200, 1080, 2, 100}, false, kSrvResultSuccess,
                       {3200, 1080, -1280, 0, 100}, "[SetResolution]FullScreen Mode!"},
        ResolutionCase{"WholeDesktopOtherSize", {1920, 1080, 2, 100}, false, kSrvResultRefused, kPrimary,
                       "Resolution dismatched(FULLSCREEN == Client_Res->monitorIndex)."},
        // Only the quality is taken; the index and the size are not looked at.
        ResolutionCase{"QualityWhileStreaming", {1, 1, 3, 1}, true, kSrvResultSuccess, kPrimary,
                       "[SetResolution]Qaulity change"},
        ResolutionCase{"OtherDisplayWhileStreaming", {640, 480, 2, 1}, true, kSrvResultSuccess,
                       {1280, 1024, -1280, 0, 1}, "[SetResolution]Set mirror screen"},
        ResolutionCase{"WholeDesktopWhileStreaming", {3200, 1080, 2, 100}, true, kSrvResultSuccess,
                       {3200, 1080, -1280, 0, 100}, "[SetResolution]Set full screen"}),
    [](const ::testing::TestParamInfo<ResolutionCase>& info) { return std::string(info.param.name); });

// The quality goes to the encoder settings and the registry whatever else the request says.
TEST_F(ExtendTest, QualityIsAppliedAndStored) {
  SetModel({Primary()});
  ExtendDlg dlg(6, 1);
  dlg.GetServerSetting(2);
  dlg.m_Opt_ImgQuality = 2;
  dlg.ApplyImgQuality();
  const int qminBefore = dlg.m_qmin;
  dlg.streaming = true;
  EXPECT_TRUE(Same(dlg.SetResolution({1, 1, 3, 0}), kSrvResultSuccess));
  EXPECT_EQ(dlg.m_Opt_ImgQuality, 3);
  EXPECT_NE(dlg.m_qmin, qminBefore);
  EXPECT_EQ(StoredDword("img_Quality"), 3u);
  EXPECT_EQ(dlg.m_bReset_DispPosition, 1);
}

struct GuardCase {
  const char* name;
  bool connected;
  int blocked;
  int answering;
  int handled;
  const char* line;
};

class DisplayChangeGuard : public ExtendTest, public ::testing::WithParamInterface<GuardCase> {};

// Before the admission, before START and while a request is answered, a display change tells
// the tablet nothing.
TEST_P(DisplayChangeGuard, TellsTheTabletOnlyWhenAdmittedStartedAndIdle) {
  const GuardCase& c = GetParam();
  SetModel({Primary()});
  ExtendDlg dlg(6, 1);
  dlg.GetServerSetting(2);
  dlg.m_bConnected = c.connected;
  dlg.m_bBlock_WM_ChangeDisp = c.blocked;
  dlg.m_bIsSendResp_SetResol = c.answering;
  EXPECT_EQ(dlg.OnChangeDisplay(), c.handled);
  EXPECT_EQ(dlg.notices, c.handled);
  EXPECT_TRUE(LogHas(c.line)) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DisplayChangeGuard,
    ::testing::Values(GuardCase{"BeforeAdmission", false, 0, 0, 0, "m_bConnected: 0, do not send notification"},
                      GuardCase{"BeforeStart", true, 1, 0, 0, "m_bBlock_WM_ChangeDisp: 1, do not send notification"},
                      GuardCase{"WhileAnswering", true, 0, 1, 0,
                                "m_bIsSendResp_SetResol: 1, do not send notification"},
                      GuardCase{"Handled", true, 0, 0, 1, "Display is changed.!"}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

// The display-only driver (Windows 8): a virtual monitor removed in the display settings turns
// the extend flag off, and the stream falls back to record 0.
TEST_F(ExtendTest, RemovedVirtualMonitorTurnsTheExtendFlagOff) {
  FakeDevHost host;
  ASSERT_EQ(host.Start({.wddm = false, .kdod = true, .xdisp = false}), 0);
  SetModel({Primary(), Virtual("\\\\.\\DISPLAY2", "ACPI\\NXVDRKDOD\\1&2&3", {1920, 0, 1280, 800}, true)});
  ExtendDlg dlg(6, 2);
  dlg.GetServerSetting(2);
  ASSERT_EQ(dlg.GetOurMonitorIndex(), 1);
  dlg.m_bConnected = true;
  dlg.m_bBlock_WM_ChangeDisp = 0;
  dlg.m_Extend_OnOff = 1;
  SetArea(dlg, {1280, 800, 1920, 0, 1});
  dlg.m_bIsVirtualScreen = 1;

  SetModel({Primary()});
  EXPECT_EQ(dlg.OnChangeDisplay(), 1);
  EXPECT_EQ(dlg.m_Extend_OnOff, 0);
  EXPECT_TRUE(LogHas("changing m_Extend_OnOff to OFF(0)"));
  EXPECT_EQ(AreaOf(dlg), (StreamArea{1920, 1080, 0, 0, 0}));
  EXPECT_EQ(dlg.notices, 1);

  // Added again: on.
  SetModel({Primary(), Virtual("\\\\.\\DISPLAY2", "ACPI\\NXVDRKDOD\\1&2&3", {1920, 0, 1280, 800}, true)});
  EXPECT_EQ(dlg.OnChangeDisplay(), 1);
  EXPECT_EQ(dlg.m_Extend_OnOff, 1);
  EXPECT_TRUE(LogHas("changing m_Extend_OnOff to ON(1)"));
  EXPECT_TRUE(LogHas("currentWidth: 1280, currentHeight: 800"));
}

// The whole desktop keeps its smallest corner when the layout changes under it, and the gate is
// open again after the change.
TEST_F(ExtendTest, WholeDesktopStaysAtTheSmallestCornerAfterAChange) {
  SetModel({Primary(), Real("\\\\.\\DISPLAY2", {-1280, 0, 1280, 1024}, false)});
  ExtendDlg dlg(6, 1);
  dlg.GetServerSetting(2);
  ASSERT_TRUE(Same(dlg.SetResolution({3200, 1080, dlg.m_Opt_ImgQuality, 100}), kSrvResultSuccess));
  ASSERT_EQ(AreaOf(dlg), (StreamArea{3200, 1080, -1280, 0, 100}));
  dlg.m_bConnected = true;
  dlg.m_bBlock_WM_ChangeDisp = 0;
  dlg.streaming = true;
  g_Screen_Encode_Event.ResetEvent();

  SetModel({Primary(), Real("\\\\.\\DISPLAY2", {-1280, -200, 1280, 1024}, false)});
  EXPECT_EQ(dlg.OnChangeDisplay(), 1);
  EXPECT_EQ(AreaOf(dlg), (StreamArea{3200, 1280, -1280, -200, 100}));
  EXPECT_EQ(dlg.m_bReset_DispPosition, 1);
  EXPECT_TRUE(g_Screen_Encode_Event.IsSet());
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::UpdateScreenPosition] wait encode process is done, dwRet: 0"));
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::UpdateScreenPosition] g_Screen_Encode_Event.SetEvent()"));
}

struct Extend2Case {
  const char* name;
  std::vector<plat::DisplayConfigPath> config;
  uint8_t extendOn;
  int enabled;     // m_fExtend2Enabled after the admission
  int fallbacks;   // extend-mode notices posted
  int32_t topology;  // after the admission
};

plat::DisplayConfigPath FreeOutput() { return plat::MakeSimMonitorlessPath(1, 1280, 800); }

class Extend2Admission : public ExtendTest, public ::testing::WithParamInterface<Extend2Case> {};

// With the option, the admission switches Windows' extend topology on from the internal one;
// any other topology gives the extend-mode notice and the virtual display instead.
TEST_P(Extend2Admission, SwitchesFromInternalOnly) {
  const Extend2Case& c = GetParam();
  FakeDevHost host;
  ASSERT_EQ(host.Start({.wddm = true, .kdod = false, .xdisp = false}), 0);
  SetModel({Primary(), Virtual("\\\\.\\DISPLAY5", kSrvWddmDeviceId)});
  plat::SetSimDisplayConfig(c.config);
  ExtendDlg dlg(6, 1);
  dlg.m_Opt_UseExtend2 = 1;
  dlg.m_Extend_OnOff = c.extendOn;
  dlg.AdmissionExtendStep();
  EXPECT_EQ(dlg.m_fDisplayDriverAvailable, 1);
  EXPECT_EQ(dlg.m_fExtend2Enabled, c.enabled);
  EXPECT_EQ(dlg.fallbacks, c.fallbacks);
  RecordingDisplay display;
  int32_t active = 0, topology = QVCCD_TOPOLOGY_INTERNAL;
  ASSERT_EQ(QVCCDCheckTopologyMode(display, &active, &topology), 0);
  EXPECT_EQ(topology, c.topology);
  // The virtual display is attached only when extend2 is not taken.
  EXPECT_EQ(OnDesktop("\\\\.\\DISPLAY5"), c.extendOn == 1 && c.enabled == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Extend2Admission,
    ::testing::Values(
        Extend2Case{"InternalGoesToExtend", {plat::MakeSimPath(Primary(), 0, 0), FreeOutput()}, 1, 1, 0,
                    QVCCD_TOPOLOGY_EXTEND},
        Extend2Case{"InternalStaysWithoutTheWish", {plat::MakeSimPath(Primary(), 0, 0), FreeOutput()}, 0, 1, 0,
                    QVCCD_TOPOLOGY_INTERNAL},
        Extend2Case{"CloneGivesTheNotice",
                    {plat::MakeSimPath(Primary(), 0, 0), plat::MakeSimPath(Primary(), 0, 1), FreeOutput()}, 1, 0, 1,
                    QVCCD_TOPOLOGY_CLONE}),
    [](const ::testing::TestParamInfo<Extend2Case>& info) { return std::string(info.param.name); });

// In extend2 mode DISP_EXTEND switches the topology and always succeeds; the disconnect leaves
// the extend topology.
TEST_F(ExtendTest, Extend2DispExtendAndDisconnect) {
  SetModel({Primary()});
  plat::SetSimDisplayConfig({plat::MakeSimPath(Primary(), 0, 0), FreeOutput()});
  ExtendDlg dlg(6, 1);
  dlg.m_Opt_UseExtend2 = 1;
  dlg.m_fExtend2Enabled = 1;
  dlg.m_Extend_OnOff = 1;
  auto topology = [] {
    RecordingDisplay display;
    int32_t active = 0, t = QVCCD_TOPOLOGY_INTERNAL;
    QVCCDCheckTopologyMode(display, &active, &t);
    return t;
  };
  EXPECT_TRUE(Same(dlg.SetExtendScreen({1, 1280, 800}), kSrvResultSuccess));
  EXPECT_EQ(topology(), QVCCD_TOPOLOGY_EXTEND);
  EXPECT_TRUE(LogHas("QVCCDSetTopologyMode, QVCCD_TOPOLOGY_EXTEND, ret: 0"));
  // Already extended: the topology call does nothing, the answer is still success.
  EXPECT_TRUE(Same(dlg.SetExtendScreen({1, 1280, 800}), kSrvResultSuccess));
  EXPECT_TRUE(Same(dlg.SetExtendScreen({0, 0, 0}), kSrvResultSuccess));
  EXPECT_EQ(topology(), QVCCD_TOPOLOGY_INTERNAL);
  EXPECT_EQ(dlg.m_Extend_OnOff, 1);

  EXPECT_TRUE(Same(dlg.SetExtendScreen({1, 1280, 800}), kSrvResultSuccess));
  ASSERT_EQ(topology(), QVCCD_TOPOLOGY_EXTEND);
  dlg.LeaveExtend2();
  EXPECT_EQ(topology(), QVCCD_TOPOLOGY_INTERNAL);
  EXPECT_EQ(dlg.m_fExtend2Enabled, 0);
  EXPECT_TRUE(LogHas("extend2 mode is enabled, disable it"));

  // Without SetDisplayConfig nothing can be switched.
  plat::SetSimConfigFunctionMissing(plat::DisplayConfigFunction::Set, true);
  EXPECT_EQ(dlg.ProcessExtend2(1), FALSE);
  EXPECT_EQ(topology(), QVCCD_TOPOLOGY_INTERNAL);
}

}  // namespace
}  // namespace srv_display_test
