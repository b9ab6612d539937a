// The main window as a user sees it on an X display: at start, asking to admit a tablet, while
// the tablet is connected, its tray menu, and its Google form reached by the navigation. Each
// picture is taken from the screen and saved with a checklist for a person; the tests check
// sizes and that the texts reached the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>

#include <memory>
#include <string>

#include "../common/app_text.h"
#include "../formsx/google_signin_test_util.h"
#include "app/pc_program_app.h"
#include "fake_tray_icon.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "forms/google_form_dlg.h"
#include "forms/home_form_dlg.h"
#include "forms/language_option_dlg.h"
#include "main_dlg/main_dlg.h"
#include "screenshot.h"
#include "shell/demo_output.h"

namespace {

namespace fakecore = zelnor::testing::fakecore;
using zelnor_test::FakeTrayIcon;

using zelnor_test::Text;

// What the screen shows of a window (its frame-less client area).
QImage Grab(QWidget& w) {
  QTest::qWait(50);  // let the X server draw what was just exposed
  return w.screen()->grabWindow(w.winId()).toImage();
}

class MainWindowScreens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(GetAppStringTable().InitStringTable(QCoreApplication::applicationDirPath() +
                                                    "/string/string_table.xml"));
    GetAppStringTable().SetLanguage(1);
  }
  void SetUp() override {
    fakecore::Reset();
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
    auto tray = std::make_unique<FakeTrayIcon>();
    tray_ = tray.get();
    dlg_->SetTrayIcon(std::move(tray));
    dlg_->SetClock([this] { return now_; });
    theApp.SetMainWnd(dlg_.get());
    ASSERT_TRUE(dlg_->Create());
    dlg_->move(40, 40);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg_.get()));
  }
  void TearDown() override {
    fakecore::Reset();
    theApp.SetMainWnd(nullptr);
    QCoreApplication::sendPostedEvents();
    dlg_.reset();
  }
  void Deliver(int32_t client, int32_t subtype) {
    fakecore::Raise(client, ZELNOR_NOTI_TYPE_INITIALIZE, subtype);
    ASSERT_TRUE(fakecore::WaitNotificationsDelivered());
    QCoreApplication::sendPostedEvents(dlg_.get());
  }

  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
  FakeTrayIcon* tray_ = nullptr;
  int64_t now_ = 1'700'000'000;
};

