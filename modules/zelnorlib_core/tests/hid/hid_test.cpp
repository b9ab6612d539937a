// Input injection against the recording bus host in process: the bytes of every report the
// handlers hand to the bus, the digitizer's binding, and the lock-key notification over real
// loopback connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bus_test_support.h"
#include "core_test_util.h"
#include "devtree/devtree.h"
#include "display/display.h"
#include "hidbus/hidbus.h"
#include "msgloop/lockkeys.h"
#include "nxvdrbus_host.h"
#include "sysinfo/sysinfo.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_display.h"
#include "zelnorcore_global.h"
#include "zelnorcore_hid.h"
#include "zelnorcore_io.h"
#include "zelnorcore_socket.h"

// Calls the core's input handlers directly with hand-built tablet payloads and compares what
// arrives at a simulated bus. HidTest starts the bus host and puts its handle into Global, where
// the handlers find it; Desktop and Client supply the displays and the tablet that a payload
// refers to. After a handler returns, Fresh reads back what was recorded since the previous read,
// so expectations cover one step at a time. The Windows version and the last touched display are
// process-wide state, so SetUp resets both. The lock-key tests run the other way, from simulated
// lock states out to sockets.
extern char** environ;

namespace {

namespace plat = zelnor::platform;
namespace hidbus = zelnor::platform::hidbus;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

using bus_test::ApMouse;
using bus_test::ApReport;
using bus_test::Contact;
using bus_test::Join;
using bus_test::KeyReport;
using bus_test::Touch;
using bus_test::TouchReport;
using bus_test::U16;

// The assertion returns from this helper alone, so with an unknown name the caller goes on with
// the profile set before. The version has to be in force before the touch that it should affect.
void SetVersion(const char* name) {
  plat::WinVersionProfile profile;
  ASSERT_TRUE(plat::ProfileForVersion(name, &profile));
  plat::SetSimProfile(profile);
}

// One display as a test describes it, in desktop coordinates with the primary at the origin, so x
// and y may be negative. Desktop makes both a record of the core's display list and an adapter of
// the simulated display service from it, so the two views agree.
struct Screen {
  uint16_t index;
  int32_t x, y;
  uint16_t width, height;
  std::string output;  // RandR output of the display; empty: none
  // Gives the record the monitor name ACPI\NXVDRKDOD, which together with version 6.2 leads to the
  // re-centred touch scaling.
  bool kdod = false;
};

// Device names count from one and indexes from zero: index 0 gives \\.\DISPLAY1.
std::string DeviceName(uint16_t index) { return "\\\\.\\DISPLAY" + std::to_string(index + 1); }

class HidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetVersion("6.1");
    nxvdrbus::HostOptions options;
    // Without X the host just records the reports, so these tests need no X server.
    options.useX = false;
    host_ = nxvdrbus::BusHost::Start(options);
    ASSERT_NE(host_, nullptr);
    // The handlers take the handle from Global, so storing it there is what connects them to this
    // host.
    Global.BusDeviceHandle = NXVDRBusOpenDevice();
    ASSERT_NE(Global.BusDeviceHandle.load(), -1);
    // Resets the remembered touch display to ZELNOR_HID_UNBOUND_INDEX. An index left over from the
    // test before would make the first touch on that display skip its binding.
    ASSERT_EQ(ZelnorCore_HID_Init(), 0);
  }

  void TearDown() override {
    // Clients go first, while the display records and the bus they work with still exist.
    ZelnorCore_Client_RemoveAll();
    {
      std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
      Global.DisplayList.clear();
    }
    // Swapping in 0 before the close means that code reading Global afterwards does not pick up a
    // closed handle. The check skips the close when the open failed with -1 or SetUp stopped
    // before it.
    const intptr_t handle = Global.BusDeviceHandle.exchange(0);
    if (handle > 0) NXVDRBusCloseDevice(handle);
    host_.reset();
  }

  // The desktop: display records in the list, the display service's model with the outputs,
  // and the total size.
  std::vector<DispInfoPtr> Desktop(const std::vector<Screen>& screens, uint16_t totalWidth, uint16_t totalHeight,
                                   bool withTotalScreen = false) {
    // Holds the records in the order of screens, with the total screen last, so that tests can
    // pick a display by its position.
    std::vector<DispInfoPtr> out;
    plat::DisplaySnapshot model;
    for (const Screen& s : screens) {
      DispInfoPtr d;
      EXPECT_EQ(ZelnorCore_Display_New(&d), 0);
      d->MonitorIndex = s.index;
      d->PositionX = s.x;
      d->PositionY = s.y;
      d->Width = s.width;
      d->Height = s.height;
      d->lw = s.width;
      d->lh = s.height;
      const std::string device = DeviceName(s.index);
      std::copy(device.begin(), device.end(), d->DeviceName);
      const std::u16string name = s.kdod ? u"ACPI\\NXVDRKDOD" : u"SIM\\DISPLAY";
      std::copy(name.begin(), name.end(), d->MonitorName);
      // The length is in UTF-16 units, without a terminator: 11 for SIM\DISPLAY.
      d->MonitorNameLength = static_cast<uint16_t>(name.size());
      out.push_back(d);
      // The display with index 0 becomes the primary, whatever its place in screens.
      plat::DisplayAdapter a = plat::MakeSimAdapter(device, {s.x, s.y, s.width, s.height}, s.index == 0);
      a.outputName = s.output;
      model.adapters.push_back(a);
    }
    // The total screen is a record for clients to be bound to; the simulated display service gets
    // no adapter for it.
    if (withTotalScreen) {
      DispInfoPtr t;
      EXPECT_EQ(ZelnorCore_Display_New(&t), 0);
      t->MonitorIndex = ZELNOR_TOTAL_SCREEN_INDEX;
      t->Width = totalWidth;
      t->Height = totalHeight;
      out.push_back(t);
    }
    // The model is in place before the list is published, so whoever reads the list finds the
    // display service describing the same desktop.
    plat::SetSimDisplayModel(model);
    std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
    Global.DisplayList = out;
    Global.TotalWidth = totalWidth;
    Global.TotalHeight = totalHeight;
    return out;
  }

  // The client is bound but not added to the core's client list, which is enough here because the
  // touch handler gets it as an argument. Passing null gives a client without a display.
  ClientPtr Client(const DispInfoPtr& bound) {
    ClientPtr client;
    EXPECT_EQ(ZelnorCore_Client_New(&client), 0);
    client->DispInfo.store(bound);
    return client;
  }

  // Reports recorded since the last call.
  std::vector<hidbus::RecordedReport> Fresh() {
    std::vector<hidbus::RecordedReport> out;
    EXPECT_EQ(hidbus::ReadReports(Global.BusDeviceHandle, next_, &out), 0);
    // Moves the start of the next read past what was just read: after a last sequence of 7 the
    // next call begins at 8. When nothing was recorded, next_ stays as it is.
    if (!out.empty()) next_ = out.back().sequence + 1;
    return out;
  }
  // Reports with other codes are used up as well. After asking for the binding records of a step,
  // the touch reports of the same step can no longer be read.
  std::vector<Bytes> FreshOf(uint32_t code) {
    std::vector<Bytes> out;
    for (auto& r : Fresh())
      if (r.code == code) out.push_back(r.bytes);
    return out;
  }

  std::unique_ptr<nxvdrbus::BusHost> host_;
  uint64_t next_ = 0;
};

