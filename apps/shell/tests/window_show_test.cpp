// Showing a window again after a hide (offscreen): normal, never minimised, and where it was,
// also after a move that was not the program's own (the window manager's, which Qt does not
// count as a placement: a dialog would centre itself again); fitted onto the screen when none
// holds it any more. And the owner a dialog gets for the window manager.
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

#include <memory>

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

}  // namespace
