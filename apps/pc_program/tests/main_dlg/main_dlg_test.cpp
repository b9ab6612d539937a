// The main window against the fake core, offscreen: the navigation and where it puts the
// keyboard, connected time and data used (clock seam), messages of the catalogue, the hidden key
// sequence, Enter and Escape, tray-only mode, a window manager's close, the orderly exit that
// runs once, the faces of its fonts and its tray menu's as the language changes, and the demo's
// pictures in each language.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QMenu>
#include <QPaintEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/pc_program_app.h"
#include "shell/signal_exit.h"
#include "controls/notice_static.h"
#include "controls/xstatic.h"
#include "fake_tray_icon.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "../formsx/google_signin_test_util.h"
#include "forms/display_setting_form_dlg.h"
#include "forms/engineer_dlg.h"
#include "forms/google_form_dlg.h"
#include "forms/language_option_dlg.h"
#include "forms/option_form_dlg.h"
#include "forms/option_pages.h"
#include "forms/select_popup_dlg.h"
#include "log_capture.h"
#include "main_dlg/main_dlg.h"
#include "net/net.h"
#include "qt_wait.h"
#include "shell/message_box.h"
#include "text/language_list.h"

namespace fake = zelnor::testing::fakecore;

namespace {

TEST(FormatConnectedTime, WholeDaysAreDropped) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "00 : 00 : 00"},
      {59, "00 : 00 : 59"},
      {3599, "00 : 59 : 59"},
      {86399, "23 : 59 : 59"},
      {86400, "00 : 00 : 00"},
      {90061, "01 : 01 : 01"},  // 25 h 1 min 1 s
  };
  for (const auto& c : cases) EXPECT_EQ(CZelnorPCProgramDlg::FormatConnectedTime(c.seconds), QString(c.text)) << c.seconds;
}

TEST(FormatDataUse, UnitsChangeAtTheirBoundsInSinglePrecision) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.00 Bytes"},
      {999, "999.00 Bytes"},
      {1000, "0.98 KBytes"},
      {1048576, "1024.00 KBytes"},
      {1048577, "1.00 MBytes"},
      {1073741824, "1024.00 MBytes"},
      {1073741825, "1.00 GBytes"},
      {5ull * 1073741824ull + 536870912ull, "5.50 GBytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(CZelnorPCProgramDlg::FormatDataUse(c.bytes), QString(c.text)) << c.bytes;
}

class MainDlg : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    const char* bin = std::getenv("ZELNOR_BIN_DIR");
    ASSERT_TRUE(theApp.m_StringTable.InitStringTable(QString::fromUtf8(bin ? bin : ".") + "/string/string_table.xml"));
    SetMessageBoxHandler([this](const QString& text) {
      boxes_.push_back(text);
      return IDOK;
    });
  }
  void TearDown() override {
    if (dlg_) dlg_->ExitProgram(TRUE);
    theApp.SetMainWnd(nullptr);
    dlg_.reset();
    theApp.m_ConnectedDeviceInfo.m_bConnected = 0;
    theApp.m_ConnectedDeviceInfo.m_nConnectedClientId = 0;
    SetMessageBoxHandler({});
    fake::Reset();
  }
  void Make(BOOL trayOnly = FALSE) {
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
    auto tray = std::make_unique<zelnor_test::FakeTrayIcon>();
    tray_ = tray.get();
    dlg_->SetTrayIcon(std::move(tray));
    dlg_->m_bTrayOnly = trayOnly;
    theApp.SetMainWnd(dlg_.get());
    ASSERT_TRUE(dlg_->Create());
  }
  void Keys(const char* keys) {
    for (const char* k = keys; *k; ++k) QTest::keyClick(dlg_.get(), static_cast<Qt::Key>(*k));
  }

  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
  zelnor_test::FakeTrayIcon* tray_ = nullptr;
  std::vector<QString> boxes_;
};

