// The built program's end with a window open while a tablet extends the desktop on a real X
// server (Xorg, dummy driver): the virtual monitor the program had the display-port host show
// (Windows 7's driver) is gone from the screen once the program ended, whatever window was open
// and whichever way it ended.
// gtest and the fixtures before anything that may pull in Xlib.
#include <gtest/gtest.h>

#include "xorg_dummy.h"

#include <QProcess>

#include <cstring>
#include <string>

#include "displayport_host.h"
#include "qt_wait.h"
#include "srv_options.h"
#include "srv_program_end.h"

namespace {

using srv_test::Bin;
using srv_test::End;
using zelnor::testing::XorgDummy;

// The X screen's monitors as xrandr lists them.
std::string Monitors() {
  QProcess xrandr;
  xrandr.start(QStringLiteral("xrandr"),
               {QStringLiteral("--display"), QString::fromStdString(XorgDummy::DisplayName()),
                QStringLiteral("--listmonitors")});
  if (!xrandr.waitForFinished(10000) || xrandr.exitCode() != 0) return "xrandr failed";
  return xrandr.readAllStandardOutput().toStdString();
}

class ProgramEndOnX : public srv_test::ProgramEnd {
 protected:
  static void SetUpTestSuite() {
    ProgramEnd::SetUpTestSuite();
    ASSERT_EQ(XorgDummy::Start(), 0);
  }
  static void TearDownTestSuite() {
    XorgDummy::Stop();
    ProgramEnd::TearDownTestSuite();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramEnd::SetUp());
    ASSERT_NO_FATAL_FAILURE(FreshScreen());
  }

  void FreshScreen() {
    EXPECT_EQ(host_.Stop(), 0) << host_.CheckText();
    ASSERT_EQ(XorgDummy::Reset(), 0);
    ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 800, 600), 0);
    ASSERT_EQ(host_.Start(), 0);
    before_ = Monitors();
  }

  // Each program starts with admission by the code, and the driver's virtual monitor for the
  // extend mode (a program that found no driver for its option page stores the desktop's own
  // extend mode instead); after a program that could not end in order, on a fresh screen.
  void BeforeStart() override {
    if (Monitors() != before_) ASSERT_NO_FATAL_FAILURE(FreshScreen());
    SrvOptionMembers options;
    ASSERT_TRUE(options.CheckReg_Option());
    options.m_Opt_CertType = 1;
    std::memcpy(options.m_szAutoCode, u"4321", 10);
    options.m_Opt_UseExtend2 = 0;
    ASSERT_TRUE(options.SetReg_Option());
  }

  void TearDown() override {
    EndTablet();
    ProgramEnd::TearDown();
    EXPECT_EQ(host_.Stop(), 0) << host_.CheckText();
    XorgDummy::Reset();
  }

  void EndTablet() {
    if (tablet_.state() != QProcess::NotRunning) tablet_.kill();
    tablet_.waitForFinished(5000);
  }

  // The tablet connects and extends the desktop: a monitor more on the screen.
  void WhileRunning() override {
    tablet_.setProcessChannelMode(QProcess::ForwardedChannels);
    // Each answer within 30 s, as a busy machine needs (tablet_sim's own bound is 3 s).
    tablet_.start(Bin("tablet_sim"), {"--profile", "srv", "--server", "127.0.0.1", "--code", "4321", "--timeout",
                                      "30000", "--steps",
                                      "connect,certify,confirm,setdevice,srvinfo,extend:on:1024x768,wait:120"});
    ASSERT_QT_WAIT(Monitors() != before_, 90000) << Monitors();
  }

  void AfterEnd() override {
    EndTablet();
    ASSERT_QT_WAIT_EQ(Monitors(), before_, 10000);
  }

  zelnor::displayport::DisplayPortHost host_;
  QProcess tablet_;
  std::string before_;
};

// Each start costs an X screen's monitor and a tablet: each window ends once, the windows dealt
// out among the three ends.
TEST_P(ProgramEndOnX, NoMonitorOfTheProgramStays) { EveryWindowEnds(GetParam(), Deal::kEachOnce); }

INSTANTIATE_TEST_SUITE_P(Windows, ProgramEndOnX,
                         ::testing::Values(End::kSigterm, End::kLogOff, End::kShutdown), srv_test::EndName);

}  // namespace
