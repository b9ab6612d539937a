// The tablet's input end to end on a real X server (Xorg, dummy driver): the built server
// program, the bus host in this process turning its reports into X input, and the simulated
// tablet in the server's profile. Caps Lock pressed from the tablet lights on X, and the
// server tells the tablet; the tablet's end releases every key. The absolute mouse's clicks
// land on the pixel of what the tablet shows, the whole desktop or one display.
// gtest and the fixtures before anything that may pull in Xlib.
#include <gtest/gtest.h>

#include "x_input_recorder.h"
#include "xorg_dummy.h"

#include <nxvdrbus/nxvdrbus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "hidbus/hidbus.h"
#include "bus_test_support.h"
#include "srv_options.h"
#include "srv_program_fixture.h"

namespace {

using zelnor::testing::XInputRecorder;
using zelnor::testing::XLockIndicators;
using zelnor::testing::XorgDummy;
namespace hidbus = zelnor::platform::hidbus;
using bus_test::Bytes;

class InputProgramOnX : public srv_test::ServerProgram {
 protected:
  static void TearDownTestSuite() { XorgDummy::Stop(); }

  void SetUp() override {
    ASSERT_EQ(XorgDummy::Start(), 0);
    // The dummy server starts with the "base" rules; the bus produces evdev keycodes.
    static const int evdevKeymap = std::system(
        ("setxkbmap -display " + XorgDummy::DisplayName() + " -rules evdev -model pc105 -layout us").c_str());
    ASSERT_EQ(evdevKeymap, 0);
    ASSERT_NO_FATAL_FAILURE(OpenRecorder());
    ASSERT_EQ(recorder_->ClearLocks(), 0);
    ASSERT_TRUE(bus_test::StartBusHost(XorgDummy::DisplayName(), &host_, &reader_));
    SrvOptionMembers stored;
    ASSERT_TRUE(stored.CheckReg_Option());
    stored.m_Opt_CertType = 1;
    std::memcpy(stored.m_szAutoCode, u"4321", 10);
    ASSERT_TRUE(stored.SetReg_Option());
  }

  void TearDown() override {
    ServerProgram::TearDown();
    if (reader_ != -1) NXVDRBusCloseDevice(reader_);
    host_.reset();
    if (recorder_) recorder_->ClearLocks();
    recorder_.reset();
  }

  std::vector<Bytes> KeyboardReports() {
    std::vector<hidbus::RecordedReport> all;
    EXPECT_EQ(hidbus::ReadReports(reader_, 0, &all), 0);
    std::vector<Bytes> out;
    for (const auto& r : all)
      if (r.code == NXVDRBUS_IOCTL_SET_KEYBOARD) out.push_back(r.bytes);
    return out;
  }

  void OpenRecorder() {
    std::string why;
    recorder_ = XInputRecorder::Open(XorgDummy::DisplayName(), {}, &why);
    ASSERT_NE(recorder_, nullptr) << why;
  }

  std::unique_ptr<XInputRecorder> recorder_;
  std::unique_ptr<nxvdrbus::BusHost> host_;
  intptr_t reader_ = -1;
};

TEST_F(InputProgramOnX, CapsLockIsToldAndTheEndReleasesTheKeys) {
  StartServer();
  int exit = -1;
  const std::string out = RunTablet({"--code", "4321", "--steps",
                                     "discover,connect,certify,confirm,setdevice,srvinfo,start,keys:000,caps,"
                                     "keys:1xx,type:ab,caps,keys:0xx,cancel"},
                                    &exit);
  EXPECT_EQ(exit, 0) << out;
  // START tells the state as it is, the Caps Lock the tablet pressed is told once lit.
  EXPECT_NE(out.find("caps=0 num=0 scroll=0 bytes=01 02 03 00 04 00 04 00 00 00 00 00 00 00"), std::string::npos)
      << out;
  EXPECT_NE(out.find("caps=1 num=0 scroll=0 bytes=01 02 03 00 04 00 04 00 00 00 01 00 00 00"), std::string::npos)
      << out;
  // Caps Lock went off again before the tablet ended (the keys on the HID connection were all
  // handled by then).
  XLockIndicators on;
  ASSERT_EQ(recorder_->Indicators(&on), 0);
  EXPECT_FALSE(on.caps);
  // Caps Lock, "a", "b" and Caps Lock pressed and released, then every key up when the tablet
  // ends its session.
  const Bytes up = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes caps = {3, 0, 0, 0, 0, 0, 0x39, 0, 0, 0, 0, 0};
  const std::vector<Bytes> want = {caps, up, {3, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0}, up, {3, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0},
                                   up, caps, up, up};
  ASSERT_QT_WAIT(KeyboardReports().size() >= want.size(), 10000) << KeyboardReports().size();
  EXPECT_EQ(KeyboardReports(), want);
}

// Two displays side by side, the primary on the right, so that the desktop's left edge is not
// the primary's: on the X screen the left display is at 0,0 and the primary at 640,0; the
// server places its records relative to the primary (the left one at -640,0).
constexpr int kLeftWidth = 640;
constexpr int kPrimaryWidth = 800;
constexpr int kHeight = 600;

struct ApMouseCase {
  const char* name;
  int monitorIndex;    // what the tablet shows: 100 the whole desktop, else a record
  const char* record;  // what the tablet read of it in the server information
  int originX;         // where what the tablet shows starts on the X screen
  int width;
};

void PrintTo(const ApMouseCase& c, std::ostream* os) { *os << c.name; }

class ApMouseOnX : public InputProgramOnX, public ::testing::WithParamInterface<ApMouseCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InputProgramOnX::SetUp());
    ASSERT_EQ(XorgDummy::Reset(), 0);
    ASSERT_EQ(XorgDummy::SetMode("DUMMY0", kPrimaryWidth, kHeight), 0);
    ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", kLeftWidth, kHeight, zelnor::testing::Place::LeftOf), 0);
    // The recorder's window covers the screen as it is now.
    ASSERT_NO_FATAL_FAILURE(OpenRecorder());
  }

  void TearDown() override {
    InputProgramOnX::TearDown();
    XorgDummy::Reset();
  }
};