TEST_F(MainDlg, StartsShownWithItsLayoutAndTheUsbCheckArmed) {
  Make();
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_EQ(dlg_->windowTitle(), QString("Zelnor Windows Server"));
  EXPECT_EQ(dlg_->size(), QSize(742, 445));  // the background's size
  EXPECT_EQ(dlg_->m_SubForms.m_arrForms.size(), 6u);
  EXPECT_EQ(dlg_->m_SubForms.m_nCurrent, 0);
  EXPECT_EQ(dlg_->m_arrAppleDevice.size(), 25);
  EXPECT_EQ(dlg_->m_arrAppleDevice.front(), QString("USB\\VID_05ac&PID_1290"));
  EXPECT_EQ(dlg_->m_arrAppleDevice.back(), QString("USB\\VID_05ac&PID_12ac"));
  // Title bar at the right of the 37-pixel band; navigation stacked from y 37.
  EXPECT_EQ(dlg_->m_btnMinimize.geometry(), QRect(675, 10, 27, 27));
  EXPECT_EQ(dlg_->m_btnExit.geometry(), QRect(705, 10, 27, 27));
  EXPECT_EQ(dlg_->m_btnNextNotice.geometry(), QRect(699, 412, 20, 20));
  CGdipButton* nav[] = {&dlg_->m_btnHome, &dlg_->m_btnOption, &dlg_->m_btnDisplaySetting,
                        &dlg_->m_btnGoogle, &dlg_->m_btnInformation, &dlg_->m_btnAgreement};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(nav[i]->geometry(), QRect(0, 37 + 60 * i, 189, 60)) << i;
  EXPECT_EQ(zelnor::pc::GetWindowText(&dlg_->m_btnOption), theApp.m_StringTable.GetString("T00015"));
  EXPECT_TRUE(dlg_->TimerActive(TIMER_USB_DRIVER_CHECK));
  EXPECT_FALSE(dlg_->TimerActive(TIMER_CONNECTED_TIME));
  EXPECT_TRUE(dlg_->m_pEngineerDlg);
  EXPECT_FALSE(dlg_->m_pEngineerDlg->isVisible());
  EXPECT_TRUE(fake::IsStarted());
  EXPECT_TRUE(boxes_.empty());
}

// Records which widgets of a window get paint events, and where.
class WindowPaints : public QObject {
 public:
  explicit WindowPaints(QWidget* window) {
    window->installEventFilter(this);
    for (QWidget* child : window->findChildren<QWidget*>()) child->installEventFilter(this);
  }
  std::vector<std::pair<QWidget*, QRect>> paints;
  // The paints of widgets other than `widget`, as text.
  std::string Others(const QWidget* widget) const {
    std::string text;
    for (const auto& [w, r] : paints) {
      if (w == widget) continue;
      text += std::string(w->metaObject()->className()) + " " + w->objectName().toStdString() + " (" +
              std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
              std::to_string(r.height()) + ")\n";
    }
    return text;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      paints.emplace_back(static_cast<QWidget*>(watched), static_cast<QPaintEvent*>(event)->rect());
    }
    return false;
  }
};

// Nothing changes on the idle main window, so nothing repaints: with its lone fall-back notice
// (no notice list offline) not a single paint in a second; with notices scrolling, only the
// ticker's text strip, nothing else of the window.
TEST_F(MainDlg, TheIdleWindowRepaintsOnlyTheScrollingTickerStrip) {
  Make();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg_.get()));
  NoticeStatic* ticker = dlg_->m_pNoticeStatic;
  ASSERT_EQ(ticker->Entries().size(), 1u) << "the fall-back notice";
  QTest::qWait(100);  // the first paints
  {
    WindowPaints log(dlg_.get());
    QTest::qWait(1000);
    EXPECT_TRUE(log.paints.empty()) << log.paints.size() << " paints in a second:\n" << log.Others(nullptr);
    EXPECT_FALSE(ticker->ScrollTimerActive());
  }

  ticker->RemoveAllNotices();
  ticker->AddNotice(QStringLiteral("First notice"), {}, QStringLiteral("notice"));
  ticker->AddNotice(QStringLiteral("Second notice"), {}, QStringLiteral("event"));
  ASSERT_TRUE(ticker->StartNotice());
  QTest::qWait(50);
  WindowPaints log(dlg_.get());
  QTest::qWait(300);
  int strip = 0;
  for (const auto& [widget, rect] : log.paints) {
    if (widget != ticker) continue;
    ++strip;
    EXPECT_TRUE(ticker->TextArea().contains(rect));
  }
  EXPECT_GE(strip, 5) << "the notices scroll";
  EXPECT_EQ(log.Others(ticker), "") << "painted besides the ticker's strip";
  // In the tray the ticker's timers rest; back on screen they run again.
  dlg_->hide();
  EXPECT_FALSE(ticker->TimersTicking());
  dlg_->show();
  EXPECT_TRUE(ticker->TimersTicking());
}