// ---- keyboard ----

struct KeyCase {
  const char* name;
  // Four modifier bytes followed by six key usages. The report packs the modifiers into one mask,
  // the first byte in bit 0 and the fourth in bit 3.
  Bytes payload;
  Bytes report;
};

class Keyboard : public HidTest, public ::testing::WithParamInterface<KeyCase> {};

// Comparing with a list of exactly one report also fails when the handler sends a second one, such
// as a release of its own.
TEST_P(Keyboard, ReportBytes) {
  ZelnorCore_HID_Keyboard_Input(GetParam().payload.data());
  EXPECT_EQ(FreshOf(NXVDRBUS_IOCTL_SET_KEYBOARD), std::vector<Bytes>{GetParam().report});
}

// The modifier bytes are added up, and a sum above four turns the whole report into a release:
// 1+1+1+2 is 5, so keys 4, 5 and 6 are dropped too. Up to four, just bit 0 of a modifier byte
// counts, so a 2 passes the sum and sets no bit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Keyboard,
    ::testing::Values(
        KeyCase{"AllFourModifiersPass", {1, 1, 1, 1, 4, 0, 0, 0, 0, 0}, KeyReport(0x0F, {4})},
        KeyCase{"ShiftAndSixKeysInOrder", {0, 1, 0, 0, 9, 8, 7, 6, 5, 4}, KeyReport(0x02, {9, 8, 7, 6, 5, 4})},
        KeyCase{"CommandAlone", {0, 0, 0, 1, 0x2C, 0, 0, 0, 0, 0}, KeyReport(0x08, {0x2C})},
        KeyCase{"SumOfFiveReleasesEverything", {1, 1, 1, 2, 4, 5, 6, 0, 0, 0}, KeyReport(0, {})},
        KeyCase{"OneHugeModifierReleasesEverything", {0, 0, 200, 0, 4, 0, 0, 0, 0, 0}, KeyReport(0, {})},
        KeyCase{"OnlyBitZeroOfAModifierCounts", {2, 0, 0, 0, 4, 0, 0, 0, 0, 0}, KeyReport(0, {4})}),
    [](const auto& info) { return info.param.name; });

