// Every window the program places beside or over its main window opens on the screen that
// holds the main window: the engineer window, the popups (the main window's own and one it
// owns), the updater and the Google sign-in browser. Three offscreen screens side by side
// (screens.json): "small" 800x600, "laptop" 1280x800 lower by 100 pixels, "wide" 1920x1080.
// The main window goes to each edge and corner of a screen, and partly past the corners; each
// window must lie inside the screen's available area (its top-left corner there when it is the
// bigger), and where its intended place fits, it must be there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "../formsx/google_signin_test_util.h"
#include "app/pc_program_app.h"
#include "app/updater_dlg.h"
#include "fake_tray_icon.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "forms/engineer_dlg.h"
#include "forms/google_form_dlg.h"
#include "forms/select_popup_dlg.h"
#include "main_dlg/main_dlg.h"
#include "placement_table.h"
#include "screenshot.h"
#include "shell/message_box.h"

// Rectangles in failure messages as (x,y wxh).
void PrintTo(const QRect& r, std::ostream* os) {
  *os << "(" << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << ")";
}

namespace fake = zelnor::testing::fakecore;

namespace {

using zelnor_test::CentredOn;
using zelnor_test::OnArea;
using Case = zelnor_test::PlacementCase;

QScreen* Screen(const char* name) { return zelnor_test::ScreenNamed(name); }
std::string Str(const QRect& r) { return zelnor_test::RectText(r); }

// The frame of the modal window `open` shows, read once its loop runs; the window is then
// closed with its close box.
QRect ModalFrame(const std::function<void()>& open) {
  QRect frame;
  bool seen = false;
  QTimer::singleShot(0, [&] {
    QWidget* window = QApplication::activeModalWidget();
    if (!window) return;
    seen = true;
    frame = window->frameGeometry();
    window->close();
  });
  open();
  EXPECT_TRUE(seen) << "no modal window opened";
  return frame;
}

class Placement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake::Reset();
    const char* bin = std::getenv("ZELNOR_BIN_DIR");
    ASSERT_TRUE(theApp.m_StringTable.InitStringTable(QString::fromUtf8(bin ? bin : ".") + "/string/string_table.xml"));
    SetMessageBoxHandler([](const QString&) { return IDOK; });
    main_ = new CZelnorPCProgramDlg();
    main_->SetTrayIcon(std::make_unique<zelnor_test::FakeTrayIcon>());
    theApp.SetMainWnd(main_);
    ASSERT_TRUE(main_->Create());
    ASSERT_TRUE(main_->m_pEngineerDlg);
  }
  static void TearDownTestSuite() {
    if (main_) main_->ExitProgram(TRUE);
    theApp.SetMainWnd(nullptr);
    delete main_;
    main_ = nullptr;
    SetMessageBoxHandler({});
    fake::Reset();
  }

  // The main window's frame at `at` (its top-left corner), once the move has arrived.
  static QRect MoveMain(QPoint at) {
    main_->move(at);
    EXPECT_TRUE(QTest::qWaitFor([at] { return main_->frameGeometry().topLeft() == at; }, 10000));
    return main_->frameGeometry();
  }

  static CZelnorPCProgramDlg* main_;
};

CZelnorPCProgramDlg* Placement::main_ = nullptr;

class PlacementTable : public Placement, public ::testing::WithParamInterface<Case> {};