// Each navigation entry makes its form current and hands it the keyboard: its first control
// has it (the form itself where no control takes it), and Enter there does what the form does
// with Enter: the Google form signs in, the others do nothing.
TEST_F(MainDlg, NavigationMakesItsFormCurrentWithTheKeyboardOnItsFirstControl) {
  google_test::UseScriptedViews views;
  // Online: the Google form's login works.
  zelnor::platform::net::SetSimConnected(true);
  struct Offline {
    ~Offline() { zelnor::platform::net::SetSimConnected(false); }
  } offline;
  Make();
  struct Case {
    const char* name;
    CGdipButton CZelnorPCProgramDlg::*button;
    int form;
    std::function<QWidget*(CZelnorPCProgramDlg&)> first;  // null: the form itself
    bool enterSignsIn;
  };
  const Case cases[] = {
      {"Google", &CZelnorPCProgramDlg::m_btnGoogle, 3,
       [](CZelnorPCProgramDlg& d) { return &d.GoogleForm()->m_btnAutoCheck; }, true},
      {"Option", &CZelnorPCProgramDlg::m_btnOption, 1,
       [](CZelnorPCProgramDlg& d) { return &d.OptionForm()->m_pScreenModePage->m_btnMode[0]; }, false},
      {"Agreement (its page lies in a window of its own)", &CZelnorPCProgramDlg::m_btnAgreement, 5, nullptr, false},
      {"Home (Disconnect disabled)", &CZelnorPCProgramDlg::m_btnHome, 0, nullptr, false},
      {"Information (no update offered)", &CZelnorPCProgramDlg::m_btnInformation, 4,
       [](CZelnorPCProgramDlg& d) { return d.m_SubForms.m_arrForms[4]->GetDlgItem(1048); }, false},
      {"DisplaySetting", &CZelnorPCProgramDlg::m_btnDisplaySetting, 2,
       [](CZelnorPCProgramDlg& d) { return &d.DisplaySettingForm()->m_btnDisplay; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CGdipButton& button = (*dlg_).*c.button;
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(dlg_->m_SubForms.m_nCurrent, c.form);
    QWidget* form = dlg_->m_SubForms.m_arrForms[c.form];
    QWidget* first = c.first ? c.first(*dlg_) : form;
    ASSERT_TRUE(first);
    QWidget* focus = dlg_->focusWidget();
    EXPECT_EQ(focus, first) << (focus ? focus->metaObject()->className() : "nothing") << " has the keyboard";
    if (!focus) continue;

    // Any window Enter opens is noted and closed again.
    std::string opened;
    QTimer::singleShot(0, [&opened] {
      if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        opened = modal->metaObject()->className();
        modal->close();
      }
    });
    zelnor_test::LogCapture log;
    QTest::keyClick(focus, Qt::Key_Return);
    QCoreApplication::processEvents();  // the check above runs also when nothing opened
    EXPECT_EQ(log.Stop().find("Clicked Google Login Button") != std::string::npos, c.enterSignsIn);
    EXPECT_EQ(opened, c.enterSignsIn ? "CGoogleOAuthDlg" : "");
    EXPECT_EQ(dlg_->m_SubForms.m_nCurrent, c.form);
  }
}

TEST_F(MainDlg, ConnectedTimeAndDataUseAndAFailedRequestKeepsTheText) {
  Make();
  int64_t now = 1'000'000;
  dlg_->SetClock([&now] { return now; });
  theApp.m_ConnectedDeviceInfo.m_nConnectedClientId = 7;
  dlg_->m_tConnectionStart = now;
  now += 90061;

  // Not connected: nothing is written or asked.
  dlg_->OnTimer(TIMER_CONNECTED_TIME);
  EXPECT_TRUE(dlg_->m_strConnectedTime.isEmpty());
  EXPECT_TRUE(fake::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO).empty());

  theApp.m_ConnectedDeviceInfo.m_bConnected = 1;
  ZELNOR_UI_CLIENT_INFO info = fake::MakeClientInfo(7, 0, u"Tab");
  info.DataTransferSize = 1048577;
  fake::SetClientInfo(7, info);
  dlg_->OnTimer(TIMER_CONNECTED_TIME);
  EXPECT_EQ(dlg_->m_strConnectedTime, QString("01 : 01 : 01"));
  EXPECT_EQ(dlg_->m_strDataUse, QString("1.00 MBytes"));
  const auto asked = fake::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO);
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_GE(asked[0].record.size(), 4u);
  EXPECT_EQ(asked[0].record[0], 7);  // the connected client's id

  for (int result : {1, -1}) {
    info.DataTransferSize = 999;
    fake::SetClientInfo(7, info);
    fake::SetRequestResult(ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, result);
    now += 1;
    dlg_->OnTimer(TIMER_CONNECTED_TIME);
    EXPECT_EQ(dlg_->m_strDataUse, QString("1.00 MBytes")) << result;
  }
  EXPECT_EQ(dlg_->m_strConnectedTime, QString("01 : 01 : 03"));
}