// ---- absolute mouse ----

struct ApCase {
  const char* name;
  std::vector<Screen> screens;
  // Normally the size of the desktop around the screens. One case gives a width of 1000 to a
  // display 1920 wide: 1920 * 32767 / 1000 is about 62912, past 32767, and then both axes are sent
  // as 0 although y alone would be in range.
  uint16_t totalWidth, totalHeight;
  size_t on;  // index into the display list the client is bound to
  Bytes payload;
  // Empty when the point has to be dropped before it reaches the bus.
  std::vector<Bytes> reports;
};

class AbsoluteMouse : public HidTest, public ::testing::WithParamInterface<ApCase> {};

TEST_P(AbsoluteMouse, ReportBytes) {
  const ApCase& c = GetParam();
  // The total screen is added for all cases, so its position equals the number of screens: 2 in
  // the two-display layout.
  const auto displays = Desktop(c.screens, c.totalWidth, c.totalHeight, true);
  ZelnorCore_HID_AP_Mouse(displays.at(c.on), c.payload.data());
  EXPECT_EQ(FreshOf(NXVDRBUS_IOCTL_SET_APMOUSE), c.reports);
}

const std::vector<Screen> kOneFullHd = {{0, 0, 0, 1920, 1080, "DUMMY0"}};
// A 1280x1024 display left of a 1920x1080 primary.
const std::vector<Screen> kLeftOfPrimary = {{0, 0, 0, 1920, 1080, "DUMMY0"}, {1, -1280, 0, 1280, 1024, "DUMMY1"}};

// A point is moved from its display to the desktop, measured from the leftmost and topmost edges,
// and scaled to 0..32767 with the fraction cut off. For DisplayLeftOfPrimary, x is 640 - 1280 +
// 1280 = 640, and 640 * 32767 / 3200 = 6553.4 gives 6553; y is 512 * 32767 / 1080 = 15533.98 and
// gives 15533. The primary begins at 1280 in that frame, so its x of 0 becomes 13106. A coordinate
// equal to the width or height still counts as inside.
INSTANTIATE_TEST_SUITE_P(
    Cases, AbsoluteMouse,
    ::testing::Values(
        ApCase{"Centre", kOneFullHd, 1920, 1080, 0, ApMouse(0, 0, 960, 540), {ApReport(0, 0x3FFF, 0x3FFF)}},
        ApCase{"RightEdgeIsInside", kOneFullHd, 1920, 1080, 0, ApMouse(0, 0, 1920, 1080),
               {ApReport(0, 32767, 32767)}},
        ApCase{"BeyondWidthDropped", kOneFullHd, 1920, 1080, 0, ApMouse(1, 0, 1921, 10), {}},
        ApCase{"BeyondHeightDropped", kOneFullHd, 1920, 1080, 0, ApMouse(1, 0, 10, 1081), {}},
        ApCase{"LeftAndRightGiveLeft", kOneFullHd, 1920, 1080, 0, ApMouse(1, 1, 960, 540),
               {ApReport(1, 0x3FFF, 0x3FFF)}},
        ApCase{"RightAlone", kOneFullHd, 1920, 1080, 0, ApMouse(0, 1, 0, 0), {ApReport(2, 0, 0)}},
        ApCase{"UnknownButtonIsNone", kOneFullHd, 1920, 1080, 0, ApMouse(2, 0, 0, 0), {ApReport(0, 0, 0)}},
        ApCase{"DisplayLeftOfPrimary", kLeftOfPrimary, 3200, 1080, 1, ApMouse(0, 0, 640, 512),
               {ApReport(0, 6553, 15533)}},
        ApCase{"PrimaryRightOfANegativeDisplay", kLeftOfPrimary, 3200, 1080, 0, ApMouse(0, 0, 0, 0),
               {ApReport(0, 13106, 0)}},
        // The total screen: the point is already a desktop position.
        ApCase{"TotalScreen", kLeftOfPrimary, 3200, 1080, 2, ApMouse(0, 0, 1600, 1080), {ApReport(0, 16383, 32767)}},
        ApCase{"TotalScreenBeyondDropped", kLeftOfPrimary, 3200, 1080, 2, ApMouse(0, 0, 3201, 0), {}},
        // A desktop size that does not hold the display: the result is out of range and
        // the pointer goes to the corner rather than somewhere arbitrary.
        ApCase{"OutOfRangeResultSendsOrigin", kOneFullHd, 1000, 1080, 0, ApMouse(0, 0, 1920, 540),
               {ApReport(0, 0, 0)}}),
    [](const auto& info) { return info.param.name; });

