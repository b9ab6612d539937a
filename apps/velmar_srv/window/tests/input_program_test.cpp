// The tablet's keys end to end on a real X server (Xorg, dummy driver): the built server
// program, the bus host in this process turning its reports into X input, and the simulated
// tablet in the server's profile. Caps Lock pressed from the tablet lights on X, and the
// server tells the tablet; the tablet's end releases every key.
// gtest and the fixtures before anything that may pull in Xlib.
#include <gtest/gtest.h>

#include "x_input_recorder.h"
#include "xorg_dummy.h"

#include <nxvdrbus/nxvdrbus.h>

#include <cstdlib>
#include <cstring>
#include <string>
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
    std::string why;
    recorder_ = XInputRecorder::Open(XorgDummy::DisplayName(), {}, &why);
    ASSERT_NE(recorder_, nullptr) << why;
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

}  // namespace
