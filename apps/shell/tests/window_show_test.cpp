// Showing a window again after a hide (offscreen): normal, never minimised, and where it was,
// also after a move that was not the program's own (the window manager's, which Qt does not
// count as a placement: a dialog would centre itself again); fitted onto the screen when none
// holds it any more. And the owner a dialog gets for the window manager, and the modal window
// that takes the keyboard from a window it blocks.
#include "shell/window_show.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qt_wait.h"
#include "returning_window.h"
#include "shell/message_box.h"
#include "shell/single_instance.h"

namespace {

struct ReturnCase {
  const char* name;
  bool dialog;      // QDialog (centres itself at each show unless placed) or QWidget
  bool minimised;   // minimised before it hid
  bool viaShowAndActivate;
};

std::unique_ptr<QWidget> MakeWindow(bool dialog) {
  std::unique_ptr<QWidget> window;
  if (dialog) {
    window = std::make_unique<ReturningWindow<QDialog>>();
  } else {
    window = std::make_unique<ReturningWindow<QWidget>>();
  }
  window->setWindowFlag(Qt::FramelessWindowHint);
  window->resize(200, 120);
  return window;
}

// Moves the window as the window manager does: the platform window moves, the widget follows,
// and Qt takes it for no placement of the program's (no WA_Moved).
void MoveAsWindowManager(QWidget* window, QPoint to) {
  window->windowHandle()->setPosition(to);
  ASSERT_QT_WAIT_EQ(window->pos(), to, 5000);
  ASSERT_FALSE(window->testAttribute(Qt::WA_Moved));
}

class WindowReturnTest : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(WindowReturnTest, ComesBackNormalWhereTheWindowManagerLeftIt) {
  const ReturnCase& c = GetParam();
  std::unique_ptr<QWidget> window = MakeWindow(c.dialog);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  const QPoint moved = window->pos() + QPoint(-37, 41);
  MoveAsWindowManager(window.get(), moved);
  if (c.minimised) {
    window->showMinimized();
    ASSERT_QT_WAIT(window->isMinimized(), 5000);
  }
  window->hide();

  if (c.viaShowAndActivate) {
    zelnor::shell::ShowAndActivate(window.get());
  } else {
    window->show();
  }
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  EXPECT_FALSE(window->windowState() & Qt::WindowMinimized);
  EXPECT_FALSE(window->windowHandle()->windowStates() & Qt::WindowMinimized);
  EXPECT_EQ(window->pos(), moved);

  // And again: the second return keeps it too.
  window->hide();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  EXPECT_EQ(window->pos(), moved);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowReturnTest,
                         ::testing::Values(ReturnCase{"Dialog", true, false, false},
                                           ReturnCase{"DialogMinimised", true, true, false},
                                           ReturnCase{"DialogMinimisedAsked", true, true, true},
                                           ReturnCase{"Widget", false, false, false},
                                           ReturnCase{"WidgetMinimisedAsked", false, true, true}),
                         [](const ::testing::TestParamInfo<ReturnCase>& info) { return info.param.name; });

TEST(WindowReturn, AWindowNoScreenHoldsComesBackOntoTheScreen) {
  std::unique_ptr<QWidget> window = MakeWindow(true);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // Left on a monitor right of this one, which then went.
  MoveAsWindowManager(window.get(), QPoint(area.right() + 300, area.top() + 50));
  window->hide();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  EXPECT_EQ(window->frameGeometry(), QRect(area.right() + 1 - 200, area.top() + 50, 200, 120));
}

// ---- Owners ----

class DialogOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = std::make_unique<QDialog>();  // the tray program's main window is a dialog too
    main_->setWindowTitle("main");
    QPixmap icon(16, 16);
    icon.fill(Qt::red);
    main_->setWindowIcon(QIcon(icon));
    main_->resize(300, 200);
    zelnor::shell::OwnDialogsBy(main_.get());
  }
  void TearDown() override { zelnor::shell::OwnDialogsBy(nullptr); }

  static const QWindow* OwnerOf(const QWidget* popup) { return popup->windowHandle()->transientParent(); }

  std::unique_ptr<QDialog> main_;
};

TEST_F(DialogOwnerTest, APopupWithoutParentBelongsToTheMainWindowAndTakesItsIcon) {
  main_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
  EXPECT_EQ(main_->windowHandle()->transientParent(), nullptr);  // the main window stays alone

  QDialog popup;  // as the programs' questions: made without a parent
  popup.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&popup));
  EXPECT_EQ(OwnerOf(&popup), main_->windowHandle());
  EXPECT_EQ(popup.windowIcon().cacheKey(), main_->windowIcon().cacheKey());

  // The owner stays while the popup hides and shows again.
  popup.hide();
  popup.show();
  EXPECT_EQ(OwnerOf(&popup), main_->windowHandle());
}

TEST_F(DialogOwnerTest, APopupOpenedFromAModalWindowBelongsToIt) {
  main_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
  QDialog question;
  question.setWindowModality(Qt::ApplicationModal);
  question.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&question));

  QWidget tool(nullptr, Qt::Tool);
  tool.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tool));
  EXPECT_EQ(OwnerOf(&question), main_->windowHandle());
  EXPECT_EQ(OwnerOf(&tool), question.windowHandle());
}

