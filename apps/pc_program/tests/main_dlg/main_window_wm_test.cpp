// The main window under a real window manager (xfwm4 on the Xorg dummy server), as a user moves
// and sizes it: a tap on its title band leaves it where it is, a drag on the band moves it by
// exactly the pointer's offset, and its size is fixed for the window manager too.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <memory>

#include "app/pc_program_app.h"
#include "fake_tray_icon.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "main_dlg/main_dlg.h"
#include "qt_wait.h"
#include "screenshot.h"
#include "window_drag_check.h"
#include "window_manager.h"

namespace {

namespace fakecore = zelnor::testing::fakecore;
namespace wm = zelnor::testing;

uint64_t Id(const QWidget* w) { return static_cast<uint64_t>(w->winId()); }

class MainWindowUnderWindowManager : public wm::WindowManagerTest {
 protected:
  static void SetUpTestSuite() {
    WindowManagerTest::SetUpTestSuite();
    ASSERT_TRUE(GetAppStringTable().InitStringTable(QCoreApplication::applicationDirPath() +
                                                    "/string/string_table.xml"));
    GetAppStringTable().SetLanguage(1);
  }
  void SetUp() override {
    WindowManagerTest::SetUp();
    fakecore::Reset();
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
    dlg_->SetTrayIcon(std::make_unique<zelnor_test::FakeTrayIcon>());
    theApp.SetMainWnd(dlg_.get());
    ASSERT_TRUE(dlg_->Create());
    dlg_->move(300, 200);
    ASSERT_QT_WAIT(wm::WindowWmState(Id(dlg_.get())) == wm::WmState::Normal, 10000);
    ASSERT_TRUE(wm::SyncWithWindowManager());
    ASSERT_QT_WAIT(dlg_->frameGeometry() == wm::FrameOf(dlg_.get()), 10000);
  }
  void TearDown() override {
    fakecore::Reset();
    theApp.SetMainWnd(nullptr);
    QCoreApplication::sendPostedEvents();
    dlg_.reset();
  }

  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
};

TEST_F(MainWindowUnderWindowManager, OnlyADragOnTheBandMovesItAndByThePointer) {
  // In the title band, off its buttons.
  const QPoint spot(300, 18);
  ASSERT_EQ(qobject_cast<QAbstractButton*>(dlg_->childAt(spot)), nullptr);
  const QPoint at = wm::FrameOf(dlg_.get()).topLeft() + spot;
  ASSERT_NO_FATAL_FAILURE(wm::CheckATapLeavesItWhereItWas(dlg_.get(), at));
  ASSERT_NO_FATAL_FAILURE(wm::CheckADragMovesItByThePointer(dlg_.get(), at, QPoint(150, 100)));
  ASSERT_NO_FATAL_FAILURE(wm::CheckADragMovesItByThePointer(dlg_.get(), at + QPoint(150, 100), QPoint(-90, 60)));
  const QRect frame = wm::FrameOf(dlg_.get());
  QGuiApplication::primaryScreen()->grabWindow(0).copy(frame.adjusted(-300, -260, 40, 40)).save(
      QString::fromStdString(zelnor_test::ScreenshotPath("main-window-dragged-wm.png")));
  zelnor_test::WriteChecklist("main-window-dragged-wm",
                              "The main window whole, with its rounded corners, 60 pixels right and 160 down from "
                              "where it opened (the black area at the top left), after a tap and two drags on "
                              "its title band; the pointer rests on the band.");
}

// Its size is the skin's: the window manager is told it cannot change it, and does not.
TEST_F(MainWindowUnderWindowManager, ItsSizeIsFixed) {
  const QSize size = dlg_->size();
  EXPECT_TRUE(size == QSize(742, 445)) << wm::Shown(dlg_->geometry());
  EXPECT_EQ(wm::NormalHintsLimits(Id(dlg_.get())),
            (wm::SizeLimits{size.width(), size.height(), size.width(), size.height()}));
  wm::RequestSize(Id(dlg_.get()), size.width() + 50, size.height() + 50);
  ASSERT_TRUE(wm::SyncWithWindowManager());
  QCoreApplication::processEvents();
  EXPECT_TRUE(wm::FrameOf(dlg_.get()).size() == size) << wm::Shown(wm::FrameOf(dlg_.get()));
  EXPECT_TRUE(dlg_->size() == size) << wm::Shown(dlg_->geometry());
}

}  // namespace
