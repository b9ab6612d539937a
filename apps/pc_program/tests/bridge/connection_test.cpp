// A tablet's connection as the started main window sees it: the fake core raises the
// notifications from its own thread, the window handles them through its message dispatch, and
// the tests read the recording tray, the sub-forms, timer 10 and the usage page's requests at
// a fake web server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <QtTest/QTest>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../common/app_text.h"
#include "app/pc_program_app.h"
#include "fake_http_server_control.h"
#include "fake_tray_icon.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "forms/display_setting_form_dlg.h"
#include "forms/home_form_dlg.h"
#include "forms/option_pages.h"
#include "log_capture.h"
#include "main_dlg/main_dlg.h"

namespace {

namespace fakecore = zelnor::testing::fakecore;
using zelnor::testing::FakeHttpServer;
using zelnor_test::FakeTrayIcon;
using zelnor_test::LogCapture;

using zelnor_test::Text;
// Fills the name into a string table entry the way the window is expected to, so expectations
// follow the table and not a fixed wording.
QString Named(const char* key, const QString& name) { return Text(key).replace("[CLIENT_NAME]", name); }

// While it lives, every popup that opens is answered OK and its text kept.
class PopupsAnswered {
 public:
  PopupsAnswered() {
    // Fires on each turn of the running event loop, the popup's modal loop included, so a popup
    // opened deep inside a handler is answered without the test taking part.
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* popup = qobject_cast<CSelectPopupDlg*>(QApplication::activeModalWidget());
      if (!popup || !popup->isVisible()) return;
      // Taken before OK closes the popup. Repeats are not filtered out, so a test that compares
      // the whole list also proves the user was told just once.
      texts_.push_back(popup->m_sMessage);
      popup->OnBnClickedButtonOk();
    });
    timer_.start();
  }
  const std::vector<QString>& Texts() const { return texts_; }

 private:
  QTimer timer_;
  std::vector<QString> texts_;
};

