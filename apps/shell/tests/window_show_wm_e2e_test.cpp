// Under a real window manager (xfwm4 on the Xorg dummy server), what the window manager sees:
// a window minimised by the program and restored from the window list, then hidden and shown
// again, maps normal (WM_STATE, WM_HINTS' initial state); a window the window manager moved
// (the drag of a captionless window hands the move to it) comes back at that place; a popup
// without a parent is transient for its owner, and a modal one keeps the keyboard when the
// owner is clicked.
#include <QDialog>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "qt_wait.h"
#include "returning_window.h"
#include "screenshot.h"
#include "shell/single_instance.h"
#include "shell/window_drag.h"
#include "shell/window_show.h"
#include "window_manager.h"

namespace {

using zelnor::testing::WmState;

// A captionless window dragged by its body, as the programs' main windows are.
template <class Base>
class DraggedWindow : public ReturningWindow<Base> {
 public:
  DraggedWindow() {
    this->setWindowFlag(Qt::FramelessWindowHint);
    this->setWindowTitle("dragged");
    this->resize(240, 160);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) drag_.Start(event->position().toPoint());
  }
  void mouseMoveEvent(QMouseEvent* event) override { drag_.Move(event); }
  void mouseReleaseEvent(QMouseEvent* event) override { drag_.Release(event); }

 private:
  WindowDrag drag_{this};
};

std::unique_ptr<QWidget> MakeWindow(bool dialog) {
  if (dialog) return std::make_unique<DraggedWindow<QDialog>>();
  return std::make_unique<DraggedWindow<QWidget>>();
}

uint64_t Id(const QWidget* w) { return static_cast<uint64_t>(w->winId()); }

bool Mapped(const QWidget* w) { return zelnor::testing::WindowWmState(Id(w)) == WmState::Normal; }

bool Hidden(const QWidget* w) {
  const std::vector<std::string> states = zelnor::testing::NetWmState(Id(w));
  return std::count(states.begin(), states.end(), "_NET_WM_STATE_HIDDEN") == 1;
}

// Minimised by the program; returns once Qt has read the window manager's answer too. Qt tells
// of a restore only after it told of the minimised state (it compares the state it reads with
// the last one it told), and a restore from the window list may come before it read that.
void Minimise(QWidget* window) {
  window->showMinimized();
  ASSERT_QT_WAIT(zelnor::testing::WindowWmState(Id(window)) == WmState::Iconic && Hidden(window), 10000);
  QGuiApplication::sync();
}

class WindowManagerShow : public zelnor::testing::WindowManagerTest {};

struct StateCase {
  const char* name;
  bool dialog;
  bool restoredByWindowManager;  // else hidden while minimised
};

class MinimisedThenHidden : public WindowManagerShow, public ::testing::WithParamInterface<StateCase> {};

