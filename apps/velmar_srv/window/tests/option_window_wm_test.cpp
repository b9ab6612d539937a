// The main window and the option window over it under a real window manager (xfwm4 on the Xorg
// dummy server): a click on the main window while the option window is open leaves the keyboard
// with the option window, so Esc typed on the X server's keyboard closes it; so does a popup of
// the General page once its OK was clicked. Each window stays put after a tap off its controls,
// moves by exactly the pointer's offset when dragged there, and keeps its fixed size.
#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include "display/display.h"
#include "qt_wait.h"
#include "screenshot.h"
#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_option_dialog.h"
#include "srv_popup_dlgs.h"
#include "srv_window_fixture.h"
#include "sysinfo/sysinfo.h"
#include "window_drag_check.h"
#include "window_manager.h"

namespace {

namespace plat = zelnor::platform;
using zelnor::testing::WmState;

uint64_t Id(const QWidget* w) { return static_cast<uint64_t>(w->winId()); }

bool Mapped(const QWidget* w) { return zelnor::testing::WindowWmState(Id(w)) == WmState::Normal; }

// The window manager's active window, the X server's input focus and Qt's focus window.
bool HasKeyboard(const QWidget* w) {
  return zelnor::testing::ActiveWindow() == Id(w) && zelnor::testing::KeyboardFocus() == Id(w) &&
         QGuiApplication::focusWindow() == w->windowHandle();
}

// The screen around `main` (the option window beside it included), for a person to look at.
void Picture(const std::string& name, const std::string& checklist, const zelnor::testing::Frame& main) {
  QGuiApplication::primaryScreen()->grabWindow(0).copy(main.x - 20, main.y - 20, 1000, 600).save(
      QString::fromStdString(zelnor_test::ScreenshotPath(name + ".png")));
  zelnor_test::WriteChecklist(name, checklist);
}

class OptionWindowUnderWindowManager : public zelnor::testing::WindowManagerTest {
 protected:
  static void SetUpTestSuite() {
    WindowManagerTest::SetUpTestSuite();
    const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
    InitLogFile(std::string(sandbox ? sandbox : "/tmp") + "/srvlog");
    plat::SetSimComputerName("TESTPC");
  }

  void TearDown() override { srv_test::EndServerWindow(dlg_); }

  // The main window shown at (100, 80); null with a failure when it does not map.
  CVelmar_SrvDlg* ShowMainWindow(bool autoConnect = false) {
    dlg_ = std::make_unique<CVelmar_SrvDlg>();
    dlg_->SetDisplayProvider(plat::CreateSimDisplayProvider());
    dlg_->OnInitDialog();
    dlg_->m_Opt_CertType = autoConnect ? 1 : 0;
    dlg_->move(100, 80);
    dlg_->show();
    if (!QTest::qWaitFor([&] { return Mapped(dlg_.get()); }, 10000)) {
      ADD_FAILURE() << "the main window did not map";
      return nullptr;
    }
    return dlg_.get();
  }

  // The main window shown, then the option window opened over it (Option button); null with a
  // failure when either does not map.
  CDlgOptMain* OpenOptionWindow(bool autoConnect = false) {
    if (!ShowMainWindow(autoConnect)) return nullptr;
    dlg_->OnCommand(IDC_BNT_OPTION);
    CDlgOptMain* options = dlg_->OptionWindow();
    if (!options || !QTest::qWaitFor([&] { return Mapped(options); }, 10000)) {
      ADD_FAILURE() << "the option window did not map";
      return nullptr;
    }
    return options;
  }