// Unlike the Bridge fixture, this one starts the window with Create(), so its forms, tray icon and
// timers exist and notifications take the full way from the core's thread to the screen.
class Connection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(GetAppStringTable().InitStringTable(QCoreApplication::applicationDirPath() +
                                                    "/string/string_table.xml"));
    // One server serves the whole suite. ConnectionWay inherits these functions and therefore
    // starts and deletes a server of its own, which is why the pointer is set back to null
    // afterwards.
    server_ = new FakeHttpServer();
    ASSERT_EQ(server_->Start(), 0);
    ASSERT_EQ(server_->AddRoute({.path = "/PCGA.html", .body = "ok"}), 0);
    // Set before a window is built, so usage reports go to the fake server and not to the real
    // page.
    setenv("ZELNOR_USAGE_URL", server_->Url("/PCGA.html").c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("ZELNOR_USAGE_URL");
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // In place before the window is built and removed after it is destroyed, so it holds for the
    // window's whole life.
    setenv("ZELNOR_POWER", "sim", 1);
    fakecore::Reset();
    CConnectedDeviceInfo& devices = theApp.m_ConnectedDeviceInfo;
    devices.RemoveDeviceInfo();
    devices.m_bConnected = devices.m_bOverUsb = 0;
    devices.m_strDeviceName.clear();
    theApp.m_bVirtualExtendUsable = 1;
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
    auto tray = std::make_unique<FakeTrayIcon>();
    // The window takes ownership on the next line. This plain pointer is for reading what was
    // recorded and is valid until dlg_ is reset.
    tray_ = tray.get();
    dlg_->SetTrayIcon(std::move(tray));
    // The window reads time through this function, so a test moves the clock by changing now_ and
    // need not wait.
    dlg_->SetClock([this] { return now_; });
    theApp.SetMainWnd(dlg_.get());
    // The fake tray and the clock are handed over first, so anything the window does while
    // starting already uses them.
    ASSERT_TRUE(dlg_->Create());
    // A failed assertion in SetUp skips the test body, which lets the tests use these forms and
    // the page without checking them again.
    ASSERT_NE(dlg_->HomeForm(), nullptr);
    ASSERT_NE(dlg_->DisplaySettingForm(), nullptr);
    ASSERT_NE(dlg_->DisplaySettingForm()->m_pVirtualExtendPage, nullptr);
  }
  void TearDown() override {
    fakecore::Reset();  // no callback any more
    theApp.SetMainWnd(nullptr);
    // Runs after the core has gone quiet and before the window is destroyed, so leftover events
    // still have a live receiver.
    QCoreApplication::sendPostedEvents();
    dlg_.reset();
    unsetenv("ZELNOR_POWER");
  }

  // Raises the notifications from the fake core's thread and lets the window handle them.
  void Deliver(std::initializer_list<std::pair<int32_t, int32_t>> clientAndSubtype) {
    const int before = handled_;
    for (auto [client, sub] : clientAndSubtype) fakecore::Raise(client, ZELNOR_NOTI_TYPE_INITIALIZE, sub);
    ASSERT_TRUE(fakecore::WaitNotificationsDelivered());
    // Runs the window's handlers on the test's own thread. Without the wait above, some events
    // might not be posted yet and would be missed.
    QCoreApplication::sendPostedEvents(dlg_.get());
    handled_ = before + static_cast<int>(clientAndSubtype.size());
  }
  void Connect(int32_t clientId, int32_t networkType, std::u16string_view name) {
    fakecore::SetClientInfo(clientId, fakecore::MakeClientInfo(clientId, networkType, name));
    // The order counts: SETDEVICE makes the window keep the tablet's record, and START looks it
    // up. With no record kept, START shows the tablet as "Unknown". The client info is scripted
    // first, so it is there when the window asks for it.
    Deliver({{clientId, ZELNOR_NOTI_SUBTYPE_INITIALIZE_SETDEVICE}, {clientId, ZELNOR_NOTI_SUBTYPE_INITIALIZE_START}});
  }
  // Waits for a request of the usage page whose query is `query`.
  static bool UsageRequested(const std::string& query) {
    // Tries up to 500 times with 20 ms between, so it gives up after roughly 10 seconds.
    for (int i = 0; i < 500; ++i) {
      auto requests = server_->Requests();
      if (requests) {
        for (const auto& r : *requests) {
          // The whole target must match. For "connect&connect=WIFI" that is
          // "/PCGA.html?category=connect&connect=WIFI".
          if (r.target == "/PCGA.html?category=" + query) return true;
        }
      }
      // Keeps the event loop running while it waits, so the window's own work can go on; a plain
      // sleep would hold it up.
      QTest::qWait(20);
    }
    return false;
  }

  static FakeHttpServer* server_;
  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
  FakeTrayIcon* tray_ = nullptr;
  // Counted in seconds, as the step of 61 in the stop test shows. The starting value has no
  // meaning of its own.
  int64_t now_ = 1'700'000'000;
  int handled_ = 0;
};
FakeHttpServer* Connection::server_ = nullptr;

// START by the way the tablet came: the icon, USB flag and picture, and the usage query.
struct WayCase {
  const char* name;
  int32_t networkType;
  int icon;
  bool overUsb;
  // The part of the request that follows "category=", as UsageRequested expects it.
  const char* query;
};
class ConnectionWay : public Connection, public ::testing::WithParamInterface<WayCase> {};