TEST_P(MinimisedThenHidden, MapsNormalWhenShownAgain) {
  const StateCase& c = GetParam();
  std::unique_ptr<QWidget> window = MakeWindow(c.dialog);
  window->show();
  ASSERT_QT_WAIT(Mapped(window.get()), 10000);

  // Its own minimise button.
  ASSERT_NO_FATAL_FAILURE(Minimise(window.get()));
  EXPECT_EQ(zelnor::testing::InitialStateHint(Id(window.get())), 3);
  if (c.restoredByWindowManager) {
    // A click on its entry in the window list: the window manager maps it, and Qt drops the
    // minimised state, but the hints still ask for an iconic start.
    zelnor::testing::ActivateAsPager(Id(window.get()));
    ASSERT_QT_WAIT(Mapped(window.get()), 10000);
    ASSERT_QT_WAIT(!window->isMinimized(), 10000);
    // Unless the program drops that too, as both programs do.
    EXPECT_EQ(zelnor::testing::InitialStateHint(Id(window.get())), 3);
    zelnor::shell::KeepRestoredWindowsNormal();
    ASSERT_NO_FATAL_FAILURE(Minimise(window.get()));
    zelnor::testing::ActivateAsPager(Id(window.get()));
    ASSERT_QT_WAIT(Mapped(window.get()), 10000);
    ASSERT_QT_WAIT_EQ(zelnor::testing::InitialStateHint(Id(window.get())), 1, 10000);
    zelnor::shell::KeepRestoredWindowsNormal(false);
    // Minimised and restored once more without it: the return below mends the hints itself.
    ASSERT_NO_FATAL_FAILURE(Minimise(window.get()));
    zelnor::testing::ActivateAsPager(Id(window.get()));
    ASSERT_QT_WAIT(Mapped(window.get()), 10000);
    ASSERT_QT_WAIT(!window->isMinimized(), 10000);
    EXPECT_EQ(zelnor::testing::InitialStateHint(Id(window.get())), 3);
  }
  // Its own close button (hidden to the tray), then a second start.
  window->hide();
  ASSERT_QT_WAIT(zelnor::testing::WindowWmState(Id(window.get())) == WmState::Withdrawn, 10000);
  zelnor::shell::ShowAndActivate(window.get());
  ASSERT_QT_WAIT(Mapped(window.get()), 10000);
  EXPECT_EQ(zelnor::testing::InitialStateHint(Id(window.get())), 1);
  EXPECT_FALSE(Hidden(window.get()));
  EXPECT_FALSE(window->isMinimized());

  // A plain show after the next hide too.
  window->hide();
  ASSERT_QT_WAIT(zelnor::testing::WindowWmState(Id(window.get())) == WmState::Withdrawn, 10000);
  window->show();
  ASSERT_QT_WAIT(Mapped(window.get()), 10000);
}

INSTANTIATE_TEST_SUITE_P(Cases, MinimisedThenHidden,
                         ::testing::Values(StateCase{"DialogRestoredFromTheWindowList", true, true},
                                           StateCase{"WidgetRestoredFromTheWindowList", false, true},
                                           StateCase{"DialogHiddenMinimised", true, false},
                                           StateCase{"WidgetHiddenMinimised", false, false}),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

class MovedByTheWindowManager : public WindowManagerShow, public ::testing::WithParamInterface<bool> {};

TEST_P(MovedByTheWindowManager, ComesBackWhereItWasLeft) {
  std::unique_ptr<QWidget> window = MakeWindow(GetParam());
  window->show();
  ASSERT_QT_WAIT(Mapped(window.get()), 10000);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  const zelnor::testing::Frame before = zelnor::testing::WindowFrame(Id(window.get()));

  // Dragged by its body: the window manager moves it (_NET_WM_MOVERESIZE) while the button is down.
  const QPoint grab(before.x + 30, before.y + 20);
  zelnor::testing::PressPointer(grab.x(), grab.y());
  QTest::qWait(200);
  const QPoint by(-180, 130);
  for (int step = 1; step <= 10; ++step) {
    zelnor::testing::MovePointer(grab.x() + by.x() * step / 10, grab.y() + by.y() * step / 10);
    QTest::qWait(30);
  }
  zelnor::testing::ReleasePointer();
  const QPoint left(before.x + by.x(), before.y + by.y());
  ASSERT_QT_WAIT_EQ(window->frameGeometry().topLeft(), left, 10000);
  EXPECT_FALSE(window->testAttribute(Qt::WA_Moved));  // not a placement of the program's

  window->hide();
  ASSERT_QT_WAIT(zelnor::testing::WindowWmState(Id(window.get())) == WmState::Withdrawn, 10000);
  window->show();
  ASSERT_QT_WAIT(Mapped(window.get()), 10000);
  const zelnor::testing::Frame after = zelnor::testing::WindowFrame(Id(window.get()));
  EXPECT_EQ(QPoint(after.x, after.y), left);
  EXPECT_EQ(window->frameGeometry().topLeft(), left);
}

INSTANTIATE_TEST_SUITE_P(Cases, MovedByTheWindowManager, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Dialog" : "Widget");
                         });

