// What the system tells the window: session and power events from a fake logind on a private
// bus, the Windows version, the address table, FFmpeg's log and the Google login's time-out.
#include <QTest>

#include <cstdlib>

#include "fake_logind.h"
#include "net/net.h"
#include "power/power.h"
#include "srv_options.h"
#include "srv_tablet.h"
#include "srv_window_fixture.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using srv_test::LinesWith;
using srv_test::LogLines;
using srv_test::ServerWindow;
using srv_test::TabletConn;
using zelnor::testing::FakeLogind;

// The fake logind and the environment that names it must be in place before the window starts, and
// the session must be watched before a test sends anything, so the steps of SetUp keep their
// order. Tests then drive the session through logind_ and judge the window by its log, its flags
// and the tablet's socket.
class SessionEvents : public ServerWindow {
 protected:
  void SetUp() override {
    ASSERT_EQ(logind_.Start(), 0);
    setenv("ZELNOR_POWER_BUS", logind_.Address().c_str(), 1);
    setenv("XDG_SESSION_ID", FakeLogind::SessionId(), 1);
    StartWindow();
    ASSERT_NE(dlg_->SessionEvents(), nullptr);
    // The watch comes up while the event loop runs. A bus signal sent before it would simply be
    // lost, and the test would wait for its log line in vain.
    ASSERT_TRUE(QTest::qWaitFor([this] { return dlg_->SessionEvents()->SessionWatched(); }, 5000));
  }
  void TearDown() override {
    // The window goes first, while the bus it listens on still exists.
    ServerWindow::TearDown();
    logind_.Stop();
  }
  // A tablet with its control connection: OnClose closes it.
  void ConnectTablet() {
    ASSERT_EQ(tablet_.Connect(5112), 0);
    // The window accepts on this thread, so the loop has to turn before the control socket counts
    // as open.
    ASSERT_TRUE(QTest::qWaitFor([this] { return dlg_->m_bSocketOpen[0] != 0; }, 5000));
    // Only the socket is opened here, with no certification, so the connected state is set by
    // hand.
    dlg_->m_bConnected = true;
  }
  FakeLogind logind_;
  TabletConn tablet_;
};

// What the table checks of USB after the event: Stopped looks at both enumerations at once,
// Started waits for the adb one, Restarted also wants the display reset in the log, and Untouched
// checks nothing.
enum class Usb { Untouched, Stopped, Started, Restarted };

struct SessionCase {
  const char* name;
  bool connected;
  // Null when the event can start from the session as SetUp left it.
  std::function<int(FakeLogind&)> before;  // brings the session to the event's start
  std::function<int(FakeLogind&)> send;
  const char* logged;  // the window's line for the event
  // Looked at only when connected is true.
  bool tabletEof;
  bool programEnds;
  Usb usb;
};

class SessionTable : public SessionEvents, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionTable, EventsTakeTheTabletDownAndTurnUsb) {
  const SessionCase& c = GetParam();
  if (c.connected) ConnectTablet();
  if (c.before) {
    ASSERT_EQ(c.before(logind_), 0);
    // The enumeration must be seen stopped first; otherwise Started and Restarted could pass on
    // the one still running from before.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !dlg_->AdbEnumerationRunning(); }, 5000));
  }
  // Taken after the preparing step, so that the lines of that step cannot pass for the event's.
  const size_t before = LogLines().size();
  ASSERT_EQ(c.send(logind_), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !LinesWith(LogLines(), c.logged, before).empty(); }, 5000));
  QTest::qWait(100);  // the messages the event posted
  const std::vector<std::string> lines = LogLines();
  if (c.connected) {
    // A close that is expected gets up to 5 s. One that is not expected costs the full 200 ms, in
    // which the socket must stay open.
    EXPECT_EQ(tablet_.WaitClosed(c.tabletEof ? 5000 : 200), c.tabletEof);
  }
  EXPECT_EQ(dlg_->m_fCloseProgram != 0, c.programEnds);
  if (c.programEnds) {
    // The window reaches its own WM_DESTROY before TearDown deletes it. The USB state is not
    // checked for a program that ends.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !dlg_->mapped.empty() && dlg_->mapped.back() == WM_DESTROY; }, 5000));
    return;
  }
  switch (c.usb) {
    case Usb::Stopped:
      EXPECT_FALSE(dlg_->AdbEnumerationRunning());
      EXPECT_FALSE(dlg_->UsbmuxdEnumerationRunning());
      break;
    case Usb::Started:
      EXPECT_TRUE(QTest::qWaitFor([this] { return dlg_->AdbEnumerationRunning(); }, 5000));
      break;
    case Usb::Restarted:
      EXPECT_FALSE(LinesWith(lines, "[CVelmar_SrvDlg::ResetDisplay] CDS_RESET_EX", before).empty());
      EXPECT_TRUE(QTest::qWaitFor([this] { return dlg_->AdbEnumerationRunning(); }, 5000));
      break;
    case Usb::Untouched:
      break;
  }
}