TEST_P(ConnectionWay, StartShowsTheTabletAndReportsIt) {
  const WayCase& c = GetParam();
  const QString name = "Galaxy Tab S9";
  LogCapture log;
  Connect(9, c.networkType, name.toStdU16String());
  const std::string text = log.Stop();

  const CConnectedDeviceInfo& devices = theApp.m_ConnectedDeviceInfo;
  EXPECT_EQ(devices.m_bConnected, 1);
  EXPECT_EQ(devices.m_bOverUsb, c.overUsb ? 1 : 0);
  EXPECT_EQ(devices.m_nConnectedClientId, 9);
  EXPECT_EQ(tray_->iconId, c.icon);
  // Stops the test if there is no balloon, because back() on an empty list is undefined.
  ASSERT_FALSE(tray_->balloons.empty());
  EXPECT_EQ(tray_->balloons.back().title, Text("T00020"));
  EXPECT_EQ(tray_->balloons.back().text, Named("T00274", name));
  // The expected text is cut as well, so a long translation or name does not fail the comparison.
  EXPECT_EQ(tray_->toolTip, Named("T00051", name).left(127));

  CHomeFormDlg* home = dlg_->HomeForm();
  EXPECT_EQ(home->m_stcDeviceName.WindowText(), name);
  EXPECT_TRUE(home->m_btnDisconnect.isEnabled());
  // isHidden() reports the widget's own state, whereas isVisible() would also be false when a
  // parent is not shown. The USB and Wi-Fi pictures exclude each other.
  EXPECT_EQ(!home->m_imgUsb.isHidden(), c.overUsb);
  EXPECT_EQ(!home->m_imgWifi.isHidden(), !c.overUsb);
  // The virtual display switch is locked while a tablet is connected; the stop test checks that it
  // is released again.
  EXPECT_FALSE(dlg_->DisplaySettingForm()->m_pVirtualExtendPage->m_btnOnOff.isEnabled());
  EXPECT_TRUE(dlg_->TimerActive(TIMER_CONNECTED_TIME));
  // The clock does not move during the test, so the start time must equal now_ exactly.
  EXPECT_EQ(dlg_->m_tConnectionStart, now_);
  EXPECT_NE(text.find("Client 9 - ZELNOR_NOTI_SUBTYPE_INITIALIZE_START"), std::string::npos);
  EXPECT_TRUE(UsageRequested(c.query)) << c.query;
  // START sends a second report besides the one naming the way of connection.
  EXPECT_TRUE(UsageRequested("connection_time&connection_time=connection_time"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ConnectionWay,
    ::testing::Values(WayCase{"Wifi", CLIENT_NETWORK_WIFI, IDI_TRAY_WIFI, false, "connect&connect=WIFI"},
                      WayCase{"Itunes", CLIENT_NETWORK_ITUNES_USB, IDI_TRAY_USB, true, "connect&connect=ITUNES"},
                      WayCase{"Adb", CLIENT_NETWORK_ADB_USB, IDI_TRAY_USB, true, "connect&connect=ADB"},
                      WayCase{"Google", CLIENT_NETWORK_GOOGLE, IDI_TRAY_WIFI, false, "connect&connect=GOOGLE"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names up to 25 characters are shown whole; longer ones as 22 characters and "...".
TEST_F(Connection, LongNamesAreShortenedAtTwentySixCharacters) {
  // The two names sit on either side of the limit: 25 letters stay whole, while 26 become 22
  // letters plus three dots, which is 25 characters again.
  struct {
    std::u16string name;
    QString shown;
  } cases[] = {{u"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
               {u"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTUV..."}};
  int client = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown.toStdString());
    Connect(++client, CLIENT_NETWORK_WIFI, c.name);
    EXPECT_EQ(theApp.m_ConnectedDeviceInfo.m_strDeviceName, c.shown);
    EXPECT_EQ(dlg_->HomeForm()->m_stcDeviceName.WindowText(), c.shown);
    EXPECT_EQ(tray_->balloons.back().text, Named("T00274", c.shown));
    // Disconnects before the next name, so that START also begins from the unconnected state. The
    // ids differ too, 21 and then 22.
    Deliver({{client, ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP}});
  }
}

TEST_F(Connection, StartWithoutAKeptRecordIsUnknown) {
  // No SETDEVICE follows, so START finds nothing kept for client 4. It falls back to the name
  // "Unknown", not over USB, with the Wi-Fi icon.
  theApp.m_ConnectedDeviceInfo.RemoveDeviceInfo();
  Deliver({{4, ZELNOR_NOTI_SUBTYPE_INITIALIZE_START}});
  EXPECT_EQ(theApp.m_ConnectedDeviceInfo.m_strDeviceName, "Unknown");
  EXPECT_EQ(theApp.m_ConnectedDeviceInfo.m_bOverUsb, 0);
  EXPECT_EQ(tray_->iconId, IDI_TRAY_WIFI);
  EXPECT_EQ(dlg_->HomeForm()->m_stcDeviceName.WindowText(), "Unknown");
}

TEST_F(Connection, StopClearsEverythingStartSet) {
  const QString name = "iPad Pro";
  // A USB tablet is used so that the USB flag is 1 beforehand and its return to 0 means something.
  Connect(9, CLIENT_NETWORK_ITUNES_USB, name.toStdU16String());
  ASSERT_EQ(theApp.m_ConnectedDeviceInfo.m_bConnected, 1);
  // A tick of timer 10 wrote time and data.
  now_ += 61;
  // Called directly instead of waiting for the real timer. With the clock 61 seconds on, the form
  // shows one minute and one second.
  dlg_->OnTimer(TIMER_CONNECTED_TIME);
  ASSERT_EQ(dlg_->HomeForm()->m_stcConnectedTime.WindowText(), "00 : 01 : 01");

  Deliver({{9, ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP}});
  const CConnectedDeviceInfo& devices = theApp.m_ConnectedDeviceInfo;
  EXPECT_EQ(devices.m_bConnected, 0);
  EXPECT_EQ(devices.m_bOverUsb, 0);
  EXPECT_TRUE(devices.m_strDeviceName.isEmpty());
  EXPECT_TRUE(devices.m_arrDeviceInfo.empty()) << "the kept record is gone";
  EXPECT_EQ(tray_->iconId, IDI_TRAY_DISCONNECTED);
  // The farewell still names the tablet although the stored name is empty by now, so the stop
  // handling has to read the name before clearing it.
  EXPECT_EQ(tray_->balloons.back().text, Named("T00014", name));
  EXPECT_EQ(tray_->toolTip, Text("T00008"));
  CHomeFormDlg* home = dlg_->HomeForm();
  EXPECT_EQ(home->m_stcConnectedTime.WindowText(), "00 : 00 : 00");
  EXPECT_EQ(home->m_stcDataUse.WindowText(), "0 Bytes");
  EXPECT_EQ(home->m_stcDeviceName.WindowText(), Text("T00008"));
  EXPECT_FALSE(home->m_btnDisconnect.isEnabled());
  EXPECT_FALSE(home->m_imgNotConnected.isHidden());
  EXPECT_TRUE(dlg_->DisplaySettingForm()->m_pVirtualExtendPage->m_btnOnOff.isEnabled());
  EXPECT_FALSE(dlg_->TimerActive(TIMER_CONNECTED_TIME));
}

// A stop while the home form asks whether to disconnect closes that question too.
TEST_F(Connection, StopCancelsTheHomeFormsQuestion) {
  Connect(9, CLIENT_NETWORK_WIFI, u"Galaxy Tab S9");
  bool closed = false;
  // Fires inside the modal loop that the disconnect question opens further down, so the stop
  // arrives while the user is being asked.
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(dlg_->HomeForm()->m_SelectPopup.HasWindow());
    Deliver({{9, ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP}});
    closed = true;
  });
  dlg_->HomeForm()->OnBnClickedButtonDisconnect();
  // Guards against a timer that never ran, or that left early at its assertion.
  EXPECT_TRUE(closed);
  EXPECT_FALSE(dlg_->HomeForm()->m_SelectPopup.HasWindow());
  // A question closed by the stop counts as not confirmed, so no disconnect request may go to the
  // core.
  EXPECT_TRUE(fakecore::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL).empty());
}

// Through the window's dispatch: the OPTION record with both flags switches the setting off,
// disables the switch and tells "T00241" once; the record is freed once (AddressSanitizer).
TEST_F(Connection, OptionThroughTheDispatchSwitchesOffOnce) {
  // Must exist before the events are delivered: the handler opens its popup during
  // sendPostedEvents, which returns only after the popup is answered.
  PopupsAnswered answered;
  fakecore::RaiseOption(/*cantUseVddm=*/true, /*changeToVddm=*/false, /*noExistVirtualDisplay=*/true);
  ASSERT_TRUE(fakecore::WaitNotificationsDelivered());
  QCoreApplication::sendPostedEvents(dlg_.get());
  EXPECT_EQ(answered.Texts(), std::vector<QString>{Text("T00241")});
  CVirtualExtendOptionDlg* page = dlg_->DisplaySettingForm()->m_pVirtualExtendPage;
  EXPECT_FALSE(page->m_btnOnOff.isEnabled());
  EXPECT_EQ(page->SwitchState(), 0);
  EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Core.ZelnorVirtualExtend, 0);
  EXPECT_EQ(theApp.m_bVirtualExtendUsable, 0);

  // Usable again: without a tablet the switch comes back; the setting stays as the user left it.
  fakecore::RaiseOption(false, false, false);
  ASSERT_TRUE(fakecore::WaitNotificationsDelivered());
  QCoreApplication::sendPostedEvents(dlg_.get());
  EXPECT_TRUE(page->m_btnOnOff.isEnabled());
  EXPECT_EQ(theApp.m_bVirtualExtendUsable, 1);
}

