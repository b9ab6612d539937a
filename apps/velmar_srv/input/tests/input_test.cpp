// The tablet's input as it reaches the bus: the reports the routines send, read back from the
// recording bus host, over display records made here; the drops and their log lines; the
// touch collection's binding; the lock keys' notification.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus_test_support.h"
#include "display/display.h"
#include "hidbus/hidbus.h"
#include "msgloop/lockkeys.h"
#include "nxvdrbus_host.h"
#include "srv_input.h"
#include "srv_log_capture.h"

namespace {

namespace hidbus = zelnor::platform::hidbus;
namespace plat = zelnor::platform;
namespace msgloop = zelnor::platform::msgloop;
using bus_test::Bytes;

using bus_test::ApMouse;
using bus_test::ApReport;
using bus_test::Contact;
using bus_test::Touch;
using bus_test::TouchReport;

// A display record as the server information describes it.
struct Screen {
  int32_t x, y;
  uint16_t width, height;
  std::u16string name = u"PCI\\VEN_TEST";
  int32_t scaling = 1;
  int32_t preferredWidth = 0, preferredHeight = 0;
};

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    intptr_t handle = -1;
    ASSERT_TRUE(bus_test::StartBusHost("", &host_, &handle));
    NXVDRBusCloseDevice(handle);
    // The server opens the bus by its interface.
    bus_ = SrvOpenBusDevice();
    ASSERT_NE(bus_, -1);
    ClearCapturedLog();
  }
  void TearDown() override {
    if (bus_ != -1) NXVDRBusCloseDevice(bus_);
    host_.reset();
  }

  void Desktop(const std::vector<Screen>& screens) {
    monitors_ = SrvMonitorMembers{};
    for (size_t i = 0; i < screens.size(); ++i) {
      __SRV_MONITOR_RECORD& r = monitors_.m_arrMonitorRecord[i];
      r.monitorIndex = static_cast<uint16_t>(i);
      r.nameLength = static_cast<uint16_t>(screens[i].name.size());
      std::copy(screens[i].name.begin(), screens[i].name.end(), r.name);
      r.x = screens[i].x;
      r.y = screens[i].y;
      r.width = screens[i].width;
      r.height = screens[i].height;
      __SRV_MONITOR_DEVICE& d = monitors_.m_arrMonitorDevice[i];
      d.monitorIndex = static_cast<uint16_t>(i);
      const std::string gdi = "\\\\.\\DISPLAY" + std::to_string(i + 1);
      std::copy(gdi.begin(), gdi.end(), d.deviceName);
      d.scaling = screens[i].scaling;
      d.preferredWidth = screens[i].preferredWidth;
      d.preferredHeight = screens[i].preferredHeight;
    }
    monitors_.m_nMonitorCount = static_cast<uint16_t>(screens.size());
  }

  SrvInputView View(uint16_t shown, const char* os = "6.1", int ours = -1) {
    SrvInputView view{monitors_};
    view.deviceMonitorIndex = shown;
    view.ourMonitorIndex = ours;
    view.osMajor = static_cast<uint32_t>(os[0] - '0');
    view.osMinor = static_cast<uint32_t>(os[2] - '0');
    return view;
  }

  // The reports of one Set code the host recorded since the last call.
  std::vector<Bytes> Fresh(uint32_t code) {
    std::vector<hidbus::RecordedReport> all;
    EXPECT_EQ(hidbus::ReadReports(bus_, next_, &all), 0);
    std::vector<Bytes> out;
    for (const auto& r : all) {
      next_ = r.sequence + 1;
      if (r.code == code) out.push_back(r.bytes);
    }
    return out;
  }

  // A touch with a binder that always binds and counts its calls.
  void SendTouch(SrvInputView view, const Bytes& payload) {
    SrvMultiTouchInput(bus_, view, payload, &touchIndex_, [this](const VelmarTouchInput&) {
      ++binds_;
      return bindResult_;
    });
  }

  std::unique_ptr<nxvdrbus::BusHost> host_;
  intptr_t bus_ = -1;
  uint64_t next_ = 0;
  SrvMonitorMembers monitors_;
  int touchIndex_ = kSrvTouchUnbound;
  int binds_ = 0;
  int bindResult_ = 1;
};