  std::unique_ptr<CVelmar_SrvDlg> dlg_;
};

TEST_F(OptionWindowUnderWindowManager, KeepsTheKeyboardWhenTheMainWindowIsClicked) {
  CDlgOptMain* opened = OpenOptionWindow();
  ASSERT_NE(opened, nullptr);
  CDlgOptMain& options = *opened;
  // It opens over the main window: the user drags it aside first.
  const zelnor::testing::Frame main = zelnor::testing::WindowFrame(Id(dlg_.get()));
  options.move(main.x + main.width + 20, main.y);
  ASSERT_QT_WAIT(zelnor::testing::WindowFrame(Id(&options)).x >= main.x + main.width, 10000);
  // Its own activation may lose to the window manager's focus-stealing prevention on a busy
  // machine: the window list's is certain.
  zelnor::testing::ActivateAsPager(Id(&options));
  ASSERT_QT_WAIT(HasKeyboard(&options), 10000);

  // The main window clicked on its time and data: Qt asks the window manager to activate it,
  // being a window without the keyboard.
  zelnor::testing::PressPointer(main.x + 150, main.y + 120);
  ASSERT_QT_WAIT(QGuiApplication::mouseButtons() == Qt::LeftButton, 10000);
  zelnor::testing::ReleasePointer();
  ASSERT_QT_WAIT(QGuiApplication::mouseButtons() == Qt::NoButton, 10000);
  ASSERT_TRUE(zelnor::testing::SyncWithWindowManager());
  ASSERT_QT_WAIT(HasKeyboard(&options), 10000);
  EXPECT_TRUE(options.isVisible());
  Picture("srv-option-keeps-the-keyboard-wm",
          "The main window on the left, the option window dragged beside it, both open: the main window was "
          "just clicked and the keyboard stayed with the option window.",
          main);

  zelnor::testing::TypeKey("Escape");
  ASSERT_QT_WAIT(!options.isVisible(), 10000);
  Picture("srv-option-closed-by-esc-wm", "The main window alone: Esc typed after the click closed the option window.",
          main);
  EXPECT_TRUE(dlg_->isVisible());
}

// What opens a popup over the General page, and how the keyboard comes back from it: the
// control clicked keeps it.
struct PopupOpener {
  const char* name;
  int control;
  // Automatic connection on when the window opens (its OFF then tells that it went off).
  bool autoConnect;
};

void PrintTo(const PopupOpener& o, std::ostream* os) { *os << o.name; }

class EscAfterAPopup : public OptionWindowUnderWindowManager, public ::testing::WithParamInterface<PopupOpener> {};

// OK on the popup, then Esc typed on the X server's keyboard: the option window closes, as it
// does when just opened.
TEST_P(EscAfterAPopup, ClosesTheOptionWindow) {
  const PopupOpener& c = GetParam();
  CDlgOptMain* opened = OpenOptionWindow(c.autoConnect);
  ASSERT_NE(opened, nullptr);
  CDlgOptMain& options = *opened;
  zelnor::testing::ActivateAsPager(Id(&options));
  ASSERT_QT_WAIT(HasKeyboard(&options), 10000);
  const std::string shot = std::string("srv-option-esc-after-popup-") + c.name;
  // The main window and the option window over it, drawn anew after the last change.
  const QRect around = QRect(options.frameGeometry()).united(dlg_->frameGeometry()).adjusted(-20, -20, 20, 20);
  const auto picture = [&](const std::string& name, const std::string& checklist) {
    zelnor::testing::SyncWithWindowManager();
    QCoreApplication::processEvents();
    QGuiApplication::primaryScreen()->grabWindow(0).copy(around).save(
        QString::fromStdString(zelnor_test::ScreenshotPath(shot + name + ".png")));
    zelnor_test::WriteChecklist(shot + name, checklist);
  };

  // The popup runs its own loop inside the click's: a timer of that loop answers it with a
  // click on its OK once the popup has the keyboard.
  bool answered = false;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* popup = qobject_cast<CSrvModalPopup*>(options.OpenModal());
    if (answered || !popup || !Mapped(popup) || !HasKeyboard(popup)) return;
    answered = true;
    picture("-1-popup", "The option window over the main window, the popup over the option window.");
    QWidget* ok = popup->OkButton();
    const QPoint at = ok->mapToGlobal(ok->rect().center());
    zelnor::testing::PressPointer(at.x(), at.y());
    zelnor::testing::ReleasePointer();
  });
  answer.start(50);
  QWidget* opener = options.General()->GetDlgItem(c.control);
  ASSERT_NE(opener, nullptr);
  const QPoint at = opener->mapToGlobal(opener->rect().center());
  zelnor::testing::PressPointer(at.x(), at.y());
  zelnor::testing::ReleasePointer();
  ASSERT_QT_WAIT(answered && options.OpenModal() == nullptr, 10000);
  answer.stop();
  ASSERT_TRUE(zelnor::testing::SyncWithWindowManager());
  ASSERT_QT_WAIT(HasKeyboard(&options), 10000);
  EXPECT_EQ(QApplication::focusWidget(), opener) << "the control clicked has the keyboard again";
  picture("-2-popup-closed", "The option window over the main window, the popup gone.");

  zelnor::testing::TypeKey("Escape");
  ASSERT_QT_WAIT(!options.isVisible(), 10000);
  picture("-3-esc", "The main window alone: Esc closed the option window.");
  EXPECT_TRUE(dlg_->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Openers, EscAfterAPopup,
    ::testing::Values(PopupOpener{"HelpAutoConnect", CDlgOptGeneral::IDC_BTN_HELP_AUTOCONN, false},
                      PopupOpener{"HelpAutoUpdate", CDlgOptGeneral::IDC_BTN_HELP_AUTOUPDATE, false},
                      PopupOpener{"AutoConnectOff", CDlgOptGeneral::IDC_RADIO_AUTOCONN_OFF, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A window of the server and a spot of it off its controls (the window's coordinates).
struct ServerWindow {
  const char* name;
  bool options;  // the option window over the main window, else the main window alone
  QPoint spot;
};

void PrintTo(const ServerWindow& w, std::ostream* os) { *os << w.name; }

class ServerWindowUnderWindowManager : public OptionWindowUnderWindowManager,
                                       public ::testing::WithParamInterface<ServerWindow> {
 protected:
  // The case's window, mapped where Qt knows it is; null with a failure.
  QWidget* ShowWindow() {
    QWidget* window = GetParam().options ? static_cast<QWidget*>(OpenOptionWindow()) : ShowMainWindow();
    if (!window || !zelnor::testing::SyncWithWindowManager() ||
        !QTest::qWaitFor([&] { return window->frameGeometry() == zelnor::testing::FrameOf(window); }, 10000)) {
      ADD_FAILURE() << "Qt does not know where the window is";
      return nullptr;
    }
    return window;
  }
};

TEST_P(ServerWindowUnderWindowManager, OnlyADragMovesItAndByThePointer) {
  const ServerWindow& c = GetParam();
  QWidget* window = ShowWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(qobject_cast<QAbstractButton*>(window->childAt(c.spot)), nullptr);
  const QPoint at = zelnor::testing::FrameOf(window).topLeft() + c.spot;
  ASSERT_NO_FATAL_FAILURE(zelnor::testing::CheckATapLeavesItWhereItWas(window, at));
  ASSERT_NO_FATAL_FAILURE(zelnor::testing::CheckADragMovesItByThePointer(window, at, QPoint(150, 100)));
  ASSERT_NO_FATAL_FAILURE(
      zelnor::testing::CheckADragMovesItByThePointer(window, at + QPoint(150, 100), QPoint(-90, 60)));
  Picture(std::string("srv-dragged-wm-") + c.name,
          std::string("The ") + (c.options ? "option window" : "main window") +
              " 60 pixels right and 160 down from where it opened (100, 80 for the main window), after a tap and two "
              "drags by its title; the pointer rests on the title.",
          zelnor::testing::Frame{80, 60, 0, 0});
}

// Its size is fixed: the window manager is told so and keeps it.
TEST_P(ServerWindowUnderWindowManager, ItsSizeIsFixed) {
  QWidget* window = ShowWindow();
  ASSERT_NE(window, nullptr);
  const QSize size = window->size();
  EXPECT_EQ(zelnor::testing::NormalHintsLimits(Id(window)),
            (zelnor::testing::SizeLimits{size.width(), size.height(), size.width(), size.height()}));
  zelnor::testing::RequestSize(Id(window), size.width() + 50, size.height() + 50);
  ASSERT_TRUE(zelnor::testing::SyncWithWindowManager());
  QCoreApplication::processEvents();
  EXPECT_TRUE(zelnor::testing::FrameOf(window).size() == size)
      << zelnor::testing::Shown(zelnor::testing::FrameOf(window));
  EXPECT_TRUE(window->size() == size) << zelnor::testing::Shown(window->geometry());
}

INSTANTIATE_TEST_SUITE_P(Windows, ServerWindowUnderWindowManager,
                         ::testing::Values(ServerWindow{"MainWindow", false, QPoint(150, 14)},
                                           ServerWindow{"OptionWindow", true, QPoint(200, 14)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