// The smallest x belongs to one display and the smallest y to another, so no display has its own
// corner at (-1280, -300).
TEST_F(HidTest, LeftTopCornerTakesEachAxisSeparately) {
  Desktop({{0, 0, 0, 1920, 1080, "DUMMY0"}, {1, -1280, 200, 1280, 1024, ""}, {2, 1920, -300, 800, 600, ""}}, 4000,
          1500);
  // No display has an edge at 1, so a value left unwritten fails the test.
  int16_t x = 1, y = 1;
  ZelnorCore_HID_GetMostLeftTopFromDisplays(&x, &y);
  EXPECT_EQ(x, -1280);
  EXPECT_EQ(y, -300);
}

// ---- relative mouse ----

struct RpCase {
  const char* name;
  Bytes payload;
  Bytes report;
};

class RelativeMouse : public HidTest, public ::testing::WithParamInterface<RpCase> {};

TEST_P(RelativeMouse, ReportBytes) {
  // No display is passed, since a relative move has no position to scale; the handler has to
  // manage with null.
  ZelnorCore_HID_RP_Mouse(nullptr, GetParam().payload.data());
  EXPECT_EQ(FreshOf(NXVDRBUS_IOCTL_SET_RPMOUSE), std::vector<Bytes>{GetParam().report});
}

// The fifth report byte is the button: 1 for left, 2 for right, 0 for none, and left wins when
// both are down. The movement and wheel bytes pass through with their bits unchanged, so 0xFD
// still means -3 and 0x80 still means -128.
INSTANTIATE_TEST_SUITE_P(Cases, RelativeMouse,
                         ::testing::Values(RpCase{"Left", {1, 0, 5, 0xFD, 1}, {1, 0, 0, 0, 1, 5, 0xFD, 1}},
                                           RpCase{"BothGiveLeft", {1, 1, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0}},
                                           RpCase{"Right", {0, 1, 0x80, 0x7F, 0xFF}, {1, 0, 0, 0, 2, 0x80, 0x7F, 0xFF}},
                                           RpCase{"UnknownIsNone", {3, 7, 1, 2, 3}, {1, 0, 0, 0, 0, 1, 2, 3}}),
                         [](const auto& info) { return info.param.name; });

// ---- touch ----

struct TouchCase {
  const char* name;
  const char* version;
  Screen screen;
  Bytes payload;
  // The contact count is passed on as sent, even when a slot turns out to be empty:
  // ZeroYIsAnEmptySlot has one contact left and still reports 2.
  Bytes report;
};

class TouchReports : public HidTest, public ::testing::WithParamInterface<TouchCase> {};

TEST_P(TouchReports, ReportBytes) {
  const TouchCase& c = GetParam();
  // Replaces the 6.1 of SetUp before the touch, because the version decides about rotation and
  // re-centring.
  SetVersion(c.version);
  const auto displays = Desktop({c.screen}, c.screen.width, c.screen.height);
  ZelnorCore_HID_PC_TOUCH(c.payload.data(), Client(displays[0]));
  // The first touch also binds the digitizer, which records a report under another code; FreshOf
  // leaves that one out.
  EXPECT_EQ(FreshOf(NXVDRBUS_IOCTL_SET_TOUCH), std::vector<Bytes>{c.report});
}

const Screen kFullHdScreen{0, 0, 0, 1920, 1080, "DUMMY0"};
// Higher than wide, which is what makes version 6.1 rotate the touch.
const Screen kPortrait{0, 0, 0, 1080, 1920, "DUMMY0"};
const Screen kDisplayOnly{0, 0, 0, 1920, 1080, "DUMMY0", true};