TEST_F(MainDlg, KeySequenceShowsTheEngineerWindowAnotherLetterSpoilsItUntilAClearingKey) {
  Make();
  CEngineerDlg* engineer = dlg_->m_pEngineerDlg;
  ASSERT_TRUE(engineer);
  Keys("KWKYFB");
  EXPECT_FALSE(engineer->isVisible());
  Keys("KWYFB");  // still spoilt: the buffer only grows
  EXPECT_FALSE(engineer->isVisible());
  QTest::keyClick(dlg_.get(), Qt::Key_1);  // not a letter of the sequence: clears
  Keys("KWYFB");
  EXPECT_TRUE(engineer->isVisible());
}

TEST_F(MainDlg, EnterAndEscapeDoNothingNotEvenToTheKeyBuffer) {
  Make();
  Keys("KWYF");
  QTest::keyClick(dlg_.get(), Qt::Key_Return);
  QTest::keyClick(dlg_.get(), Qt::Key_Escape);
  QTest::keyClick(dlg_.get(), Qt::Key_Enter);
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_FALSE(dlg_->isMinimized());
  EXPECT_FALSE(dlg_->m_pEngineerDlg->isVisible());
  Keys("B");
  EXPECT_TRUE(dlg_->m_pEngineerDlg->isVisible());
}

TEST_F(MainDlg, TrayOnlyStaysHiddenUntilADuplicateExecution) {
  Make(TRUE);
  EXPECT_FALSE(dlg_->isVisible());
  dlg_->show();
  EXPECT_FALSE(dlg_->isVisible());
  zelnor_test::LogCapture log;
  ASSERT_TRUE(PostUmMessage(dlg_.get(), UM_DUPLICATE_EXECUTION, 0, 0));
  ASSERT_QT_WAIT(dlg_->isVisible(), 10000);
  EXPECT_FALSE(dlg_->m_bTrayOnly);
  EXPECT_NE(log.Stop().find("OnDuplicateExecution"), std::string::npos);
}

// Dragged by its title band the window manager moves it, which Qt does not count as a
// placement of the program's: a dialog would centre itself again at its next show. Minimised,
// closed to the tray, shown again by a second start or the tray menu: normal, where it was.
TEST_F(MainDlg, ComesBackNormalWhereTheUserLeftIt) {
  Make();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg_.get()));
  const QPoint left = dlg_->pos() + QPoint(-60, 35);
  dlg_->windowHandle()->setPosition(left);
  ASSERT_QT_WAIT_EQ(dlg_->pos(), left, 10000);
  ASSERT_FALSE(dlg_->testAttribute(Qt::WA_Moved));
  dlg_->OnBnClickedButtonMinimize();
  ASSERT_TRUE(dlg_->isMinimized());
  dlg_->OnBnClickedButtonExit();
  ASSERT_FALSE(dlg_->isVisible());

  ASSERT_TRUE(PostUmMessage(dlg_.get(), UM_DUPLICATE_EXECUTION, 0, 0));
  ASSERT_QT_WAIT(dlg_->isVisible(), 10000);
  EXPECT_FALSE(dlg_->isMinimized());
  EXPECT_FALSE(dlg_->windowHandle()->windowStates() & Qt::WindowMinimized);
  EXPECT_EQ(dlg_->pos(), left);

  dlg_->OnBnClickedButtonExit();
  dlg_->OnTrayMenuOption();
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_EQ(dlg_->pos(), left);
}

