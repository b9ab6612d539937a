// The option window over the real main window under a real window manager (xfwm4 on the Xorg
// dummy server): a click on the main window while the option window is open leaves the keyboard
// with the option window, so Esc typed on the X server's keyboard closes it.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "display/display.h"
#include "qt_wait.h"
#include "screenshot.h"
#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_option_dialog.h"
#include "srv_window_fixture.h"
#include "sysinfo/sysinfo.h"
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

  std::unique_ptr<CVelmar_SrvDlg> dlg_;
};

TEST_F(OptionWindowUnderWindowManager, KeepsTheKeyboardWhenTheMainWindowIsClicked) {
  dlg_ = std::make_unique<CVelmar_SrvDlg>();
  dlg_->SetDisplayProvider(plat::CreateSimDisplayProvider());
  dlg_->OnInitDialog();
  dlg_->move(100, 80);
  dlg_->show();
  ASSERT_QT_WAIT(Mapped(dlg_.get()), 10000);
  dlg_->OnCommand(IDC_BNT_OPTION);
  ASSERT_NE(dlg_->OptionWindow(), nullptr);
  CDlgOptMain& options = *dlg_->OptionWindow();
  ASSERT_QT_WAIT(Mapped(&options), 10000);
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

}  // namespace