// Touch coordinates scale to 0..32767 and are rounded, unlike the mouse: 960 * 32767 / 1920 =
// 16383.5 gives 0x4000. In the portrait case 270 of 1080 and 480 of 1920 both scale to 8192; the
// rotation sends the scaled y as x, and 32767 - 8192 = 24575 as y. The display-only monitor is
// centred in 2560x2560, which adds 320 to x and 740 to y, so (1, 1) gives 321 * 32767 / 2560 =
// 4109 and 741 * 32767 / 2560 = 9485.
INSTANTIATE_TEST_SUITE_P(
    Cases, TouchReports,
    ::testing::Values(
        TouchCase{"Centre", "6.1", kFullHdScreen, Touch(0, 1, {7, 1, 960, 540}),
                  TouchReport({7, 1, 0x4000, 0x4000}, {}, 1)},
        TouchCase{"TwoContacts", "6.1", kFullHdScreen, Touch(0, 2, {1, 2, 1920, 1080}, {3, 4, 1, 1}),
                  TouchReport({1, 2, 32767, 32767}, {3, 4, 17, 30}, 2)},
        TouchCase{"LoneSecondSlotMovesToFirst", "6.1", kFullHdScreen, Touch(0, 1, {}, {5, 6, 960, 540}),
                  TouchReport({5, 6, 0x4000, 0x4000}, {}, 1)},
        TouchCase{"ZeroXIsAnEmptySlot", "6.1", kFullHdScreen, Touch(0, 1, {7, 1, 0, 540}), TouchReport({}, {}, 1)},
        TouchCase{"ZeroYIsAnEmptySlot", "6.1", kFullHdScreen, Touch(0, 2, {7, 1, 960, 540}, {7, 2, 10, 0}),
                  TouchReport({7, 1, 0x4000, 0x4000}, {}, 2)},
        TouchCase{"BeyondWidthClamped", "6.1", kFullHdScreen, Touch(0, 1, {7, 1, 2500, 1300}),
                  TouchReport({7, 1, 32767, 32767}, {}, 1)},
        TouchCase{"PortraitRotatedOn61", "6.1", kPortrait, Touch(0, 1, {7, 1, 270, 480}),
                  TouchReport({7, 1, 8192, 24575}, {}, 1)},
        // Beyond the edge of a portrait display: clamped before the rotation, so the
        // rotated y stays on the edge instead of wrapping.
        TouchCase{"PortraitBeyondWidthStaysOnEdge", "6.1", kPortrait, Touch(0, 1, {7, 1, 2000, 480}),
                  TouchReport({7, 1, 8192, 0}, {}, 1)},
        TouchCase{"PortraitNotRotatedBefore61", "6.0", kPortrait, Touch(0, 1, {7, 1, 270, 480}),
                  TouchReport({7, 1, 8192, 8192}, {}, 1)},
        // The display-only monitor on 6.2: re-centred into 2560x2560, never rotated, and an
        // empty slot stays empty (no contact appears where nobody touched).
        TouchCase{"DisplayOnlyLoneSecondSlot", "6.2", kDisplayOnly, Touch(0, 1, {}, {5, 6, 960, 540}),
                  TouchReport({5, 6, 0x4000, 0x4000}, {}, 1)},
        TouchCase{"DisplayOnlyOneContact", "6.2", kDisplayOnly, Touch(0, 1, {5, 6, 0, 0}, {}),
                  TouchReport({}, {}, 1)},
        TouchCase{"DisplayOnlyCorner", "6.2", kDisplayOnly, Touch(0, 1, {5, 6, 1, 1}),
                  TouchReport({5, 6, 4109, 9485}, {}, 1)}),
    [](const auto& info) { return info.param.name; });

TEST_F(HidTest, NoBusHandleNoKeyboardOrTouchReport) {
  const auto displays = Desktop({kFullHdScreen}, 1920, 1080);
  const intptr_t handle = Global.BusDeviceHandle;
  Global.BusDeviceHandle = -1;
  const Bytes key = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0};
  ZelnorCore_HID_Keyboard_Input(key.data());
  ZelnorCore_HID_PC_TOUCH(Touch(0, 1, {7, 1, 960, 540}).data(), Client(displays[0]));
  // Put back before reading, because Fresh uses the same handle and TearDown closes it.
  Global.BusDeviceHandle = handle;
  EXPECT_TRUE(Fresh().empty());
  // A binding that could not be made must not be remembered, or the next touch on that display
  // would skip it.
  EXPECT_EQ(ZelnorCore_HID_PreIndex(), ZELNOR_HID_UNBOUND_INDEX);
}

TEST_F(HidTest, TouchWithoutBoundDisplayOrTargetIsDropped) {
  // One screen plus the total screen, so displays[1] is the total screen and screen number 5 names
  // no display.
  const auto displays = Desktop({kFullHdScreen}, 1920, 1080, true);
  ZelnorCore_HID_PC_TOUCH(Touch(0, 1, {7, 1, 960, 540}).data(), Client(nullptr));
  // A total-screen client touching a display that does not exist.
  ZelnorCore_HID_PC_TOUCH(Touch(5, 1, {7, 1, 960, 540}).data(), Client(displays[1]));
  EXPECT_TRUE(Fresh().empty());
}

// ---- the digitizer's binding ----

const std::vector<Screen> kTwoScreens = {{0, 0, 0, 1920, 1080, "DUMMY0"}, {1, 1920, 0, 1280, 1024, "DUMMY1"}};

struct Step {
  uint16_t screen;
  std::string boundTo;  // output of a new binding before the report; empty: none
  bool reported;
  // The display of the last successful binding, as ZelnorCore_HID_PreIndex tells it after the
  // step.
  uint16_t preIndexAfter;
};

struct BindCase {
  const char* name;
  const char* version;
  std::vector<Screen> screens;
  std::vector<Step> steps;
};