// The core switched to the virtual display: the setting goes on, the switch with it, and the
// user is told once.
TEST_F(Connection, OptionChangeToVirtualDisplayTurnsTheSwitchOn) {
  // Starts from off, so that finding the setting at 1 later is the handler's doing.
  theApp.m_UserSetting.UpdateVirtualExtend(0);
  PopupsAnswered answered;
  fakecore::RaiseOption(/*cantUseVddm=*/false, /*changeToVddm=*/true, /*noExistVirtualDisplay=*/false);
  ASSERT_TRUE(fakecore::WaitNotificationsDelivered());
  QCoreApplication::sendPostedEvents(dlg_.get());
  EXPECT_EQ(answered.Texts(), std::vector<QString>{Text("T00199")});
  CVirtualExtendOptionDlg* page = dlg_->DisplaySettingForm()->m_pVirtualExtendPage;
  EXPECT_TRUE(page->m_btnOnOff.isEnabled());
  EXPECT_EQ(page->SwitchState(), 1);
  EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Core.ZelnorVirtualExtend, 1);
  EXPECT_EQ(theApp.m_bVirtualExtendUsable, 1);
}

// The core's four sign-in reports reach the Google form.
TEST_F(Connection, GoogleReportsReachTheGoogleForm) {
  struct {
    int32_t subType;
    uint32_t signedIn;
    size_t logouts;  // the form signs out of the core after a failed sign-in
  } cases[] = {{ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS, 1, 0},
               {ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS, 0, 0},
               {ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS, 1, 0},
               {ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR, 0, 1},
               {ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS, 1, 1},
               {ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR, 0, 1}};
  // The fake core is not reset between rounds, so logouts is a running total: it goes to 1 at the
  // failed sign-in and stays there. The successful sign-ins in between put the flag back to 1, so
  // that each following report has something to clear.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subType);
    fakecore::Raise(0, ZELNOR_NOTI_TYPE_GOOGLE, c.subType);
    ASSERT_TRUE(fakecore::WaitNotificationsDelivered());
    QCoreApplication::sendPostedEvents(dlg_.get());
    EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.GoogleLoggedIn, c.signedIn);
    EXPECT_EQ(fakecore::CallsOf("ZelnorLibGoogleLogout").size(), c.logouts);
  }
}