const std::vector<Screen> kTwoSideBySide = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};

struct ApCase {
  const char* name;
  std::vector<Screen> screens;
  uint16_t shown;
  Bytes payload;
  Bytes report;
};

void PrintTo(const ApCase& c, std::ostream* os) { *os << c.name; }

class ApMouseReports : public InputTest, public ::testing::WithParamInterface<ApCase> {};

TEST_P(ApMouseReports, ReachesTheBusAsMapped) {
  Desktop(GetParam().screens);
  SrvInputView view = View(GetParam().shown);
  SrvApMouseInput(bus_, view, GetParam().payload);
  EXPECT_EQ(Fresh(NXVDRBUS_IOCTL_SET_APMOUSE), std::vector<Bytes>{GetParam().report});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApMouseReports,
    ::testing::Values(
        // The whole desktop: (1920, 540) is the middle of two displays; left and right: left.
        ApCase{"WholeDesktopMiddle", kTwoSideBySide, 100, ApMouse(1, 1, 1920, 540),
               {0x02, 0, 0, 0, 0x03, 0x01, 0x00, 0x40, 0x00, 0x40}},
        ApCase{"SecondDisplayLeftEdge", kTwoSideBySide, 1, ApMouse(0, 1, 0, 540), ApReport(2, 16384, 16384)},
        // A display left of the primary moves the desktop's origin.
        ApCase{"DisplayLeftOfPrimary", {{0, 0, 1920, 1080}, {-1280, 0, 1280, 1080}}, 0, ApMouse(0, 0, 0, 0),
               ApReport(0, 13107, 0)},
        ApCase{"UndefinedButtonsAreNone", kTwoSideBySide, 0, ApMouse(2, 0, 0, 0), ApReport(0, 0, 0)},
        // Beyond the desktop: (0, 0) rather than a wrapped 16-bit value.
        ApCase{"BeyondTheDesktop", kTwoSideBySide, 1, ApMouse(1, 0, 2000, 100), ApReport(1, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// An index the tablet sent that names no record, an empty desktop or a short payload drop the
// input with a log line instead of reading past the records or dividing by zero.
TEST_F(InputTest, ApMouseThatCannotBeMappedIsDropped) {
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    uint16_t shown;
    Bytes payload;
    const char* log;
  };
  const Case cases[] = {
      {"IndexBeyondTheRecords", kTwoSideBySide, 2, ApMouse(1, 0, 10, 10), "m_DeviceMonitorIndex: 2, records: 2"},
      {"Index200", kTwoSideBySide, 200, ApMouse(1, 0, 10, 10), "m_DeviceMonitorIndex: 200, records: 2"},
      {"NoRecordsYet", {}, 100, ApMouse(1, 0, 10, 10), "m_Srv_TotalWidth: 0, m_Srv_TotalHeight: 0, input dropped"},
      {"EmptyRecord", {{0, 0, 0, 0}}, 0, ApMouse(1, 0, 10, 10), "input dropped"},
      {"ShortPayload", kTwoSideBySide, 0, {1, 0, 10, 0, 10}, "payload of 5 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCapturedLog();
    Desktop(c.screens);
    SrvInputView view = View(c.shown);
    SrvApMouseInput(bus_, view, c.payload);
    EXPECT_TRUE(Fresh(NXVDRBUS_IOCTL_SET_APMOUSE).empty());
    EXPECT_TRUE(LogHas(c.log)) << CapturedLogText();
  }
}

TEST_F(InputTest, TotalSizeFollowsTheRecords) {
  Desktop(kTwoSideBySide);
  SrvInputView view = View(100);
  SrvApMouseInput(bus_, view, ApMouse(0, 0, 0, 0));
  EXPECT_EQ(monitors_.m_Srv_TotalWidth, 3840);
  EXPECT_EQ(monitors_.m_Srv_TotalHeight, 1080);
  EXPECT_TRUE(LogHas("prev_twidth: 0, prev_theight: 0, m_Srv_TotalWidth: 3840, m_Srv_TotalHeight: 1080"));
}

TEST_F(InputTest, KeyboardAndRelativeMouseReports) {
  struct Case {
    const char* name;
    uint32_t code;
    Bytes payload;
    Bytes report;
  };
  const Case cases[] = {
      // More than four modifier units is no key state: every key goes up.
      {"ModifierSumAboveFour", NXVDRBUS_IOCTL_SET_KEYBOARD, {2, 2, 1, 0, 4, 5, 6, 7, 8, 9},
       {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"PlainKey", NXVDRBUS_IOCTL_SET_KEYBOARD, {0, 0, 0, 0, 4, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0}},
      {"CtrlCommandSixKeys", NXVDRBUS_IOCTL_SET_KEYBOARD, {1, 0, 0, 1, 4, 5, 6, 7, 8, 9},
       {3, 0, 0, 0, 0x09, 0, 4, 5, 6, 7, 8, 9}},
      {"ShiftAlt", NXVDRBUS_IOCTL_SET_KEYBOARD, {0, 1, 1, 0, 30, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0x06, 0, 30, 0, 0, 0, 0, 0}},
      {"RelativeLeftMove", NXVDRBUS_IOCTL_SET_RPMOUSE, {1, 1, 0x05, 0xFB, 0x01}, {1, 0, 0, 0, 1, 0x05, 0xFB, 0x01}},
      {"RelativeRightWheel", NXVDRBUS_IOCTL_SET_RPMOUSE, {0, 1, 0, 0, 0xFF}, {1, 0, 0, 0, 2, 0, 0, 0xFF}},
      {"RelativeUndefined", NXVDRBUS_IOCTL_SET_RPMOUSE, {3, 0, 1, 2, 0}, {1, 0, 0, 0, 0, 1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.code == NXVDRBUS_IOCTL_SET_KEYBOARD)
      SrvKeyboardInput(bus_, c.payload);
    else
      SrvRpMouseInput(bus_, c.payload);
    EXPECT_EQ(Fresh(c.code), std::vector<Bytes>{c.report});
  }
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::Keyboard_Input] [Keyboard_Input]ERROR : Invalid input. Set zero."));
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::RP_Mouse_Input] [RP_Mouse_Input]button state is not define. Set zero."));
}

TEST_F(InputTest, KeysUpReleasesEveryKey) {
  SrvKeyboardInput(bus_, Bytes{1, 1, 0, 0, 4, 5, 0, 0, 0, 0});
  SrvKeysUp(bus_);
  const std::vector<Bytes> sent = Fresh(NXVDRBUS_IOCTL_SET_KEYBOARD);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Without a bus device every routine drops its input with its own line.
TEST_F(InputTest, WithoutBusDeviceEveryRoutineLogs) {
  Desktop(kTwoSideBySide);
  SrvInputView view = View(0);
  SrvApMouseInput(-1, view, ApMouse(1, 0, 1, 1));
  SrvRpMouseInput(-1, Bytes{1, 0, 1, 1, 0});
  SrvKeyboardInput(-1, Bytes(10, 0));
  SrvMultiTouchInput(-1, view, Touch(0, 1, {1, 0, 5, 5}), &touchIndex_, [](const VelmarTouchInput&) { return 1; });
  SrvKeysUp(-1);
  for (const char* routine : {"AP_Mouse_Input", "RP_Mouse_Input", "Keyboard_Input", "Multi_Touch_Input",
                              "SetNull_Keyboard_Input"}) {
    const std::string line = std::string("[CVelmar_SrvDlg::") + routine + "] [" + routine + "]ERROR : Device not found.";
    EXPECT_TRUE(LogHas(line)) << line;
  }
  std::vector<hidbus::RecordedReport> all;
  ASSERT_EQ(hidbus::ReadReports(bus_, 0, &all), 0);
  EXPECT_TRUE(all.empty());
}

struct TouchCase {
  const char* name;
  const char* os;
  std::vector<Screen> screens;
  uint16_t shown;
  int ours;  // the virtual display's record, -1 none
  Bytes payload;
  Bytes report;  // empty: nothing sent
};

void PrintTo(const TouchCase& c, std::ostream* os) { *os << c.name; }

class TouchReports : public InputTest, public ::testing::WithParamInterface<TouchCase> {};

TEST_P(TouchReports, ReachesTheBusAsMapped) {
  const TouchCase& c = GetParam();
  Desktop(c.screens);
  SendTouch(View(c.shown, c.os, c.ours), c.payload);
  const std::vector<Bytes> sent = Fresh(NXVDRBUS_IOCTL_SET_TOUCH);
  if (c.report.empty())
    EXPECT_TRUE(sent.empty());
  else
    EXPECT_EQ(sent, std::vector<Bytes>{c.report});
}

const std::vector<Screen> kPortrait = {{0, 0, 768, 1024}};
const std::vector<Screen> kLandscape = {{0, 0, 1024, 768}};

INSTANTIATE_TEST_SUITE_P(
    Cases, TouchReports,
    ::testing::Values(
        // Portrait on Windows 7: (1, 1) is turned to the digitizer's landscape.
        TouchCase{"PortraitTurn", "6.1", kPortrait, 0, -1, Touch(0, 1, {1, 0, 1, 1}),
                  TouchReport({1, 0, 0x0020, 0x7FD4}, {}, 1)},
        // Beyond the display's edge it stays on the digitizer's edge before the turn.
        TouchCase{"PortraitBeyondEdge", "6.1", kPortrait, 0, -1, Touch(0, 1, {1, 0, 900, 1100}),
                  TouchReport({1, 0, 32767, 0}, {}, 1)},
        TouchCase{"LandscapeCentre", "6.1", kLandscape, 0, -1, Touch(0, 1, {1, 0, 512, 384}),
                  TouchReport({1, 0, 16384, 16384}, {}, 1)},
        // A lone contact in the second slot is sent in the first.
        TouchCase{"LoneSecondSlot", "6.1", kLandscape, 0, -1, Touch(0, 1, {}, {7, 1, 512, 384}),
                  TouchReport({7, 1, 16384, 16384}, {}, 1)},
        // A contact on the left edge keeps its slot zero; the report still goes out.
        TouchCase{"LeftEdgeNotSent", "6.1", kLandscape, 0, -1, Touch(0, 2, {1, 0, 0, 384}, {1, 1, 512, 384}),
                  TouchReport({}, {1, 1, 16384, 16384}, 2)},
        TouchCase{"TwoContacts", "6.2", kLandscape, 0, -1, Touch(0, 2, {1, 0, 256, 192}, {1, 1, 768, 576}),
                  TouchReport({1, 0, 8192, 8192}, {1, 1, 24575, 24575}, 2)},
        // The virtual display on Windows 8: re-centred into its 2560 x 2560 frame, not turned;
        // the empty second slot stays empty.
        TouchCase{"VirtualDisplayFrame", "6.2",
                  {{0, 0, 1920, 1080}, {1920, 0, 1280, 1600, u"acpi\\nxvdrkdod"}}, 1, 1,
                  Touch(1, 1, {1, 0, 640, 800}), TouchReport({1, 0, 16384, 16384}, {}, 1)},
        // A centred scaling on Windows 8: the tablet's picture sits in the preferred mode.
        TouchCase{"CentredScaling", "6.2", {{0, 0, 1280, 720, u"PCI\\VEN_TEST", 2, 1920, 1080}}, 0, -1,
                  Touch(0, 1, {1, 0, 640, 360}), TouchReport({1, 0, 16384, 16384}, {}, 1)},
        // The whole desktop: the size of the touch's own screen.
        TouchCase{"WholeDesktopSecondScreen", "6.1", {{0, 0, 1920, 1080}, {1920, 0, 1024, 768}}, 100, -1,
                  Touch(1, 1, {1, 0, 512, 384}), TouchReport({1, 0, 16384, 16384}, {}, 1)},
        // Dropped: before Windows 7, an index beyond the records, a screen that is no record,
        // an empty record.
        TouchCase{"Vista", "6.0", kLandscape, 0, -1, Touch(0, 1, {1, 0, 5, 5}), {}},
        TouchCase{"ShownIndex200", "6.1", kLandscape, 200, -1, Touch(0, 1, {1, 0, 5, 5}), {}},
        TouchCase{"ScreenBeyondRecords", "6.1", kLandscape, 0, -1, Touch(1, 1, {1, 0, 5, 5}), {}},
        TouchCase{"EmptyRecord", "6.1", {{0, 0, 0, 0}}, 0, -1, Touch(0, 1, {1, 0, 5, 5}), {}},
        TouchCase{"ShortPayload", "6.1", kLandscape, 0, -1, Bytes{0, 0, 1, 1, 0, 5, 0, 5, 0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The binding is asked for once per screen and kept; a failed one drops the touch and is asked
// again by the next.
TEST_F(InputTest, TouchBindsOncePerScreen) {
  Desktop({{0, 0, 1024, 768}, {1024, 0, 1024, 768}});
  bindResult_ = 0;
  SendTouch(View(100), Touch(0, 1, {1, 0, 5, 5}));
  EXPECT_TRUE(Fresh(NXVDRBUS_IOCTL_SET_TOUCH).empty());
  EXPECT_TRUE(LogHas("Set_Touch_Disp, fRet: 0, skip touch input!"));
  EXPECT_EQ(touchIndex_, kSrvTouchUnbound);
  bindResult_ = 1;
  SendTouch(View(100), Touch(0, 1, {1, 0, 5, 5}));
  SendTouch(View(100), Touch(0, 1, {1, 0, 6, 6}));
  EXPECT_EQ(binds_, 2);
  EXPECT_EQ(touchIndex_, 0);
  SendTouch(View(100), Touch(1, 1, {1, 0, 5, 5}));
  EXPECT_EQ(binds_, 3);
  EXPECT_EQ(touchIndex_, 1);
  EXPECT_EQ(Fresh(NXVDRBUS_IOCTL_SET_TOUCH).size(), 3u);
}

// Mouse and keys still work where touch does not.
TEST_F(InputTest, VistaDropsTouchButNotMouseOrKeys) {
  Desktop(kLandscape);
  SrvInputView view = View(0, "6.0");
  SendTouch(view, Touch(0, 1, {1, 0, 5, 5}));
  SrvApMouseInput(bus_, view, ApMouse(1, 0, 512, 384));
  SrvRpMouseInput(bus_, Bytes{0, 0, 1, 1, 0});
  SrvKeyboardInput(bus_, Bytes{0, 0, 0, 0, 4, 0, 0, 0, 0, 0});
  std::vector<hidbus::RecordedReport> all;
  ASSERT_EQ(hidbus::ReadReports(bus_, 0, &all), 0);
  std::vector<uint32_t> codes;
  for (const auto& r : all) codes.push_back(r.code);
  EXPECT_EQ(codes, (std::vector<uint32_t>{NXVDRBUS_IOCTL_SET_APMOUSE, NXVDRBUS_IOCTL_SET_RPMOUSE,
                                          NXVDRBUS_IOCTL_SET_KEYBOARD}));
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::Multi_Touch_Input] winxp, vista not support touch input!"));
  EXPECT_EQ(binds_, 0);
}

// The binding itself: the touch collection and the monitor of the display's output go to the
// bus; a display without an output, or no bus, binds nothing.
TEST_F(InputTest, SetTouchDispSendsTheTouchDeviceRecord) {
  plat::DisplaySnapshot displays;
  plat::DisplayAdapter primary;
  primary.deviceName = "\\\\.\\DISPLAY1";
  primary.outputName = "DUMMY0";
  primary.stateFlags = plat::kDisplayAttachedToDesktop;
  primary.mode = {0, 0, 1920, 1080};
  plat::DisplayAdapter second = primary;
  second.deviceName = "\\\\.\\DISPLAY2";
  second.outputName = "DUMMY1";
  second.mode = {1920, 0, 1024, 768};
  plat::DisplayAdapter dark = second;
  dark.deviceName = "\\\\.\\DISPLAY3";
  dark.outputName.clear();
  displays.adapters = {primary, second, dark};

  for (const bool win8 : {false, true}) {
    SCOPED_TRACE(win8 ? "6.2" : "6.1");
    EXPECT_EQ(SrvSetTouchDisp(bus_, displays, "\\\\.\\display2", win8), 1);
    const std::vector<Bytes> records = Fresh(NXVDRBUS_IOCTL_SET_TOUCH_DEVICE);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], [] {
      const NXVDRBUS_TOUCH_DEVICE want = hidbus::MakeTouchDevice("DUMMY1");
      const auto* p = reinterpret_cast<const uint8_t*>(&want);
      return Bytes(p, p + sizeof want);
    }());
    EXPECT_EQ(SrvSetTouchDisp(bus_, displays, "\\\\.\\DISPLAY3", win8), 0);
    EXPECT_EQ(SrvSetTouchDisp(bus_, displays, "\\\\.\\DISPLAY9", win8), 0);
    EXPECT_EQ(SrvSetTouchDisp(-1, displays, "\\\\.\\DISPLAY2", win8), 0);
    EXPECT_TRUE(Fresh(NXVDRBUS_IOCTL_SET_TOUCH_DEVICE).empty());
  }
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::Set_Touch_Disp] SetTouchDevice IOCTL, fRet:1"));
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::Set_Touch_Disp] mapping success"));
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::Set_Touch_Disp] m_hBusDev : "));
}

TEST(MonitorFromPoint, TheDisplayHoldingThePointOrTheNearest) {
  plat::DisplaySnapshot displays;
  plat::DisplayAdapter a;
  a.stateFlags = plat::kDisplayAttachedToDesktop;
  a.mode = {0, 0, 1920, 1080};
  plat::DisplayAdapter b = a;
  b.mode = {1920, 0, 1024, 768};
  plat::DisplayAdapter off = a;
  off.stateFlags = 0;
  off.mode = {-800, 0, 800, 600};
  displays.adapters = {a, b, off};
  struct Case {
    int32_t x, y;
    intptr_t monitor;
  };
  for (const Case& c : {Case{0, 0, 1}, Case{1919, 1079, 1}, Case{1920, 0, 2}, Case{2500, 900, 2},
                        Case{-100, 10, 1}, Case{5000, 10, 2}}) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(hidbus::MonitorFromPoint(displays, c.x, c.y), c.monitor);
  }
  EXPECT_EQ(hidbus::MonitorFromPoint(plat::DisplaySnapshot{}, 0, 0), 0);
}

TEST_F(InputTest, OpenBusDeviceWithoutHostLogsAndFails) {
  NXVDRBusCloseDevice(bus_);
  bus_ = -1;
  host_.reset();
  EXPECT_EQ(SrvOpenBusDevice(), -1);
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::Open_BusDev] [Open_BusDev]ERROR : tszDevicePath = ."));
}

// The tablet hears the lock keys at START and at each change of a toggle, not otherwise.
TEST(KeyLockState, ChangedAtStartAndOnEachToggle) {
  std::array<uint8_t, 4> state{};
  int sent = 0;
  struct Step {
    const char* name;
    uint32_t bits;
    bool resetSent;  // START
    bool tell;
    std::array<uint8_t, 4> state;
  };
  const Step steps[] = {
      {"StartNothingOn", 0, true, true, {0, 0, 0, 0}},
      {"Unchanged", 0, false, false, {0, 0, 0, 0}},
      {"CapsOn", msgloop::kLockCaps, false, true, {1, 0, 0, 0}},
      {"NumAndScrollOn", msgloop::kLockCaps | msgloop::kLockNum | msgloop::kLockScroll, false, true, {1, 1, 1, 0}},
      {"UnchangedAgain", msgloop::kLockCaps | msgloop::kLockNum | msgloop::kLockScroll, false, false, {1, 1, 1, 0}},
      {"StartAgainUnchanged", msgloop::kLockCaps | msgloop::kLockNum | msgloop::kLockScroll, true, true, {1, 1, 1, 0}},
      {"CapsOff", msgloop::kLockNum | msgloop::kLockScroll, false, true, {0, 1, 1, 0}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.resetSent) sent = 0;
    EXPECT_EQ(SrvUpdateKeyLockState(state, &sent, s.bits), s.tell);
    EXPECT_EQ(state, s.state);
    EXPECT_EQ(sent, 1);
  }
  EXPECT_EQ(SrvKeyChangedPacket({1, 0, 0, 0}),
            (Bytes{0x01, 0x02, 0x03, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
}

}  // namespace
