// Every window the server places beside or over its main window opens on the screen that holds
// the main window: the engineering window, the option window, the Google window, the program
// information dialog, the message popup and a modal popup. Three offscreen screens side by side
// (screens.json): "small" 800x600, "laptop" 1280x800 lower by 100 pixels, "wide" 1920x1080. The
// main window goes to each edge and corner of a screen, and partly past the corners (its middle
// still on the screen); each window must lie inside the screen's available area, and where its
// intended place fits, be there. Each of them belongs to the main window for the window
// manager, and the main window comes back where it was left after a hide.
#include <QApplication>
#include <QDialog>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "display/display.h"
#include "info_test_window.h"
#include "placement_table.h"
#include "screenshot.h"
#include "srv_dlg_popup.h"
#include "srv_google_dialog.h"
#include "srv_hidden_dialog.h"
#include "srv_option_dialog.h"

namespace {

using zelnor_test::CentredOn;
using zelnor_test::OnArea;
using Case = zelnor_test::PlacementCase;

std::string Str(const QRect& r) { return zelnor_test::RectText(r); }
QScreen* Screen(const char* name) { return zelnor_test::ScreenNamed(name); }

// The frame of the modal window `open` shows, read once its loop runs; the window then ends.
QRect ModalFrame(const std::function<void()>& open) {
  QRect frame;
  bool seen = false;
  QTimer::singleShot(0, [&] {
    auto* window = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!window) return;
    seen = true;
    frame = window->frameGeometry();
    window->done(IDCANCEL);
  });
  open();
  EXPECT_TRUE(seen) << "no modal window opened";
  return frame;
}

// The real option and Google windows besides the real information and engineering dialogs.
class PlacementDlg : public srv_test::InfoDialogsDlg {
 public:
  using InfoDialogsDlg::InfoDialogsDlg;

 protected:
  void ShowOptionWindow(BOOL extend2) override { CVelmar_SrvDlg::ShowOptionWindow(extend2); }
  void ShowGoogleDialog() override { CVelmar_SrvDlg::ShowGoogleDialog(); }
};

class Placement : public srv_test::InfoTestWindow {
 protected:
  void SetUp() override {
    dlg_ = std::make_unique<PlacementDlg>(Timings());
    dlg_->SetDisplayProvider(zelnor::platform::CreateSimDisplayProvider());
    dlg_->OnInitDialog();
    dlg_->show();
  }

