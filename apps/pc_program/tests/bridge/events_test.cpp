// The started main window's session, power and device events: a fake logind on a private bus
// through the platform's power source, and USB arrivals from the simulation, to the core's
// SLEEP and WAKE requests, the exit (question, Cleanup) and the USB driver check.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <QtTest/QTest>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <chrono>

#include "../formsx/google_signin_test_util.h"
#include "../tray/tray_test_util.h"
#include "app/pc_program_app.h"
#include "fake_logind.h"
#include "fake_tray_icon.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "log_capture.h"
#include "main_dlg/main_dlg.h"
#include "qt_wait.h"
#include "usb/usb.h"

namespace {

namespace fakecore = zelnor::testing::fakecore;
using zelnor::testing::FakeLogind;
using zelnor_test::FakeTrayIcon;
using zelnor_test::LogCapture;
namespace usb = zelnor::platform::usb;

size_t Requests(int type) { return fakecore::CallsOf("ZelnorLibUIRequest", type).size(); }
size_t Cleanups() { return fakecore::CallsOf("ZelnorLibCleanup").size(); }

class MainWindowEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(GetAppStringTable().InitStringTable(QCoreApplication::applicationDirPath() +
                                                    "/string/string_table.xml"));
  }
  void SetUp() override {
    ASSERT_EQ(logind_.Start(), 0);
    setenv("ZELNOR_POWER", "real", 1);
    setenv("ZELNOR_POWER_BUS", logind_.Address().c_str(), 1);
    unsetenv("XDG_SESSION_ID");
    usb::SetSimDeviceList({});
    fakecore::Reset();
    theApp.m_UserSetting.m_UserSetting.GoogleAutoLogin = 0;
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
    dlg_->SetTrayIcon(std::make_unique<FakeTrayIcon>());
    theApp.SetMainWnd(dlg_.get());
    ASSERT_TRUE(dlg_->Create());  // starts the system events after the core
    // Running: the source holds the system's sleep and shutdown for us.
    ASSERT_QT_WAIT(logind_.InhibitorsHeld("sleep") == 1 && logind_.InhibitorsHeld("shutdown") == 1, 10000);
    callsAtStart_ = fakecore::Calls().size();
  }
  void TearDown() override {
    dlg_->StopSystemEvents();
    // Stopping lets every lock go; the fake sees a lock's descriptor close a moment later (and a
    // lock granted while the source stopped goes with its connection).
    ASSERT_QT_WAIT_EQ(logind_.InhibitorsHeld(""), 0, 10000);
    fakecore::Reset();
    theApp.SetMainWnd(nullptr);
    QCoreApplication::sendPostedEvents();
    dlg_.reset();
    theApp.m_UserSetting.m_UserSetting.GoogleAutoLogin = 0;
    unsetenv("ZELNOR_POWER_BUS");
    unsetenv("ZELNOR_POWER");
  }
  // Calls that reached the core since start-up.
  size_t NewCalls() const { return fakecore::Calls().size() - callsAtStart_; }

  FakeLogind logind_;
  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
  size_t callsAtStart_ = 0;
};

struct SleepCase {
  const char* name;
  std::function<int(FakeLogind&)> send;
  int request;      // ZELNOR_UI_REQUEST_TYPE_SLEEP or _WAKE
  const char* log;  // the window's line for it
};