TEST_F(DialogOwnerTest, TheMessageBoxOfAMainWindowNeverShownBelongsToIt) {
  // Started in the tray: the main window never showed.
  bool seen = false;
  QTimer::singleShot(0, [&] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    seen = true;
    EXPECT_EQ(OwnerOf(box), main_->windowHandle());
    qobject_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
  });
  AfxMessageBox("no window yet");
  EXPECT_TRUE(seen);
  EXPECT_FALSE(main_->isVisible());
}

TEST_F(DialogOwnerTest, AnExplicitOwnerIsKept) {
  main_->show();
  QDialog other;
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
  QDialog popup;
  zelnor::shell::SetOwnerWindow(&popup, &other);
  popup.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&popup));
  EXPECT_EQ(OwnerOf(&popup), other.windowHandle());
  // A window is never its own owner, nor one of its own windows' window.
  zelnor::shell::SetOwnerWindow(&other, &popup);
  EXPECT_EQ(OwnerOf(&other), main_->windowHandle());
}

// ---- The keyboard of a blocked window ----

// A window that opens, in order: modal or not, and the window it belongs to ("main" or an
// earlier one; none for a window on its own).
struct Opened {
  const char* name;
  Qt::WindowModality modality;
  const char* owner;
};

struct KeyboardCase {
  const char* name;
  std::vector<Opened> opened;
  // The window activated, and the one with the keyboard after it.
  std::vector<std::pair<const char*, const char*>> activations;
};

class ModalKeyboardTest : public DialogOwnerTest, public ::testing::WithParamInterface<KeyboardCase> {};

TEST_P(ModalKeyboardTest, GoesToTheModalWindowThatBlocksTheActivatedOne) {
  const KeyboardCase& c = GetParam();
  std::map<std::string, std::unique_ptr<QWidget>> windows;
  auto named = [&](const std::string& name) { return name == "main" ? main_.get() : windows.at(name).get(); };
  main_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
  for (const Opened& o : c.opened) {
    const std::string name = o.name;
    // A window on its own is a plain one: the dialogs' owner would give a dialog one.
    auto& w = windows[name] = o.owner ? std::unique_ptr<QWidget>(std::make_unique<QDialog>())
                                      : std::make_unique<QWidget>();
    w->setWindowTitle(o.name);
    w->resize(120, 80);
    if (o.owner) zelnor::shell::SetOwnerWindow(w.get(), named(o.owner));
    w->setWindowModality(o.modality);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get())) << name;
  }
  std::vector<QWindow*> focused;
  const QMetaObject::Connection watch = QObject::connect(
      qApp, &QGuiApplication::focusWindowChanged, [&](QWindow* w) { focused.push_back(w); });
  for (const auto& [activated, keeper] : c.activations) {
    QWindow* target = named(activated)->windowHandle();
    ASSERT_NE(QGuiApplication::focusWindow(), target) << activated << " is active already";
    focused.clear();
    named(activated)->activateWindow();
    // It gets the keyboard first; what that starts runs in the next rounds of events.
    ASSERT_QT_WAIT(std::count(focused.begin(), focused.end(), target) > 0, 10000) << activated;
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::focusWindow(), named(keeper)->windowHandle())
        << activated << " activated: " << keeper << " should have the keyboard";
  }
  QObject::disconnect(watch);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModalKeyboardTest,
    ::testing::Values(
        KeyboardCase{"AQuestion",
                     {{"other", Qt::NonModal, nullptr}, {"question", Qt::ApplicationModal, "main"}},
                     {{"main", "question"}, {"other", "question"}}},
        // Modal for its owner only: the other windows keep theirs.
        KeyboardCase{"AnOptionWindow",
                     {{"other", Qt::NonModal, nullptr}, {"options", Qt::WindowModal, "main"}},
                     {{"main", "options"}, {"other", "other"}, {"options", "options"}}},
        // The innermost modal window takes it, from each window it blocks.
        KeyboardCase{"AQuestionOfTheOptionWindow",
                     {{"options", Qt::WindowModal, "main"}, {"question", Qt::ApplicationModal, "options"}},
                     {{"main", "question"}, {"options", "question"}}},
        KeyboardCase{"AnOptionWindowOfAnOptionWindow",
                     {{"options", Qt::WindowModal, "main"}, {"more", Qt::WindowModal, "options"}},
                     {{"main", "more"}, {"options", "more"}}},
        // A modal window's own windows are not blocked by it.
        KeyboardCase{"AToolOfTheOptionWindow",
                     {{"options", Qt::WindowModal, "main"}, {"tool", Qt::NonModal, "options"}},
                     {{"main", "options"}, {"tool", "tool"}}},
        // Of two questions the last one opened blocks the first, never the other way round.
        KeyboardCase{"TwoQuestions",
                     {{"first", Qt::ApplicationModal, "main"}, {"second", Qt::ApplicationModal, "main"}},
                     {{"first", "second"}, {"main", "second"}}}),
    [](const ::testing::TestParamInfo<KeyboardCase>& info) { return std::string(info.param.name); });

}  // namespace