// Subtypes nobody acts on only leave a line.
TEST_F(Connection, UnknownGoogleSubtypeOnlyLogs) {
  // Compared as a count, since the started window may already have called the core before this
  // point.
  const size_t callsBefore = fakecore::Calls().size();
  LogCapture log;
  fakecore::Raise(0, ZELNOR_NOTI_TYPE_GOOGLE, 260);
  ASSERT_TRUE(fakecore::WaitNotificationsDelivered());
  QCoreApplication::sendPostedEvents(dlg_.get());
  const std::string text = log.Stop();
  EXPECT_NE(text.find("[OnReceiveNoti_Google] Notification received. Client ID : 0, SubType: 260"),
            std::string::npos);
  // Two lines are expected, one for the arrival of the notification and one for the subtype not
  // being known.
  EXPECT_NE(text.find("[OnReceiveNoti_Google] Unknown type. Client ID : 0, SubType: 260"), std::string::npos);
  EXPECT_EQ(fakecore::Calls().size(), callsBefore);
}

TEST_F(Connection, MissingItunesShowsABalloon) {
  // Client id 0 and no Connect() beforehand: the message must appear without any tablet present.
  Deliver({{0, ZELNOR_NOTI_SUBTYPE_INITIALIZE_NOT_EXIST_ITUNES}});
  ASSERT_FALSE(tray_->balloons.empty());
  EXPECT_EQ(tray_->balloons.back().text, Text("T00315").left(255));
}

}  // namespace