  // The main window's frame at `at` (its top-left corner), once the move has arrived.
  QRect MoveMain(QPoint at) {
    dlg_->move(at);
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg_->frameGeometry().topLeft() == at; }, 10000));
    return dlg_->frameGeometry();
  }

  HiddenDlg* OpenEngineering() {
    for (const char* k = kHiddenKeySequence; *k; ++k) QTest::keyClick(dlg_.get(), static_cast<Qt::Key>(*k));
    QCoreApplication::processEvents();
    return dlg_->EngineeringDialog();
  }
  // Its Close: the key sequence may open another.
  void CloseEngineering() {
    if (HiddenDlg* engineering = dlg_->EngineeringDialog()) engineering->OnBnClickedClose();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

class PlacementTable : public Placement, public ::testing::WithParamInterface<Case> {};

TEST_P(PlacementTable, EveryWindowOpensOnTheMainWindowsScreen) {
  const Case& c = GetParam();
  QScreen* screen = Screen(c.screen);
  ASSERT_NE(screen, nullptr) << "no screen " << c.screen << " (screens.json)";
  const QRect area = screen->availableGeometry();
  const QSize mainSize = dlg_->frameGeometry().size();
  const QRect mainFrame = MoveMain(zelnor_test::MainWindowPlace(c, area, mainSize));
  SCOPED_TRACE("main window " + Str(mainFrame) + " on " + c.screen + " " + Str(area));

  // The engineering window: 5 pixels right of the main window, else left of it, where that fits.
  HiddenDlg* engineering = OpenEngineering();
  ASSERT_NE(engineering, nullptr);
  const QRect eng = engineering->frameGeometry();
  EXPECT_TRUE(OnArea(eng, area)) << "engineering window";
  const QRect right(mainFrame.right() + 1 + 5, mainFrame.top(), eng.width(), eng.height());
  const QRect left(mainFrame.left() - 5 - eng.width(), mainFrame.top(), eng.width(), eng.height());
  if (area.contains(right)) {
    EXPECT_EQ(eng, right) << "room on the right";
  } else if (area.contains(left)) {
    EXPECT_EQ(eng, left) << "room on the left only";
  }
  CloseEngineering();

  // The others: centred on the main window where that fits.
  const auto expectOver = [&](const char* name, const QRect& frame) {
    EXPECT_TRUE(OnArea(frame, area)) << name;
    const QRect centred = CentredOn(mainFrame, frame.size());
    if (area.contains(centred)) EXPECT_EQ(frame, centred) << name << " has room over the main window";
  };
  dlg_->OnCommand(IDC_BNT_OPTION);
  ASSERT_TRUE(dlg_->OptionWindow()->isVisible());
  expectOver("option window", dlg_->OptionWindow()->frameGeometry());
  dlg_->OptionWindow()->CloseButton()->click();

  dlg_->OnCommand(IDC_BNT_GOOGLE);
  ASSERT_TRUE(dlg_->GoogleDialog()->isVisible());
  expectOver("Google window", dlg_->GoogleDialog()->frameGeometry());
  dlg_->GoogleDialog()->OnBnClickedClose();

  expectOver("information dialog", ModalFrame([this] { dlg_->OnCommand(IDC_BNT_INFO); }));
  expectOver("modal popup", ModalFrame([this] { dlg_->ShowPopup_ServerProtocolHigh(); }));

  dlg_->ShowPopupMessage(0, dlg_.get(), QStringLiteral("Zelnor"), QStringLiteral("Message"));
  expectOver("message popup", dlg_->MessagePopup()->frameGeometry());
  dlg_->HideMessagePopup();
}

// The window the modal window `open` shows belongs to, read once its loop runs; the window
// then ends.
const QWindow* ModalOwner(const std::function<void()>& open) {
  const QWindow* owner = nullptr;
  bool seen = false;
  QTimer::singleShot(0, [&] {
    auto* window = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!window) return;
    seen = true;
    owner = window->windowHandle()->transientParent();
    window->done(IDCANCEL);
  });
  open();
  EXPECT_TRUE(seen) << "no modal window opened";
  return owner;
}

// Each window is transient for the main window, so the window manager keeps it with it and
// lists it under it; the option and Google windows are modal for it, so a click on the main
// window hands the keyboard back to them.
TEST_F(Placement, EveryWindowBelongsToTheMainWindow) {
  const QWindow* main = dlg_->windowHandle();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->transientParent(), nullptr);

  HiddenDlg* engineering = OpenEngineering();
  ASSERT_NE(engineering, nullptr);
  EXPECT_EQ(engineering->windowHandle()->transientParent(), main) << "engineering window";
  CloseEngineering();

  dlg_->OnCommand(IDC_BNT_OPTION);
  ASSERT_TRUE(dlg_->OptionWindow()->isVisible());
  EXPECT_EQ(dlg_->OptionWindow()->windowHandle()->transientParent(), main) << "option window";
  EXPECT_EQ(dlg_->OptionWindow()->windowModality(), Qt::WindowModal);
  dlg_->OptionWindow()->CloseButton()->click();

  dlg_->OnCommand(IDC_BNT_GOOGLE);
  ASSERT_TRUE(dlg_->GoogleDialog()->isVisible());
  EXPECT_EQ(dlg_->GoogleDialog()->windowHandle()->transientParent(), main) << "Google window";
  EXPECT_EQ(dlg_->GoogleDialog()->windowModality(), Qt::WindowModal);
  dlg_->GoogleDialog()->OnBnClickedClose();

  EXPECT_EQ(ModalOwner([this] { dlg_->OnCommand(IDC_BNT_INFO); }), main) << "information dialog";
  EXPECT_EQ(ModalOwner([this] { dlg_->ShowPopup_ServerProtocolHigh(); }), main) << "OK popup";
  EXPECT_EQ(ModalOwner([this] { dlg_->RunAdmissionQuestion(QStringLiteral("(Tab)")); }), main) << "question";

  dlg_->ShowPopupMessage(0, dlg_.get(), QStringLiteral("Zelnor"), QStringLiteral("Message"));
  EXPECT_EQ(dlg_->MessagePopup()->windowHandle()->transientParent(), main) << "message popup";
  dlg_->HideMessagePopup();
}