TEST_F(MainWindowScreens, AtStartAskingConnectedAndTrayMenu) {
  // At start: no tablet.
  QImage start = Grab(*dlg_);
  EXPECT_EQ(start.size(), QSize(742, 445));
  ASSERT_TRUE(start.save(QString::fromStdString(zelnor_test::ScreenshotPath("main_window_start.png"))));
  zelnor_test::WriteChecklist("main_window_start",
      "The main window at start, no tablet:\n"
      "- dark title band with the program tile, minimise and exit buttons at the right\n"
      "- six navigation buttons in the dark left column, Home selected (deep blue, cyan caption)\n"
      "- the home form: a card, the grey 'not connected' picture, the no-device text, the PC's\n"
      "  name and address, the time and data rows empty, a disabled Disconnect button\n"
      "- rounded corners, the ticker strip at the bottom\n");

  // A tablet asks to be admitted: the question shows over the window.
  const std::u16string name = u"Galaxy Tab S9";
  fakecore::SetClientInfo(7, fakecore::MakeClientInfo(7, CLIENT_NETWORK_WIFI, name));
  QSize popupSize;
  QString popupText;
  QTimer::singleShot(0, [&] {
    auto* popup = qobject_cast<CSelectPopupDlg*>(QApplication::activeModalWidget());
    if (!popup) {
      ADD_FAILURE() << "no question open";
      return;
    }
    EXPECT_TRUE(QTest::qWaitForWindowExposed(popup));
    QImage shot = Grab(*popup);
    popupSize = shot.size();
    popupText = popup->m_sMessage;
    EXPECT_TRUE(shot.save(QString::fromStdString(zelnor_test::ScreenshotPath("main_window_confirmation.png"))));
    popup->OnBnClickedButtonOk();
  });
  Deliver(7, ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
  zelnor_test::WriteChecklist("main_window_confirmation",
      "The admission question: the popup's dark band, the question naming \"Galaxy Tab S9\",\n"
      "two buttons (yes, no), readable texts, nothing cut off.\n");
  EXPECT_EQ(popupSize.width(), 421);
  EXPECT_GE(popupSize.height(), 233);  // grows with the question's lines
  EXPECT_EQ(popupText, Text("T00007").replace("[CLIENT_NAME]", QString::fromStdU16String(name)));

  // Connected for an hour, a minute and a second, 1.5 MB sent.
  Deliver(7, ZELNOR_NOTI_SUBTYPE_INITIALIZE_SETDEVICE);
  Deliver(7, ZELNOR_NOTI_SUBTYPE_INITIALIZE_START);
  ASSERT_TRUE(dlg_->TimerActive(TIMER_CONNECTED_TIME));
  ZELNOR_UI_CLIENT_INFO info = fakecore::MakeClientInfo(7, CLIENT_NETWORK_WIFI, name);
  info.DataTransferSize = 1'572'864;
  fakecore::SetClientInfo(7, info);
  now_ += 3661;
  dlg_->OnTimer(TIMER_CONNECTED_TIME);
  QImage connected = Grab(*dlg_);
  EXPECT_EQ(connected.size(), QSize(742, 445));
  EXPECT_EQ(dlg_->HomeForm()->m_stcConnectedTime.WindowText(), "01 : 01 : 01");
  EXPECT_EQ(dlg_->HomeForm()->m_stcDataUse.WindowText(), "1.50 MBytes");
  ASSERT_TRUE(connected.save(QString::fromStdString(zelnor_test::ScreenshotPath("main_window_connected.png"))));
  zelnor_test::WriteChecklist("main_window_connected",
      "The main window while \"Galaxy Tab S9\" is connected over Wi-Fi:\n"
      "- the tablet's name in the large text, the Wi-Fi connection picture\n"
      "- time \"01 : 01 : 01\", data \"1.50 MBytes\"\n"
      "- the Disconnect button enabled\n");

  // The tray menu, connected: the greyed name, disconnect, the pages, exit.
  dlg_->BuildTrayMenu();
  QMenu* menu = dlg_->TrayMenu();
  ASSERT_NE(menu, nullptr);
  menu->popup(dlg_->mapToGlobal(QPoint(500, 120)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  QImage menuShot = Grab(*menu);
  EXPECT_EQ(menuShot.size(), menu->size());
  EXPECT_GT(menu->height(), 6 * 16);
  ASSERT_TRUE(menuShot.save(QString::fromStdString(zelnor_test::ScreenshotPath("main_window_tray_menu.png"))));
  zelnor_test::WriteChecklist("main_window_tray_menu",
      "The tray menu while a tablet is connected: the tablet's name greyed first, Disconnect,\n"
      "Option, Google account, Display setting, Information, a separator, Exit.\n");
  menu->hide();
}

// The Google form reached by its navigation entry, in each language: online it says nothing of
// the network, and Enter opens the sign-in window; when the network goes while that window is
// open, closing it leaves Login disabled under the no-network line.
TEST_F(MainWindowScreens, GoogleFormFromTheNavigation) {
  google_test::UseScriptedViews views;
  CGoogleFormDlg* google = dlg_->GoogleForm();
  ASSERT_NE(google, nullptr);
  const struct {
    uint8_t code;
    const char* iso;
  } languages[] = {{0, "ko"}, {1, "en"}, {2, "ja"}};
  for (const auto& language : languages) {
    SCOPED_TRACE(language.iso);
    ChangeProgramLanguage(language.code);
    DeliverPostedEvents(static_cast<QEvent::Type>(QEvent::User + UM_CHANGE_LANGUAGE));
    google->OnUmNetworkChanged(0, 1);  // as the main window passes the network on
    QTest::mouseClick(&dlg_->m_btnHome, Qt::LeftButton);
    QTest::mouseClick(&dlg_->m_btnGoogle, Qt::LeftButton);
    ASSERT_EQ(dlg_->focusWidget(), &google->m_btnAutoCheck);
    EXPECT_EQ(google->m_stcStatus.WindowText(), "");
    const std::string online = std::string("main_window_google_") + language.iso;
    ASSERT_TRUE(Grab(*dlg_).save(QString::fromStdString(zelnor_test::ScreenshotPath(online + ".png"))));
    zelnor_test::WriteChecklist(online,
        "The Google form, online, in " + std::string(language.iso) + ":\n"
        "- Google selected in the navigation; the description, the automatic sign-in check and label\n"
        "- Create account and Login enabled side by side\n"
        "- no status line under the panel (nothing about the network)\n");

    bool opened = false;
    QImage signIn;
    google_test::WhenBrowserShown([&](CGoogleOAuthDlg& dlg, google_test::ScriptedView&) {
      opened = true;
      EXPECT_TRUE(QTest::qWaitForWindowExposed(&dlg));
      signIn = Grab(dlg);
      google->OnUmNetworkChanged(0, 0);
      QTest::mouseClick(&dlg.m_btnClose, Qt::LeftButton);
    });
    QTest::keyClick(dlg_->focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(opened) << "Enter opened no sign-in window";
    EXPECT_FALSE(google->m_btnLogin.isEnabled());
    EXPECT_EQ(google->m_stcStatus.WindowText(), Text("T00194"));
    const std::string offline = std::string("main_window_google_offline_") + language.iso;
    ASSERT_TRUE(Grab(*dlg_).save(QString::fromStdString(zelnor_test::ScreenshotPath(offline + ".png"))));
    zelnor_test::WriteChecklist(offline,
        "The Google form after its sign-in window closed when the network had gone, in " +
            std::string(language.iso) + ":\n"
        "- Create account and Login drawn disabled (grey captions)\n"
        "- the no-network line under the panel\n");
    if (language.code == 1) {
      ASSERT_TRUE(signIn.save(QString::fromStdString(zelnor_test::ScreenshotPath("google_sign_in_window.png"))));
      zelnor_test::WriteChecklist("google_sign_in_window",
          "The sign-in window Enter opened (a blank stand-in page): the popups' band with 'Google Login'\n"
          "in white right of the tile and the close box at its right\n");
    }
  }
  ChangeProgramLanguage(1);
  DeliverPostedEvents(static_cast<QEvent::Type>(QEvent::User + UM_CHANGE_LANGUAGE));
}

}  // namespace