class Binding : public HidTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(Binding, FollowsTheTouchedDisplay) {
  const BindCase& c = GetParam();
  SetVersion(c.version);
  const auto displays = Desktop(c.screens, 3200, 1080, true);
  // A client on the total screen leaves the choice of display to the screen number in the payload,
  // so one client can move between displays from step to step.
  const ClientPtr client = Client(displays.back());
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE(i);
    ZelnorCore_HID_PC_TOUCH(Touch(s.screen, 1, {7, 1, 100, 100}).data(), client);
    // Codes are kept in the order of arrival, so the comparison also demands that a binding comes
    // before the touch that depends on it.
    std::vector<uint32_t> codes, want;
    std::string output;
    for (const auto& r : Fresh()) {
      codes.push_back(r.code);
      if (r.code != NXVDRBUS_IOCTL_SET_TOUCH_DEVICE) continue;
      NXVDRBUS_TOUCH_DEVICE dev;
      // The copy below reads a whole structure, so a shorter record has to stop the test here.
      ASSERT_EQ(r.bytes.size(), sizeof dev);
      std::memcpy(&dev, r.bytes.data(), sizeof dev);
      output = hidbus::OutputFromMonitorInterfacePath(hidbus::FieldText(dev.MonitorInterface));
    }
    if (!s.boundTo.empty()) want.push_back(NXVDRBUS_IOCTL_SET_TOUCH_DEVICE);
    if (s.reported) want.push_back(NXVDRBUS_IOCTL_SET_TOUCH);
    EXPECT_EQ(codes, want);
    EXPECT_EQ(output, s.boundTo);
    EXPECT_EQ(ZelnorCore_HID_PreIndex(), s.preIndexAfter);
  }
}

const std::vector<Screen> kSecondWithoutOutput = {{0, 0, 0, 1920, 1080, "DUMMY0"}, {1, 1920, 0, 1280, 1024, ""}};