// ConsoleConnect and Unlock first make the session inactive, so that there is a stopped
// enumeration to bring back. UnlockWhileConnected is the opposite case: the tablet's socket has to
// survive the event.
INSTANTIATE_TEST_SUITE_P(
    Events, SessionTable,
    ::testing::Values(
        SessionCase{"SuspendWhileConnected", true, nullptr, [](FakeLogind& l) { return l.EmitPrepareForSleep(true); },
                    "Device is Connected. Call OnClose()", true, false, Usb::Stopped},
        SessionCase{"SuspendIdle", false, nullptr, [](FakeLogind& l) { return l.EmitPrepareForSleep(true); },
                    "[CVelmar_SrvDlg::OnPowerEvent] PBT_APMSUSPEND", false, false, Usb::Stopped},
        SessionCase{"LogOff", false, nullptr, [](FakeLogind& l) { return l.SetSessionState("closing"); },
                    "WTS_SESSION_LOGOFF", false, true, Usb::Untouched},
        SessionCase{"ConsoleDisconnectWhileConnected", true, nullptr,
                    [](FakeLogind& l) { return l.SetSessionActive(false); }, "WTS_CONSOLE_DISCONNECT", true, false,
                    Usb::Stopped},
        SessionCase{"ConsoleConnect", false, [](FakeLogind& l) { return l.SetSessionActive(false); },
                    [](FakeLogind& l) { return l.SetSessionActive(true); }, "WTS_CONSOLE_CONNECT", false, false,
                    Usb::Started},
        SessionCase{"Unlock", false, [](FakeLogind& l) { return l.SetSessionActive(false); },
                    [](FakeLogind& l) { return l.EmitSessionLock(false); }, "WTS_SESSION_UNLOCK", false, false,
                    Usb::Restarted},
        SessionCase{"UnlockWhileConnected", true, nullptr, [](FakeLogind& l) { return l.EmitSessionLock(false); },
                    "still connected, disconnect not required", false, false, Usb::Untouched}),
    [](const auto& info) { return std::string(info.param.name); });

