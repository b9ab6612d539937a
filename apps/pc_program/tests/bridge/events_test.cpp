// The main window's session and power events from a fake logind on a private bus, through
// the platform's power source, to the core's SLEEP and WAKE requests (the fake core).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtTest/QTest>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <chrono>

#include "app/pc_program_app.h"
#include "fake_logind.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "log_capture.h"
#include "main_dlg/main_dlg.h"

namespace {

namespace fakecore = zelnor::testing::fakecore;
using zelnor::testing::FakeLogind;
using zelnor_test::LogCapture;

size_t Requests(int type) { return fakecore::CallsOf("ZelnorLibUIRequest", type).size(); }

class MainWindowEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(logind_.Start(), 0);
    setenv("ZELNOR_POWER_BUS", logind_.Address().c_str(), 1);
    unsetenv("XDG_SESSION_ID");
    fakecore::Reset();
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
    theApp.SetMainWnd(dlg_.get());
    dlg_->StartSystemEvents();
    // Running: the source holds the system's sleep for us.
    QTRY_VERIFY_WITH_TIMEOUT(logind_.InhibitorsHeld("sleep") == 1, 10000);
  }
  void TearDown() override {
    dlg_->StopSystemEvents();
    EXPECT_EQ(logind_.InhibitorsHeld(""), 0) << "stopping lets every lock go";
    theApp.SetMainWnd(nullptr);
    dlg_.reset();
    fakecore::Reset();
    unsetenv("ZELNOR_POWER_BUS");
  }

  FakeLogind logind_;
  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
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
    QTRY_COMPARE_WITH_TIMEOUT(Requests(ZELNOR_UI_REQUEST_TYPE_SLEEP), size_t{1}, 10000);
  }
  LogCapture log;
  ASSERT_EQ(c.send(logind_), 0);
  QTRY_COMPARE_WITH_TIMEOUT(Requests(c.request), size_t{1}, 10000);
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
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(logind_.InhibitorsHeld("sleep"), 1) << "the lock went before SLEEP was sent";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_SLEEP), 0u);
  QTRY_COMPARE_WITH_TIMEOUT(Requests(ZELNOR_UI_REQUEST_TYPE_SLEEP), size_t{1}, 10000);
  QTRY_COMPARE_WITH_TIMEOUT(logind_.InhibitorsHeld("sleep"), 0, 10000);
}

TEST_F(MainWindowEvents, LockAndUnlockOnlyLog) {
  LogCapture log;
  ASSERT_EQ(logind_.EmitSessionLock(true), 0);
  ASSERT_EQ(logind_.EmitSessionLock(false), 0);
  // Events come in order: once a later suspend is handled, the two before it were too.
  ASSERT_EQ(logind_.EmitPrepareForSleep(true), 0);
  QTRY_COMPARE_WITH_TIMEOUT(Requests(ZELNOR_UI_REQUEST_TYPE_SLEEP), size_t{1}, 10000);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("WTS_SESSION_LOCK"), std::string::npos) << text;
  EXPECT_NE(text.find("WTS_SESSION_UNLOCK"), std::string::npos) << text;
  EXPECT_EQ(fakecore::Calls().size(), 1u) << "nothing but the suspend's SLEEP reached the core";
}

}  // namespace