TEST_P(PlacementTable, EveryWindowOpensOnTheMainWindowsScreen) {
  const Case& c = GetParam();
  QScreen* screen = Screen(c.screen);
  ASSERT_NE(screen, nullptr) << "no screen " << c.screen << " (screens.json)";
  const QRect area = screen->availableGeometry();
  const QSize mainSize = main_->frameGeometry().size();
  const QRect mainFrame = MoveMain(zelnor_test::MainWindowPlace(c, area, mainSize));
  SCOPED_TRACE("main window " + Str(mainFrame) + " on " + c.screen + " " + Str(area));

  // The engineer window follows the main window while hidden and is shown where it went:
  // 5 pixels right of it, else left of it, where that fits.
  CEngineerDlg* engineer = main_->m_pEngineerDlg;
  engineer->show();
  QCoreApplication::processEvents();
  const QRect eng = engineer->frameGeometry();
  EXPECT_TRUE(OnArea(eng, area)) << "engineer window";
  const QRect right(mainFrame.right() + 1 + 5, mainFrame.top(), eng.width(), eng.height());
  const QRect left(mainFrame.left() - 5 - eng.width(), mainFrame.top(), eng.width(), eng.height());
  if (area.contains(right)) {
    EXPECT_EQ(eng, right) << "room on the right";
  } else if (area.contains(left)) {
    EXPECT_EQ(eng, left) << "room on the left only";
  }
  engineer->hide();

  // The popups, the updater and the sign-in browser: centred on the main window where that fits.
  CSelectPopupDlg owned(main_);
  google_test::UseScriptedViews views;
  theApp.m_UserSetting.m_UserSetting.GoogleLoggedIn = 0;
  theApp.m_UserSetting.m_UserSetting.NetworkConnected = 1;  // offline no sign-in opens
  // The sign-in browser (480x640) is taller than the small screen: it must still lie whole on
  // it, smaller, rather than start at the top and run past the bottom.
  const struct {
    const char* name;
    std::function<void()> open;
    bool whole;
  } windows[] = {
      {"main window's popup",
       [] { main_->m_ConfirmPopup.ShowPopup(QStringLiteral("Allow?"), POPUP_TYPE_YES_NO, FALSE); }, false},
      {"popup it owns", [&owned] { owned.ShowPopup(QStringLiteral("Install?"), POPUP_TYPE_ONE_BUTTON, FALSE); },
       false},
      {"updater",
       [] {
         CUpdaterDlg updater;
         updater.DoModal();
       },
       false},
      {"sign-in browser", [] { main_->GoogleForm()->OnBnClickedButtonGoogleLogin(); }, true},
  };
  for (const auto& w : windows) {
    const QRect frame = ModalFrame(w.open);
    EXPECT_TRUE(OnArea(frame, area)) << w.name;
    if (w.whole) EXPECT_TRUE(area.contains(frame)) << w.name << " " << Str(frame) << " runs off " << Str(area);
    const QRect centred = CentredOn(mainFrame, frame.size());
    if (area.contains(centred)) EXPECT_EQ(frame, centred) << w.name << " has room over the main window";
  }
}