// A shutdown waits for the program's orderly end: the shutdown inhibitor is let go only after
// CloseProgram has run.
TEST_F(SessionEvents, ShutdownEndsTheProgramThenLetsTheShutdownGo) {
  // The inhibitor must be seen held first, or the later wait for 0 would pass even if it had never
  // been taken.
  ASSERT_TRUE(QTest::qWaitFor([this] { return logind_.InhibitorsHeld("shutdown") == 1; }, 5000));
  ASSERT_EQ(logind_.EmitPrepareForShutdown(true), 0);
  ASSERT_TRUE(QTest::qWaitFor([this] { return dlg_->m_fCloseProgram != 0; }, 5000));
  EXPECT_FALSE(LinesWith(LogLines(), "[CVelmar_SrvDlg::OnCloseProgram_Endsession] wParam = 1").empty());
  EXPECT_TRUE(QTest::qWaitFor([this] { return logind_.InhibitorsHeld("shutdown") == 0; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([this] { return !dlg_->mapped.empty() && dlg_->mapped.back() == WM_DESTROY; }, 5000));
}

class ServerSystem : public ServerWindow {};

// A reported major version outside 5 and 6 ends the program at start-up.
TEST_F(ServerSystem, UnsupportedVersionEndsTheProgram) {
  zelnor::platform::WinVersionProfile seven;
  seven.major = seven.reportedMajor = 7;
  seven.minor = seven.reportedMinor = 0;
  // Set before the start, which reads the version, and put back straight after it, because the
  // profile is shared by the whole process.
  zelnor::platform::SetSimProfile(seven);
  const size_t before = LogLines().size();
  StartWindow();
  zelnor::platform::SetSimProfile({});
  EXPECT_TRUE(dlg_->m_fCloseProgram);
  const std::vector<std::string> lines = LogLines();
  EXPECT_FALSE(
      LinesWith(lines, "[CVelmar_SrvDlg::Get_OS_Version] [Get_OS_Version] : This is not supported OS version.", before)
          .empty());
  // The start ends there: nothing after the version runs.
  EXPECT_TRUE(LinesWith(lines, "[CVelmar_SrvDlg::OnInitDialog] <==", before).empty());
  // The session watch is set up later in the start than the version check, so it must not exist
  // here.
  EXPECT_FALSE(dlg_->SessionEvents());
  ASSERT_TRUE(QTest::qWaitFor([this] { return !dlg_->mapped.empty() && dlg_->mapped.back() == WM_DESTROY; }, 5000));
}

// Only 0.0.0.0 and 127.0.0.1: the first row, and the log says the network is not available.
TEST_F(ServerSystem, AddressWithoutANetworkIsTheFirstRow) {
  zelnor::platform::net::SetSimIpAddrTable({{0, 1, 0}, {0x0100007Fu, 2, 0x000000FFu}});
  const size_t before = LogLines().size();
  StartWindow();
  zelnor::platform::net::SetSimIpAddrTable({});
  EXPECT_EQ(dlg_->m_strIPAddress, QStringLiteral("0.0.0.0"));
  EXPECT_FALSE(LinesWith(LogLines(), "network not available, show first one: 0.0.0.0", before).empty());
}

// FFmpeg's lines reach the log only while the FFmpeg log option is on.
TEST_F(ServerSystem, FFmpegLinesFollowTheOption) {
  StartWindow();
  // Set after the start, so the value holds whatever the start did to the option.
  g_nFFmpegLog = 0;
  const size_t before = LogLines().size();
  av_log(nullptr, AV_LOG_ERROR, "quiet %d", 1);
  g_nFFmpegLog = 40;
  av_log(nullptr, AV_LOG_ERROR, "relayed %d", 2);
  // The option is a global, so it is turned off again for the tests that follow.
  g_nFFmpegLog = 0;
  const std::vector<std::string> lines = LogLines();
  EXPECT_TRUE(LinesWith(lines, "quiet", before).empty());
  // The line arrives formatted, with 2 in place of %d, and exactly once.
  EXPECT_EQ(LinesWith(lines, "[CVelmar_SrvDlg::AvLogCallBack] relayed 2", before).size(), 1u);
}

// The Google login gives up after 30 ticks: the dialog is told state 5 and the timer stops.
TEST_F(ServerSystem, LoginTimeOutAfterThirtyTicks) {
  SrvDlgTimings timings;
  // At 1 ms a tick the whole time-out passes well within the 5 s wait.
  timings.loginTimerPeriod = std::chrono::milliseconds(1);
  StartWindow(timings);
  const size_t before = LogLines().size();
  // Drops states told during the start, so the comparison below sees the time-out's alone.
  dlg_->loginStates.clear();
  dlg_->StartLoginTimer();
  ASSERT_TRUE(QTest::qWaitFor([this] { return !dlg_->LoginTimerActive(); }, 5000));
  EXPECT_EQ(dlg_->loginStates, std::vector<int>{5});
  const std::vector<std::string> lines = LogLines();
  // Each tick logs its count, from 1 to 31. Tick 30 is still within the wait time of 30; tick 31
  // is the first beyond it and ends the wait, hence 31 lines.
  EXPECT_EQ(LinesWith(lines, "[CVelmar_SrvDlg::OnTimer] m_nLoginElapsedTime:", before).size(), 31u);
  EXPECT_FALSE(LinesWith(lines, "m_nLoginElapsedTime: 31, wait time: 30", before).empty());
}

// The program's version is the build's.
TEST_F(ServerSystem, VersionIsTheBuilds) {
  // Counted before the start, since the version line is written during it.
  const size_t before = LogLines().size();
  StartWindow();
  EXPECT_EQ(dlg_->m_strSrvVer, QStringLiteral(ZELNOR_TEST_SRV_VERSION));
  EXPECT_FALSE(LinesWith(LogLines(), std::string("Server Ver: ") + ZELNOR_TEST_SRV_VERSION +
                                         ", Server Protocol Ver : 2.1", before)
                   .empty());
}

}  // namespace