// Its questions, made without a parent, belong to the main window for the window manager (no
// window-list entry of their own; Alt+Tab raises them with it).
TEST_F(MainDlg, ItsQuestionsBelongToTheMainWindow) {
  Make();
  const QWindow* owner = nullptr;
  QTimer::singleShot(0, [&owner] {
    auto* popup = qobject_cast<CSelectPopupDlg*>(QApplication::activeModalWidget());
    if (!popup) {
      ADD_FAILURE() << "no question open";
      return;
    }
    owner = popup->windowHandle()->transientParent();
    popup->OnBnClickedButtonCancel();
  });
  dlg_->m_ConfirmPopup.ShowPopup(QStringLiteral("admit?"), POPUP_TYPE_YES_NO, FALSE);
  EXPECT_EQ(owner, dlg_->windowHandle());
  EXPECT_EQ(dlg_->windowHandle()->transientParent(), nullptr);
}

TEST_F(MainDlg, WindowManagersCloseMinimises) {
  Make();
  zelnor_test::LogCapture log;
  EXPECT_FALSE(dlg_->close());
  EXPECT_TRUE(dlg_->isMinimized());
  const std::string out = log.Stop();
  EXPECT_NE(out.find("Clicked cancel button"), std::string::npos);
  EXPECT_NE(out.find("Clicked minimize button"), std::string::npos);
  EXPECT_TRUE(fake::IsStarted());
}