std::vector<Case> Cases() {
  std::vector<Case> cases = zelnor_test::PlacementCases(100);
  cases.push_back({"wide_BottomRight", "wide", 1, 1, 0});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Screens, PlacementTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// The table's wide cases place the engineer window beside the main window; these say so, so
// that the table cannot pass by never reaching that branch.
TEST_F(Placement, TheWideScreenHasRoomBesideTheMainWindow) {
  QScreen* wide = Screen("wide");
  ASSERT_NE(wide, nullptr);
  const QRect area = wide->availableGeometry();
  const QRect mainFrame = MoveMain(area.topLeft() + QPoint(0, 300));
  CEngineerDlg* engineer = main_->m_pEngineerDlg;
  engineer->show();
  QCoreApplication::processEvents();
  EXPECT_EQ(engineer->frameGeometry().topLeft(), QPoint(mainFrame.right() + 1 + 5, mainFrame.top()));
  MoveMain(QPoint(area.right() + 1 - mainFrame.width(), area.top() + 300));
  EXPECT_EQ(engineer->frameGeometry().topLeft(),
            QPoint(main_->frameGeometry().left() - 5 - engineer->frameGeometry().width(), area.top() + 300))
      << "the shown engineer window follows the main window to its left";
  engineer->hide();
}

// The sign-in browser keeps its 480x640 where the screen has room and shrinks to the small
// screen's 600 pixels of height otherwise, its page with the same 10-pixel margin under the band.
TEST_F(Placement, TheSignInBrowserFitsEachScreen) {
  google_test::UseScriptedViews views;
  const struct {
    const char* screen;
    QSize size;
  } cases[] = {{"small", {480, 600}}, {"laptop", {480, 640}}, {"wide", {480, 640}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    QScreen* screen = Screen(c.screen);
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    MoveMain(CentredOn(area, main_->frameGeometry().size()).topLeft());
    QRect placed, page;
    google_test::WhenBrowserShown([&](CGoogleOAuthDlg& dlg, google_test::ScriptedView& view) {
      placed = dlg.frameGeometry();
      page = view.Widget()->geometry();
    });
    theApp.m_UserSetting.m_UserSetting.GoogleLoggedIn = 0;
    theApp.m_UserSetting.m_UserSetting.NetworkConnected = 1;
    main_->GoogleForm()->OnBnClickedButtonGoogleLogin();
    EXPECT_EQ(placed.size(), c.size);
    EXPECT_TRUE(area.contains(placed)) << Str(placed) << " runs off " << Str(area);
    // 10 pixels inside the area under the title band.
    const int band = CGoogleOAuthDlg::kTitleBandHeight;
    EXPECT_EQ(page, QRect(QPoint(10, band + 10), c.size - QSize(20, band + 20)));
  }
}

// With the main window hidden (in the tray), a popup opens in the middle of the main window's
// screen; with none yet (the start-up's update question), in the middle of the primary screen.
TEST_F(Placement, WithoutAMainWindowInSightPopupsOpenInTheScreensMiddle) {
  QScreen* laptop = Screen("laptop");
  ASSERT_NE(laptop, nullptr);
  MoveMain(laptop->availableGeometry().topLeft() + QPoint(10, 10));
  main_->hide();
  const QRect popup =
      ModalFrame([] { main_->m_ConfirmPopup.ShowPopup(QStringLiteral("Allow?"), POPUP_TYPE_YES_NO, FALSE); });
  main_->show();
  EXPECT_EQ(popup, CentredOn(laptop->availableGeometry(), popup.size()));

  theApp.SetMainWnd(nullptr);
  const QRect updater = ModalFrame([] {
    CUpdaterDlg dlg;
    dlg.DoModal();
  });
  theApp.SetMainWnd(main_);
  EXPECT_EQ(updater, CentredOn(QGuiApplication::primaryScreen()->availableGeometry(), updater.size()));
}

// A picture of the laptop screen (1280x800) with the main window in its middle and the engineer
// window shown: both whole, the engineer window's CLOSE button on the screen.
TEST_F(Placement, PictureOfTheEngineerWindowBesideTheMainWindow) {
  QScreen* laptop = Screen("laptop");
  ASSERT_NE(laptop, nullptr);
  const QRect area = laptop->availableGeometry();
  const QRect mainFrame = MoveMain(CentredOn(area, main_->frameGeometry().size()).topLeft());
  CEngineerDlg* engineer = main_->m_pEngineerDlg;
  engineer->show();
  QCoreApplication::processEvents();

  QImage screen(area.size(), QImage::Format_RGB32);
  screen.fill(QColor(0x2f, 0x4f, 0x6f));
  QPainter painter(&screen);
  painter.translate(-area.topLeft());
  for (QWidget* window : std::vector<QWidget*>{main_, engineer}) {
    painter.fillRect(window->frameGeometry(), QColor(0x20, 0x20, 0x20));  // the frame's margins
    painter.drawPixmap(window->geometry().topLeft(), window->grab());
  }
  painter.end();
  const std::string path = zelnor_test::ScreenshotPath("placement-engineer-1280x800.png");
  EXPECT_TRUE(screen.save(QString::fromStdString(path)));
  zelnor_test::WriteChecklist(path, "A 1280x800 screen: the main window (" + Str(mainFrame) +
                                        ") in its middle and the engineer window (" +
                                        Str(engineer->frameGeometry()) +
                                        ") whole on the screen, its CLOSE button at the bottom right visible.\n");
  EXPECT_TRUE(OnArea(engineer->frameGeometry(), area));
  engineer->hide();
}

}  // namespace