// The keyboard is with `w`: the window manager's active window, the X server's input focus and
// Qt's focus window.
bool HasKeyboard(const QWidget* w) {
  return zelnor::testing::ActiveWindow() == Id(w) && zelnor::testing::KeyboardFocus() == Id(w) &&
         QGuiApplication::focusWindow() == w->windowHandle();
}

// A user's click at `at` (the root's coordinates); returns once the program has handled the
// press and the release, also on a window a modal one blocks.
void Click(const QPoint& at) {
  zelnor::testing::PressPointer(at.x(), at.y());
  ASSERT_QT_WAIT(QGuiApplication::mouseButtons() == Qt::LeftButton, 10000);
  zelnor::testing::ReleasePointer();
  ASSERT_QT_WAIT(QGuiApplication::mouseButtons() == Qt::NoButton, 10000);
}

TEST_F(WindowManagerShow, APopupIsTransientForItsOwnerAndAModalOneKeepsTheKeyboard) {
  ReturningWindow<QWidget> main;
  main.setWindowTitle("main");
  main.resize(400, 300);
  QPixmap icon(16, 16);
  icon.fill(Qt::darkGreen);
  main.setWindowIcon(QIcon(icon));
  zelnor::shell::OwnDialogsBy(&main);
  main.show();
  ASSERT_QT_WAIT(Mapped(&main), 10000);
  const zelnor::testing::Frame frame = zelnor::testing::WindowFrame(Id(&main));
  const QPoint corner(frame.x + frame.width - 10, frame.y + frame.height - 10);

  // The blocked main window clicked, then picked in the window list: the keyboard goes back to
  // the modal window each time. It starts there, so the click is one on a window without the
  // keyboard, which Qt asks the window manager to activate.
  auto ownerActivated = [&](const QWidget* modal) {
    // Its own request may lose to the click's time on a busy machine: the window list's is certain.
    zelnor::testing::ActivateAsPager(Id(modal));
    ASSERT_QT_WAIT(HasKeyboard(modal), 10000);
    ASSERT_NO_FATAL_FAILURE(Click(corner));
    ASSERT_TRUE(zelnor::testing::SyncWithWindowManager());
    ASSERT_QT_WAIT(HasKeyboard(modal), 10000) << modal->windowTitle().toStdString() << ", after a click on its owner";
    zelnor::testing::ActivateAsPager(Id(&main));
    ASSERT_TRUE(zelnor::testing::SyncWithWindowManager());
    ASSERT_QT_WAIT(HasKeyboard(modal), 10000)
        << modal->windowTitle().toStdString() << ", after its owner was picked in the window list";
  };

  // Made without a parent, as the programs' questions are.
  QDialog question;
  question.setWindowTitle("question");
  question.resize(200, 100);
  question.setWindowModality(Qt::ApplicationModal);
  question.show();
  ASSERT_QT_WAIT(Mapped(&question), 10000);
  EXPECT_EQ(zelnor::testing::TransientFor(Id(&question)), Id(&main));
  const std::vector<std::string> states = zelnor::testing::NetWmState(Id(&question));
  EXPECT_EQ(std::count(states.begin(), states.end(), "_NET_WM_STATE_MODAL"), 1);
  ownerActivated(&question);
  if (HasFatalFailure()) return;

  // A window modal for its owner only (the server's option window), opened by a click in the
  // main window: the same.
  question.hide();
  ASSERT_NO_FATAL_FAILURE(Click(corner));
  ASSERT_QT_WAIT(QGuiApplication::focusWindow() == main.windowHandle(), 10000);
  QWidget options(nullptr, Qt::Dialog | Qt::FramelessWindowHint);
  options.setWindowTitle("options");
  options.resize(220, 140);
  zelnor::shell::SetOwnerWindow(&options, &main);
  options.setWindowModality(Qt::WindowModal);
  options.show();
  options.activateWindow();
  ASSERT_QT_WAIT(Mapped(&options), 10000);
  EXPECT_EQ(zelnor::testing::TransientFor(Id(&options)), Id(&main));
  ownerActivated(&options);
  zelnor::shell::OwnDialogsBy(nullptr);
}

}  // namespace