// An AP mouse packet: left and right button, then x and y, little-endian.
std::string ApMouseStep(bool left, int x, int y) {
  char step[40];
  std::snprintf(step, sizeof step, "raw:3:%02x00%02x%02x%02x%02x", left ? 1 : 0, x & 0xFF, x >> 8, y & 0xFF, y >> 8);
  return step;
}

TEST_P(ApMouseOnX, TheClickLandsOnThePixel) {
  const ApMouseCase& c = GetParam();
  // The corners and the middle of what the tablet shows, in its pixels.
  const std::vector<std::pair<int, int>> points = {
      {0, 0}, {c.width - 1, 0}, {0, kHeight - 1}, {c.width - 1, kHeight - 1}, {c.width / 2, kHeight / 2}};
  std::string steps = "discover,connect,certify,confirm,setdevice,srvinfo,start";
  for (const auto& [x, y] : points) steps += "," + ApMouseStep(true, x, y) + "," + ApMouseStep(false, x, y);
  // A lock-key round after the clicks: once it is told, every packet before it was handled.
  steps += ",caps,keys:1xx,caps,keys:0xx,cancel";
  StartServer();
  int exit = -1;
  const std::string out = RunTablet(
      {"--code", "4321", "--monitor", QString::number(c.monitorIndex), "--steps", QString::fromStdString(steps)}, &exit);
  ASSERT_EQ(exit, 0) << out;
  ASSERT_NE(out.find(c.record), std::string::npos) << out;

  ASSERT_TRUE(recorder_->WaitFor([&] { return recorder_->Buttons().size() >= points.size(); },
                                 std::chrono::seconds(10)))
      << recorder_->Buttons().size();
  const std::vector<zelnor::testing::XButtonPress>& pressed = recorder_->Buttons();
  ASSERT_EQ(pressed.size(), points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const int wantX = c.originX + points[i].first, wantY = points[i].second;
    SCOPED_TRACE("point " + std::to_string(points[i].first) + "," + std::to_string(points[i].second));
    EXPECT_EQ(pressed[i].button, 1u);
    // The server scales to 0..32767 over the desktop and the bus back to pixels: one pixel off
    // at most.
    EXPECT_NEAR(pressed[i].rootX, wantX, 1);
    EXPECT_NEAR(pressed[i].rootY, wantY, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shown, ApMouseOnX,
    ::testing::Values(ApMouseCase{"WholeDesktop", 100, "2 displays, total 1440x600,", 0, kLeftWidth + kPrimaryWidth},
                      ApMouseCase{"Primary", 0, "[0] index 0 \"RANDR\\DUMMY0\" 0,0 800x600", kLeftWidth, kPrimaryWidth},
                      ApMouseCase{"LeftOfThePrimary", 1, "[1] index 1 \"RANDR\\DUMMY1\" -640,0 640x600", 0, kLeftWidth}),
    [](const ::testing::TestParamInfo<ApMouseCase>& info) { return std::string(info.param.name); });

}  // namespace