TEST_F(MainDlg, ExitWithoutQuestionStopsTheCoreOnceAndASecondCallDoesNothing) {
  Make();
  dlg_->ExitProgram(TRUE);
  EXPECT_EQ(fake::CallsOf("ZelnorLibCleanup").size(), 1u);
  EXPECT_EQ(dlg_->m_pEngineerDlg, nullptr);
  EXPECT_TRUE(dlg_->m_SubForms.m_arrForms.empty());
  EXPECT_FALSE(dlg_->TimerActive(TIMER_USB_DRIVER_CHECK));
  dlg_->ExitProgram(TRUE);
  dlg_->ExitProgram(FALSE);  // no question either
  EXPECT_EQ(fake::CallsOf("ZelnorLibCleanup").size(), 1u);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Answers the exit question with its first (1) or second (2) button.
void AnswerQuestion(int button, QString* message) {
  QTimer::singleShot(0, [button, message] {
    auto* popup = qobject_cast<CSelectPopupDlg*>(QApplication::activeModalWidget());
    if (!popup) {
      ADD_FAILURE() << "no question open";
      return;
    }
    *message = popup->m_sMessage;
    if (button == 1) {
      popup->OnBnClickedButtonOk();
    } else {
      popup->OnBnClickedButtonCancel();
    }
  });
}

TEST_F(MainDlg, ExitQuestionNoRunsOnYesExits) {
  Make();
  QString asked;
  AnswerQuestion(2, &asked);
  dlg_->ExitProgram(FALSE);
  EXPECT_EQ(asked, theApp.m_StringTable.GetString("T00049"));
  EXPECT_TRUE(fake::CallsOf("ZelnorLibCleanup").empty());
  EXPECT_TRUE(dlg_->m_pEngineerDlg);
  EXPECT_EQ(dlg_->m_SubForms.m_arrForms.size(), 6u);

  AnswerQuestion(1, &asked);
  dlg_->ExitProgram(FALSE);
  EXPECT_EQ(fake::CallsOf("ZelnorLibCleanup").size(), 1u);
}

TEST_F(MainDlg, AnExitDuringTheExitQuestionStopsTheCoreOnce) {
  Make();
  // A session end arrives while the question waits; then the user says yes.
  QTimer::singleShot(0, [this] {
    dlg_->ExitProgram(TRUE);
    if (auto* popup = qobject_cast<CSelectPopupDlg*>(QApplication::activeModalWidget())) popup->OnBnClickedButtonOk();
  });
  dlg_->ExitProgram(FALSE);
  EXPECT_EQ(fake::CallsOf("ZelnorLibCleanup").size(), 1u);
}

TEST_F(MainDlg, NetworkChangeAndLanguageReachTheFormsAndUnknownMessagesAreIgnored) {
  Make();
  // Messages without a handler of their own are accepted and ignored.
  for (UINT msg : {0x402u, UM_DOWNLOAD_PROGRESS, UM_DOWNLOAD_FAILED, UM_DOWNLOAD_COMPLETE, UM_NETWORK_CHANGED,
                   UM_CHANGE_LANGUAGE}) {
    EXPECT_TRUE(PostUmMessage(dlg_.get(), msg, 0, 1));
  }
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_EQ(zelnor::pc::GetWindowText(&dlg_->m_btnHome), theApp.m_StringTable.GetString("T00249"));
}

// A change of language while the window is open: every font the window's controls made in
// the old language's face takes the new one, the tray menu with them; the size and weight stay.
TEST_F(MainDlg, ChangeOfLanguageChangesTheFacesOfTheOpenWindowAndItsTrayMenu) {
  ASSERT_TRUE(theApp.m_StringTable.SetLanguage(0));
  Make();
  const QString korean = QFontInfo(QFont(CStringTable::FontFaceOf(0))).family();
  const QString japanese = QFontInfo(QFont(CStringTable::FontFaceOf(2))).family();
  ASSERT_NE(korean, japanese) << "the Japanese face is not installed";

  // The fonts in a face: the labels' and buttons' caption fonts and the widgets' own.
  auto fontsIn = [this](const QString& family) {
    std::vector<std::pair<QWidget*, QFont>> found;
    for (QWidget* w : dlg_->findChildren<QWidget*>()) {
      QFont font = w->font();
      if (auto* label = qobject_cast<CxStatic*>(w)) font = label->m_fontCaption;
      if (auto* button = qobject_cast<CGdipButton*>(w)) font = button->m_fontCaption;
      if (QFontInfo(font).family() == family) found.emplace_back(w, font);
    }
    return found;
  };
  auto menuFont = [this] {
    dlg_->BuildTrayMenu();
    return dlg_->TrayMenu()->font();
  };
  auto changeTo = [this](unsigned language) {
    ASSERT_TRUE(theApp.m_StringTable.SetLanguage(language));
    ASSERT_TRUE(PostUmMessage(dlg_.get(), UM_CHANGE_LANGUAGE, 0, 0));
    QApplication::processEvents();
    QApplication::processEvents();  // the forms' and pages' relayed messages
  };

  EXPECT_EQ(QFontInfo(menuFont()).family(), korean);
  EXPECT_EQ(menuFont(), dlg_->m_btnHome.font()) << "the menu is in the navigation's font";
  EXPECT_EQ(menuFont().pixelSize(), 16);
  EXPECT_EQ(menuFont().weight(), QFont::DemiBold);
  const auto before = fontsIn(korean);
  ASSERT_GE(before.size(), 20u) << "the navigation, the forms' labels, the language list and the menu";

  changeTo(2);
  for (const auto& [w, font] : fontsIn(korean)) ADD_FAILURE() << w->metaObject()->className() << " stays Korean";
  for (const auto& [w, font] : before) {
    QFont now = w->font();
    if (auto* label = qobject_cast<CxStatic*>(w)) now = label->m_fontCaption;
    if (auto* button = qobject_cast<CGdipButton*>(w)) now = button->m_fontCaption;
    EXPECT_EQ(QFontInfo(now).family(), japanese) << w->metaObject()->className();
    EXPECT_EQ(now.pixelSize(), font.pixelSize()) << w->metaObject()->className();
    EXPECT_EQ(now.weight(), font.weight()) << w->metaObject()->className();
  }
  EXPECT_EQ(QFontInfo(dlg_->m_btnHome.font()).family(), japanese) << "the caption is painted in the widget font";
  EXPECT_EQ(QFontInfo(dlg_->m_pNoticeStatic->NormalFont()).family(), japanese);
  EXPECT_EQ(QFontInfo(menuFont()).family(), japanese);
  EXPECT_EQ(menuFont().pixelSize(), 16);

  changeTo(0);
  EXPECT_EQ(fontsIn(korean).size(), before.size()) << "and back";
  EXPECT_EQ(QFontInfo(menuFont()).family(), korean);
}

}  // namespace

