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
#include "screenshot.h"
#include "shell/message_box.h"

// Rectangles in failure messages as (x,y wxh).
void PrintTo(const QRect& r, std::ostream* os) {
  *os << "(" << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << ")";
}

namespace fake = zelnor::testing::fakecore;

namespace {

QScreen* Screen(const char* name) {
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen->name() == QLatin1String(name)) return screen;
  }
  return nullptr;
}

std::string Str(const QRect& r) {
  std::ostringstream os;
  PrintTo(r, &os);
  return os.str();
}

// `frame` inside `area`; along a side where it is the longer, starting where the area starts.
::testing::AssertionResult OnArea(const QRect& frame, const QRect& area) {
  const auto fits = [](int start, int length, int low, int room) {
    return length > room ? start == low : start >= low && start + length <= low + room;
  };
  if (fits(frame.x(), frame.width(), area.x(), area.width()) &&
      fits(frame.y(), frame.height(), area.y(), area.height())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "frame " << Str(frame) << " is off the area " << Str(area);
}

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

// A window of `size` centred on `over` (integer halves).
QRect CentredOn(const QRect& over, const QSize& size) {
  return QRect(over.x() + (over.width() - size.width()) / 2, over.y() + (over.height() - size.height()) / 2,
               size.width(), size.height());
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

// Where the main window goes on `screen`: -1 at the left (top) edge, 0 in the middle, 1 at the
// right (bottom) edge; `past` pixels beyond the edges it touches.
struct Case {
  std::string name;
  const char* screen;
  int h;
  int v;
  int past;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlacementTable : public Placement, public ::testing::WithParamInterface<Case> {};

TEST_P(PlacementTable, EveryWindowOpensOnTheMainWindowsScreen) {
  const Case& c = GetParam();
  QScreen* screen = Screen(c.screen);
  ASSERT_NE(screen, nullptr) << "no screen " << c.screen << " (screens.json)";
  const QRect area = screen->availableGeometry();
  const QSize mainSize = main_->frameGeometry().size();
  const auto along = [&](int where, int low, int room, int length) {
    return where < 0 ? low - c.past : where > 0 ? low + room - length + c.past : low + (room - length) / 2;
  };
  const QRect mainFrame = MoveMain(QPoint(along(c.h, area.x(), area.width(), mainSize.width()),
                                          along(c.v, area.y(), area.height(), mainSize.height())));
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
  const struct {
    const char* name;
    std::function<void()> open;
  } windows[] = {
      {"main window's popup",
       [] { main_->m_ConfirmPopup.ShowPopup(QStringLiteral("Allow?"), POPUP_TYPE_YES_NO, FALSE); }},
      {"popup it owns", [&owned] { owned.ShowPopup(QStringLiteral("Install?"), POPUP_TYPE_ONE_BUTTON, FALSE); }},
      {"updater",
       [] {
         CUpdaterDlg updater;
         updater.DoModal();
       }},
      {"sign-in browser", [] { main_->GoogleForm()->OnBnClickedButtonGoogleLogin(); }},
  };
  for (const auto& w : windows) {
    const QRect frame = ModalFrame(w.open);
    EXPECT_TRUE(OnArea(frame, area)) << w.name;
    const QRect centred = CentredOn(mainFrame, frame.size());
    if (area.contains(centred)) EXPECT_EQ(frame, centred) << w.name << " has room over the main window";
  }
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const char* const across[] = {"Left", "", "Right"};
  const char* const down[] = {"Top", "", "Bottom"};
  for (const char* screen : {"small", "laptop"}) {
    for (int v = -1; v <= 1; ++v) {
      for (int h = -1; h <= 1; ++h) {
        std::string where = std::string(down[v + 1]) + across[h + 1];
        cases.push_back({std::string(screen) + "_" + (where.empty() ? "Middle" : where), screen, h, v, 0});
        if (h != 0 && v != 0) cases.push_back({std::string(screen) + "_" + where + "Past", screen, h, v, 100});
      }
    }
  }
  // Room for the engineer window beside the main window: on its right, or on its left only.
  cases.push_back({"wide_Left", "wide", -1, 0, 0});
  cases.push_back({"wide_Right", "wide", 1, 0, 0});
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