// Moved by the window manager (Qt counts no placement of the program's), minimised, closed to
// the tray by the window manager's close, shown again by a second start: normal, where it was.
TEST_F(Placement, TheMainWindowComesBackNormalWhereItWasLeft) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg_.get()));
  const QPoint left = dlg_->pos() + QPoint(70, -40);
  dlg_->windowHandle()->setPosition(left);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg_->pos() == left; }, 10000));
  dlg_->WindowProc(WM_COMMAND, IDC_BNT_MINIMIZE, 0);
  ASSERT_TRUE(dlg_->isMinimized());
  dlg_->WindowProc(WM_CLOSE, 0, 0);
  ASSERT_FALSE(dlg_->isVisible());

  dlg_->ShowRunningWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg_.get()));
  EXPECT_FALSE(dlg_->isMinimized());
  EXPECT_FALSE(dlg_->windowHandle()->windowStates() & Qt::WindowMinimized);
  EXPECT_EQ(dlg_->pos(), left);

  // The hide button and a plain show (the tray's double click) keep it there too.
  dlg_->WindowProc(WM_COMMAND, IDC_BNT_HIDE, 0);
  dlg_->show();
  EXPECT_EQ(dlg_->pos(), left);
}

// The server's main window is small: 50 pixels past a corner keeps its middle on the screen.
std::vector<Case> Cases() { return zelnor_test::PlacementCases(50); }

INSTANTIATE_TEST_SUITE_P(Screens, PlacementTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// The table's wide cases place the engineering window beside the main window; these say so, so
// that the table cannot pass by never reaching that branch.
TEST_F(Placement, TheWideScreenHasRoomBesideTheMainWindow) {
  QScreen* wide = Screen("wide");
  ASSERT_NE(wide, nullptr);
  const QRect area = wide->availableGeometry();
  QRect mainFrame = MoveMain(area.topLeft() + QPoint(0, 300));
  HiddenDlg* engineering = OpenEngineering();
  ASSERT_NE(engineering, nullptr);
  EXPECT_EQ(engineering->frameGeometry().topLeft(), QPoint(mainFrame.right() + 1 + 5, mainFrame.top()));
  CloseEngineering();
  mainFrame = MoveMain(QPoint(area.right() + 1 - mainFrame.width(), area.top() + 300));
  engineering = OpenEngineering();
  ASSERT_NE(engineering, nullptr);
  EXPECT_EQ(engineering->frameGeometry().topLeft(),
            QPoint(mainFrame.left() - 5 - engineering->frameGeometry().width(), mainFrame.top()));
  CloseEngineering();
}

// A picture of the laptop screen (1280x800) with the main window in its middle and the
// engineering window open, with a band below the screen where a window off it would show.
TEST_F(Placement, PictureOfTheEngineeringWindowOnA1280x800Screen) {
  QScreen* laptop = Screen("laptop");
  ASSERT_NE(laptop, nullptr);
  const QRect area = laptop->availableGeometry();
  const QRect mainFrame = MoveMain(CentredOn(area, dlg_->frameGeometry().size()).topLeft());
  HiddenDlg* engineering = OpenEngineering();
  ASSERT_NE(engineering, nullptr);

  const QRect canvas = area.adjusted(0, 0, 0, 160);
  QImage picture(canvas.size(), QImage::Format_RGB32);
  picture.fill(QColor(0x80, 0x20, 0x20));  // off the screen
  QPainter painter(&picture);
  painter.translate(-canvas.topLeft());
  painter.fillRect(area, QColor(0x2f, 0x4f, 0x6f));
  for (QWidget* window : std::vector<QWidget*>{dlg_.get(), engineering}) {
    painter.drawPixmap(window->geometry().topLeft(), window->grab());
  }
  painter.end();
  const std::string path = zelnor_test::ScreenshotPath("srv-placement-engineering-1280x800.png");
  EXPECT_TRUE(picture.save(QString::fromStdString(path)));
  zelnor_test::WriteChecklist(path, "A 1280x800 screen (blue; red below it is off the screen): the main window (" +
                                        Str(mainFrame) + ") in its middle and the engineering window (" +
                                        Str(engineering->frameGeometry()) +
                                        ") whole on the screen, its Close button visible.\n");
  EXPECT_TRUE(OnArea(engineering->frameGeometry(), area));
  CloseEngineering();
}

}  // namespace