class MainWindowSleep : public MainWindowEvents, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(MainWindowSleep, EachEventSendsItsRequestOnce) {
  const SleepCase& c = GetParam();
  if (c.request == ZELNOR_UI_REQUEST_TYPE_WAKE) {
    // Something to come back from first.
    ASSERT_EQ(std::string(c.name) == "Resume" ? logind_.EmitPrepareForSleep(true) : logind_.SetSessionActive(false), 0);
    ASSERT_QT_WAIT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_SLEEP), size_t{1}, 10000);
  }
  LogCapture log;
  ASSERT_EQ(c.send(logind_), 0);
  ASSERT_QT_WAIT_EQ(Requests(c.request), size_t{1}, 10000);
  QCoreApplication::processEvents();
  EXPECT_NE(log.Stop().find(c.log), std::string::npos);
  EXPECT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_SLEEP) + Requests(ZELNOR_UI_REQUEST_TYPE_WAKE),
            c.request == ZELNOR_UI_REQUEST_TYPE_WAKE ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Logind, MainWindowSleep,
    ::testing::Values(
        SleepCase{"Suspend", [](FakeLogind& l) { return l.EmitPrepareForSleep(true); }, ZELNOR_UI_REQUEST_TYPE_SLEEP,
                  "PBT_APMSUSPEND"},
        SleepCase{"Resume", [](FakeLogind& l) { return l.EmitPrepareForSleep(false); }, ZELNOR_UI_REQUEST_TYPE_WAKE,
                  "PBT_APMRESUMESUSPEND"},
        SleepCase{"Inactive", [](FakeLogind& l) { return l.SetSessionActive(false); }, ZELNOR_UI_REQUEST_TYPE_SLEEP,
                  "WTS_CONSOLE_DISCONNECT"},
        SleepCase{"Active", [](FakeLogind& l) { return l.SetSessionActive(true); }, ZELNOR_UI_REQUEST_TYPE_WAKE,
                  "WTS_CONSOLE_CONNECT"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowEvents, TheSystemSleepsOnlyAfterTheSleepRequestWentOut) {
  // The GUI thread is busy (not in its loop) when the suspend comes: the power thread must keep
  // the system's sleep until the window has sent SLEEP. A source that let go at once would
  // have done so within a few milliseconds of the signal; half a second of watching shows it.
  ASSERT_EQ(logind_.EmitPrepareForSleep(true), 0);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(logind_.InhibitorsHeld("sleep"), 1) << "the lock went before SLEEP was sent";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_SLEEP), 0u);
  ASSERT_QT_WAIT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_SLEEP), size_t{1}, 10000);
  ASSERT_QT_WAIT_EQ(logind_.InhibitorsHeld("sleep"), 0, 10000);
}

TEST_F(MainWindowEvents, LockAndUnlockOnlyLog) {
  LogCapture log;
  ASSERT_EQ(logind_.EmitSessionLock(true), 0);
  ASSERT_EQ(logind_.EmitSessionLock(false), 0);
  // Events come in order: once a later suspend is handled, the two before it were too.
  ASSERT_EQ(logind_.EmitPrepareForSleep(true), 0);
  ASSERT_QT_WAIT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_SLEEP), size_t{1}, 10000);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("WTS_SESSION_LOCK"), std::string::npos) << text;
  EXPECT_NE(text.find("WTS_SESSION_UNLOCK"), std::string::npos) << text;
  EXPECT_EQ(NewCalls(), 1u) << "nothing but the suspend's SLEEP reached the core";
}

TEST_F(MainWindowEvents, ActiveWithGoogleAutoLoginAlsoSignsIn) {
  // The sign-in opens the Google sign-in browser (a scripted view here); it is closed at once.
  google_test::UseScriptedViews views;
  int browsers = 0;
  QTimer closer;
  closer.setInterval(0);
  QObject::connect(&closer, &QTimer::timeout, [&browsers] {
    if (auto* dlg = qobject_cast<CGoogleOAuthDlg*>(QApplication::activeModalWidget())) {
      ++browsers;
      dlg->close();
    }
  });
  closer.start();
  for (uint8_t autoLogin : {0, 1}) {
    SCOPED_TRACE(autoLogin);
    theApp.m_UserSetting.m_UserSetting.GoogleAutoLogin = autoLogin;
    ASSERT_EQ(logind_.SetSessionActive(false), 0);
    LogCapture log;
    ASSERT_EQ(logind_.SetSessionActive(true), 0);
    ASSERT_QT_WAIT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_WAKE), size_t{autoLogin + 1u}, 10000);
    QCoreApplication::processEvents();
    EXPECT_EQ(log.Stop().find("Clicked Google Login Button") != std::string::npos, autoLogin == 1);
    EXPECT_EQ(browsers, autoLogin == 1 ? 1 : 0);
  }
}

// Log-off and a cancelled shutdown ask whether to exit; only OK stops the core.
struct AskCase {
  const char* name;
  std::function<int(FakeLogind&)> send;
  bool ok;
  const char* log;
};
class MainWindowAsks : public MainWindowEvents, public ::testing::WithParamInterface<AskCase> {};