// A binding is made when the touched index differs from the remembered one. In the first failing
// case, step 1 binds display 0; steps 2 and 3 touch display 1, which has no output, so nothing is
// recorded and the index stays 0; step 4 touches display 0 again and needs no new binding.
INSTANTIATE_TEST_SUITE_P(
    Cases, Binding,
    ::testing::Values(
        BindCase{"FirstTouchBindsSameIndexDoesNot",
                 "6.1",
                 kTwoScreens,
                 {{0, "DUMMY0", true, 0}, {0, "", true, 0}, {0, "", true, 0}}},
        BindCase{"AlternatingRebindsEachTime",
                 "6.1",
                 kTwoScreens,
                 {{0, "DUMMY0", true, 0}, {1, "DUMMY1", true, 1}, {0, "DUMMY0", true, 0}, {1, "DUMMY1", true, 1}}},
        BindCase{"AlternatingRebindsEachTimeOn62",
                 "6.2",
                 kTwoScreens,
                 {{1, "DUMMY1", true, 1}, {0, "DUMMY0", true, 0}, {1, "DUMMY1", true, 1}}},
        // A display without a monitor cannot be bound: its touches are dropped, the binding
        // stays where it was and is tried again with the next touch there.
        BindCase{"FailedBindingDropsTheTouchAndKeepsTheIndex",
                 "6.1",
                 kSecondWithoutOutput,
                 {{0, "DUMMY0", true, 0}, {1, "", false, 0}, {1, "", false, 0}, {0, "", true, 0}}},
        BindCase{"FailedFirstBindingStaysUnbound",
                 "6.2",
                 kSecondWithoutOutput,
                 {{1, "", false, ZELNOR_HID_UNBOUND_INDEX}, {0, "DUMMY0", true, 0}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(HidTest, InitUnbindsSoTheNextTouchBindsAgain) {
  const auto displays = Desktop(kTwoScreens, 3200, 1080);
  const ClientPtr client = Client(displays[0]);
  ZelnorCore_HID_PC_TOUCH(Touch(0, 1, {7, 1, 100, 100}).data(), client);
  ASSERT_EQ(FreshOf(NXVDRBUS_IOCTL_SET_TOUCH_DEVICE).size(), 1u);
  // Without this reset the remembered index would still be 0, and the second touch on display 0
  // would record no binding.
  ZelnorCore_HID_Init();
  EXPECT_EQ(ZelnorCore_HID_PreIndex(), ZELNOR_HID_UNBOUND_INDEX);
  ZelnorCore_HID_PC_TOUCH(Touch(0, 1, {7, 1, 100, 100}).data(), client);
  // The earlier check used up the first binding record, so the one counted here is new.
  EXPECT_EQ(FreshOf(NXVDRBUS_IOCTL_SET_TOUCH_DEVICE).size(), 1u);
}

TEST_F(HidTest, TouchDeviceRecordFields) {
  for (const char* version : {"6.1", "6.2"}) {
    SCOPED_TRACE(version);
    SetVersion(version);
    // The pass for 6.1 leaves the index at 1, so without this call the pass for 6.2 would bind
    // nothing.
    ZelnorCore_HID_Init();
    const auto displays = Desktop(kTwoScreens, 3200, 1080);
    ZelnorCore_HID_PC_TOUCH(Touch(1, 1, {7, 1, 100, 100}).data(), Client(displays[1]));
    const auto records = FreshOf(NXVDRBUS_IOCTL_SET_TOUCH_DEVICE);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].size(), 2048u);
    // Starts zeroed, so comparing all 2048 bytes also checks that the rest of both text fields
    // behind the paths is zero.
    NXVDRBUS_TOUCH_DEVICE want{};
    // The touch field holds 20- in front of the path; the monitor field holds its path without a
    // prefix.
    const std::string touch = std::string("20-") + hidbus::kTouchInterfacePath;
    std::copy(touch.begin(), touch.end(), want.TouchInterface);
    const std::u16string monitor = hidbus::MonitorInterfacePath("DUMMY1");
    std::copy(monitor.begin(), monitor.end(), want.MonitorInterface);
    const auto* w = reinterpret_cast<const uint8_t*>(&want);
    EXPECT_EQ(records[0], Bytes(w, w + sizeof want));
  }
}

TEST_F(HidTest, On62WithoutTheTouchCollectionNothingIsBound) {
  SetVersion("6.2");
  const auto displays = Desktop(kTwoScreens, 3200, 1080);
  // Takes the digitizer out of the simulated device tree, so that version 6.2 finds nothing to
  // bind. The touch is then dropped and the index stays unbound, the same outcome as for a display
  // without an output.
  ASSERT_EQ(plat::devtree::Remove(hidbus::kTouchInstanceId), 0);
  ZelnorCore_HID_PC_TOUCH(Touch(0, 1, {7, 1, 100, 100}).data(), Client(displays[0]));
  EXPECT_TRUE(Fresh().empty());
  EXPECT_EQ(ZelnorCore_HID_PreIndex(), ZELNOR_HID_UNBOUND_INDEX);
}

// Ends processes named wisptis.exe, and only those.
TEST_F(HidTest, BindingEndsTheTouchInputServiceProcess) {
  const std::filesystem::path dir = std::filesystem::path(std::getenv("ZELNOR_RUNTIME_DIR") ? std::getenv("ZELNOR_RUNTIME_DIR") : "/tmp");
  // The second name begins with the same seven letters, so matching by prefix would end the
  // bystander as well.
  const std::filesystem::path wisptis = dir / "wisptis.exe", other = dir / "wisptis_not";
  // A copy of sleep runs under the wanted program name, and needs no real service.
  std::filesystem::copy_file("/bin/sleep", wisptis, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file("/bin/sleep", other, std::filesystem::copy_options::overwrite_existing);
  auto spawn = [](const std::filesystem::path& program) {
    pid_t pid = -1;
    // Kept in strings that can be written to, because posix_spawn takes its arguments as char*.
    // They have to live until it returns; the child has its own copy.
    std::string path = program.string(), seconds = "120";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  const pid_t victim = spawn(wisptis), bystander = spawn(other);
  ASSERT_GT(victim, 0);
  ASSERT_GT(bystander, 0);

  const auto displays = Desktop(kTwoScreens, 3200, 1080);
  ZelnorCore_HID_PC_TOUCH(Touch(0, 1, {7, 1, 100, 100}).data(), Client(displays[0]));

  int status = 0;
  pid_t ended = 0;
  // The process ends some time after the signal, so its exit is polled. With WNOHANG, waitpid
  // returns 0 while the child runs and its pid once, on reaping it, which is why the result is
  // kept in ended.
  EXPECT_TRUE(core_test::Eventually([&] { return (ended = waitpid(victim, &status, WNOHANG)) == victim; }));
  if (ended == victim) {
    // Tells a process that was killed from a sleep that finished by itself.
    EXPECT_TRUE(WIFSIGNALED(status));
  } else {
    // Ends and reaps the process here, so that a failed test leaves none behind.
    kill(victim, SIGKILL);
    waitpid(victim, &status, 0);
  }
  // A result of 0 means that the bystander is still running; its pid would mean that it had ended.
  EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0);
  kill(bystander, SIGKILL);
  waitpid(bystander, &status, 0);
}

// ---- the scripted key test ----

TEST_F(HidTest, ScriptedKeyTestTypesItsSequence) {
  std::vector<Bytes> want;
  // A press followed by the release of everything, which is how the strokes end except for the
  // repeated space at the end of the script.
  auto step = [&](uint8_t modifiers, Bytes keys) {
    want.push_back(KeyReport(modifiers, keys));
    want.push_back(KeyReport(0, {}));
  };
  // Keyboard usages 4 to 29 are the letters a to z, and 30 to 39 are the digits 1 to 9 and then 0.
  for (uint8_t k = 4; k <= 29; ++k) step(0, {k});
  for (uint8_t k = 30; k <= 39; ++k) step(0, {k});
  step(NXVDRBUS_MOD_SHIFT, {30});
  // Six keys in one report, as many as it has slots for.
  step(0, {4, 5, 6, 7, 8, 9});
  step(NXVDRBUS_MOD_GUI, {9});
  step(NXVDRBUS_MOD_GUI | NXVDRBUS_MOD_ALT, {7});
  // Usage 44 is the space bar. The GUI bit stays in the first three release reports and goes with
  // the fourth, so GUI is held across all four spaces. With the 40 strokes of two reports above,
  // these 8 make 88 reports.
  for (int i = 0; i < 4; ++i) {
    want.push_back(KeyReport(NXVDRBUS_MOD_GUI, {44}));
    want.push_back(KeyReport(i < 3 ? NXVDRBUS_MOD_GUI : 0, {}));
  }
  TestInput();
  EXPECT_EQ(FreshOf(NXVDRBUS_IOCTL_SET_KEYBOARD), want);
}

// ---- lock keys ----

// A tablet at the far end of a loopback connection.
struct Peer {
  // Declared before the socket that uses it, so that the socket is destroyed first. The tests make
  // blocking calls on far and do not run this context.
  asio::io_context io;
  tcp::socket far{io};
  ClientPtr client;
};

std::unique_ptr<Peer> ConnectedPeer(int32_t state) {
  auto peer = std::make_unique<Peer>();
  // Port 0 lets the system pick a free port, which local_endpoint then gives to the connecting
  // side.
  tcp::acceptor acceptor(peer->io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto near = std::make_shared<TcpSocket>(Global.Io->IoVelmarPortService);
  // Connecting before accepting works on a single thread because the listening socket queues the
  // connection until accept takes it.
  near->connect(acceptor.local_endpoint());
  acceptor.accept(peer->far);
  ConnectionPtr connection;
  EXPECT_EQ(ZelnorCore_Socket_ConnectionNew(&connection), 0);
  connection->Socket = near;
  connection->ClientSocketType = VELMAR_PORT_TYPE_CONTROL;
  EXPECT_EQ(ZelnorCore_Client_New(&peer->client), 0);
  peer->client->ClientState = state;
  peer->client->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].store(connection);
  // Added last, when the state and the control connection are in place, since being in this list
  // makes the client a receiver of notifications.
  ZelnorCore_Client_Add(peer->client);
  return peer;
}

struct LockCase {
  const char* name;
  uint32_t bits;
  // One byte each for Caps, Num and Scroll, in that order, and a last byte that is 0 in all cases.
  Bytes state;
};

class LockKeys : public HidTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockKeys, EveryConnectedTabletGetsTheState) {
  plat::msgloop::SetSimLockKeys(GetParam().bits);
  // In list order: a tablet not started yet, one whose connection is broken, two started.
  auto ready = ConnectedPeer(CLIENT_STATE_READY);
  auto broken = ConnectedPeer(CLIENT_STATE_CONNECTED);
  // Closed on the core's side, so sending to this client fails. It stands in the list before the
  // started tablets, which shows that one failure does not keep the others from being served.
  broken->client->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].load()->Socket->close();
  auto first = ConnectedPeer(CLIENT_STATE_CONNECTED);
  auto second = ConnectedPeer(CLIENT_STATE_CONNECTED);

  ASSERT_EQ(ZelnorCore_HID_SendNotification(), 0);

  const Bytes want = Join({{0x01, 0x02, 0x03, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00}, GetParam().state});
  for (Peer* peer : {first.get(), second.get()}) {
    // Sized to one packet, so the blocking read ends after exactly 14 bytes; a second packet would
    // show up in available() below.
    Bytes got(want.size());
    asio::read(peer->far, asio::buffer(got));
    EXPECT_EQ(got, want);
  }
  // Everything was sent before SendNotification returned.
  EXPECT_EQ(ready->far.available(), 0u);
  EXPECT_EQ(first->far.available(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockKeys,
                         ::testing::Values(LockCase{"AllOff", 0, {0, 0, 0, 0}},
                                           LockCase{"Caps", plat::msgloop::kLockCaps, {1, 0, 0, 0}},
                                           LockCase{"Num", plat::msgloop::kLockNum, {0, 1, 0, 0}},
                                           LockCase{"CapsAndScroll",
                                                    plat::msgloop::kLockCaps | plat::msgloop::kLockScroll,
                                                    {1, 0, 1, 0}},
                                           LockCase{"All",
                                                    plat::msgloop::kLockCaps | plat::msgloop::kLockNum |
                                                        plat::msgloop::kLockScroll,
                                                    {1, 1, 1, 0}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