namespace {

// The engineer window goes 5 pixels right of the main window where that fits its screen (the
// placement tests); this screen, 800 wide, has room on neither side: it follows the main
// window's top and stays whole on the screen.
TEST_F(MainDlg, EngineerWindowFollowsTheMainWindowAndStaysOnItsScreen) {
  Make();
  CEngineerDlg* engineer = dlg_->m_pEngineerDlg;
  ASSERT_TRUE(engineer);
  const QSize size = engineer->size();
  const QRect area = dlg_->screen()->availableGeometry();
  for (QPoint to : {QPoint(100, 50), QPoint(0, 0), QPoint(300, 220)}) {
    dlg_->move(to);
    EXPECT_TRUE(QTest::qWaitFor([&] { return engineer->pos().y() == dlg_->frameGeometry().top(); }, 10000))
        << "main window at " << to.x() << "," << to.y();
    EXPECT_TRUE(area.contains(engineer->frameGeometry())) << "main window at " << to.x() << "," << to.y();
    EXPECT_EQ(engineer->size(), size);
  }
}

// The demo's pictures of the window, one per language of the list: each is the window as it
// shows after that language is chosen in the list, and the user's language comes back.
TEST_F(MainDlg, DemoPicturesTheWindowInEachLanguageThenTheUsersLanguageIsBack) {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  theApp.m_arrLanguageCode.clear();
  ASSERT_TRUE(GatherLanguageCodeXML(theApp.m_arrLanguageCode, QString::fromUtf8(bin ? bin : ".")));
  const uint8_t before = theApp.m_UserSetting.m_UserSetting.Language;
  const uint8_t user = 2;  // the user reads Japanese
  theApp.m_UserSetting.UpdateLanguage(user);
  Make();
  const QString userOption = zelnor::pc::GetWindowText(&dlg_->m_btnOption);
  QTemporaryDir shots;
  ASSERT_TRUE(shots.isValid());
  ASSERT_EQ(setenv("ZELNOR_PC_DEMO", shots.path().toLocal8Bit().constData(), 1), 0);
  dlg_->DemoLanguagePictures();
  unsetenv("ZELNOR_PC_DEMO");

  EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Language, user);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(zelnor::pc::GetWindowText(&dlg_->m_btnOption), userOption) << "no change of language is left to come";

  const struct {
    const char* iso639;
    uint8_t code;
  } languages[] = {{"ko", 0}, {"en", 1}, {"ja", 2}};
  std::vector<QImage> seen;
  for (const auto& language : languages) {
    SCOPED_TRACE(language.iso639);
    const QImage picture =
        QImage(shots.filePath(QStringLiteral("pc-program-%1.png").arg(language.iso639))).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(picture.isNull());
    // The window after a choice in the list: the main window, its forms and their pages have
    // taken their texts (three rounds of posted messages).
    ChangeProgramLanguage(language.code);
    for (int round = 0; round < 3; ++round) QCoreApplication::sendPostedEvents();
    EXPECT_EQ(zelnor::pc::GetWindowText(&dlg_->m_btnOption), theApp.m_StringTable.GetString("T00015"));
    EXPECT_TRUE(picture == dlg_->grab().toImage().convertToFormat(QImage::Format_RGB32));
    for (const QImage& other : seen) EXPECT_FALSE(picture == other) << "each language looks different";
    seen.push_back(picture);
  }
  theApp.m_UserSetting.UpdateLanguage(before);
}

TEST_F(MainDlg, SigtermEndsTheProgramInOrder) {
  Make();
  // The signal handler only wakes the loop; ExitProgram(TRUE) runs on this thread.
  InstallExitSignals([this] { dlg_->ExitProgram(TRUE); });
  ::raise(SIGTERM);
  ASSERT_QT_WAIT_EQ(fake::CallsOf("ZelnorLibCleanup").size(), 1u, 10000);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  InstallExitSignals({});
}

}  // namespace