TEST_P(MainWindowAsks, TheExitQuestionDecides) {
  const AskCase& c = GetParam();
  tray_test::PopupAnswerer answer(c.ok);
  LogCapture log;
  ASSERT_EQ(c.send(logind_), 0);
  ASSERT_QT_WAIT_EQ(answer.messages.size(), size_t{1}, 10000);
  ASSERT_QT_WAIT_EQ(Cleanups(), size_t{c.ok ? 1u : 0u}, 10000);
  QCoreApplication::processEvents();
  EXPECT_NE(log.Stop().find(c.log), std::string::npos);
  EXPECT_EQ(answer.messages, std::vector<QString>{GetAppStringTable().GetString("T00049")});
  EXPECT_EQ(Cleanups(), c.ok ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Logind, MainWindowAsks,
    ::testing::Values(
        AskCase{"LogOffRefused", [](FakeLogind& l) { return l.SetSessionState("closing"); }, false,
                "WTS_SESSION_LOGOFF"},
        AskCase{"LogOffConfirmed", [](FakeLogind& l) { return l.SetSessionState("closing"); }, true,
                "WTS_SESSION_LOGOFF"},
        AskCase{"ShutdownCancelled", [](FakeLogind& l) { return l.EmitPrepareForShutdown(false); }, false,
                "OnEndSession with argument = 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowEvents, ShutdownExitsWithoutAsking) {
  tray_test::PopupAnswerer answer(false);
  LogCapture log;
  ASSERT_EQ(logind_.EmitPrepareForShutdown(true), 0);
  ASSERT_QT_WAIT_EQ(Cleanups(), size_t{1}, 10000);
  EXPECT_NE(log.Stop().find("OnEndSession with argument = 1"), std::string::npos);
  EXPECT_TRUE(answer.messages.empty());
  ASSERT_QT_WAIT_EQ(logind_.InhibitorsHeld("shutdown"), 0, 10000);
}

// The shutdown comes while the log-off's exit question waits: the question ends by itself and
// the core is stopped once.
TEST_F(MainWindowEvents, ShutdownInsideTheLogOffQuestionExitsOnce) {
  bool shutdownSent = false;
  std::vector<QString> asked;
  QTimer watch;
  watch.setInterval(0);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* popup = qobject_cast<CSelectPopupDlg*>(QApplication::activeModalWidget());
    if (!popup || !popup->isVisible() || shutdownSent) return;
    asked.push_back(popup->m_sMessage);
    shutdownSent = true;
    EXPECT_EQ(logind_.EmitPrepareForShutdown(true), 0);  // and do not answer
  });
  watch.start();
  ASSERT_EQ(logind_.SetSessionState("closing"), 0);
  ASSERT_QT_WAIT_EQ(Cleanups(), size_t{1}, 10000);
  ASSERT_QT_WAIT(QApplication::activeModalWidget() == nullptr, 10000);
  watch.stop();
  EXPECT_EQ(asked, std::vector<QString>{GetAppStringTable().GetString("T00049")});
  EXPECT_EQ(Cleanups(), 1u);
  ASSERT_QT_WAIT_EQ(logind_.InhibitorsHeld("shutdown"), 0, 10000);
}

// Arrivals in a burst make one check, 500 ms after the last (the start-up check among them).
TEST_F(MainWindowEvents, ThreeArrivalsMakeOneCheck) {
  usb::UsbDeviceNode adb;
  adb.hardwareIds = {"USB\\VID_18D1&PID_4EE7&MI_01", "USB\\VID_18D1&PID_4EE7"};
  adb.compatibleIds = {"USB\\Class_ff&SubClass_42&Prot_01", "USB\\Class_ff&SubClass_42", "USB\\Class_ff"};
  usb::SetSimDeviceList({adb});
  tray_test::PopupAnswerer answer;
  usb::UsbEvent add;
  add.action = usb::Action::Add;
  add.actionName = "add";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(usb::InjectSim(add), 0);
  usb::UsbEvent remove = add;
  remove.action = usb::Action::Remove;
  remove.actionName = "remove";
  ASSERT_EQ(usb::InjectSim(remove), 0);
  QCoreApplication::sendPostedEvents(dlg_.get());
  EXPECT_TRUE(dlg_->TimerActive(TIMER_USB_DRIVER_CHECK));
  ASSERT_QT_WAIT_EQ(answer.messages.size(), size_t{1}, 10000);
  ASSERT_QT_WAIT(!dlg_->TimerActive(TIMER_USB_DRIVER_CHECK), 10000);
  QCoreApplication::processEvents();
  EXPECT_EQ(answer.messages, std::vector<QString>{GetAppStringTable().GetString("T00318")});
}

}  // namespace
