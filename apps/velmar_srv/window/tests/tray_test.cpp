// The tray through the recording fake: the icon and tip of the state, the balloons, the menu
// of a right click and where it opens on a small screen, the start hidden in the tray and the
// hide to the tray.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTest>

#include "fake_tray_icon.h"
#include "srv_option_dialog.h"
#include "srv_window_fixture.h"

namespace {

using srv_test::ServerWindow;
using zelnor_test::FakeTrayIcon;

class ServerTray : public ServerWindow {
 protected:
  void SetUp() override {
    beforeInit_ = [this](srv_test::RecordingDlg& dlg) {
      auto tray = std::make_unique<FakeTrayIcon>();
      tray_ = tray.get();
      dlg.SetTrayIcon(std::move(tray));
      dlg.m_bStartInTray = startInTray_;
    };
  }

  QString T(SrvText key) const { return dlg_->Text(key); }

  // The ids of the menu's entries after a right click (empty: no menu).
  std::vector<UINT> RightClickMenu() {
    EXPECT_TRUE(tray_->Click(WM_RBUTTONDOWN));
    std::vector<UINT> ids;
    if (!tray_->menu) return ids;
    for (QAction* action : tray_->menu->actions()) ids.push_back(action->isSeparator() ? 0 : action->data().toUInt());
    return ids;
  }

  FakeTrayIcon* tray_ = nullptr;
  BOOL startInTray_ = FALSE;
};

TEST_F(ServerTray, IconAndTipFollowTheConnection) {
  StartWindow();
  ASSERT_TRUE(tray_->added);
  const QString running = T(SrvText::T00051_2);
  const QString longName(200, QLatin1Char('x'));
  const struct {
    const char* state;
    bool connected;
    QString device;
    int icon;
    QString tip;
  } cases[] = {
      {"idle", false, {}, 1209, T(SrvText::T00051_1) + "(\"" + T(SrvText::T00051_3) + "\")\n" + running},
      // No empty parentheses, and no blank before the line break.
      {"admitted, before the tablet's name", true, {}, 1210, "Zelnor Windows Server\n" + running},
      {"named", true, QStringLiteral("Tab"), 1210, "Zelnor Windows Server (Tab)\n" + running},
      {"a long name, cut", true, longName, 1210,
       ("Zelnor Windows Server (" + longName + ")\n" + running).left(127)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    dlg_->m_bConnected = c.connected;
    dlg_->m_strDeviceName = c.device;
    dlg_->UpdateTrayIcon();
    EXPECT_EQ(tray_->iconId, c.icon);
    EXPECT_EQ(tray_->toolTip, c.tip);
  }

  dlg_->m_fUSBDeviceConnected = 1;
  dlg_->UpdateTrayIcon();
  EXPECT_EQ(tray_->iconId, 1211);
  dlg_->m_fUSBDeviceConnected = 0;
  dlg_->m_bConnected = false;

  dlg_->CloseProgram();
  EXPECT_FALSE(tray_->added);
  EXPECT_EQ(tray_->Ops().back(), "Delete");
}

// The "disconnected" balloon only while no tablet is connected; its tip stays until the next
// refresh.
TEST_F(ServerTray, DisconnectedBalloonOnlyWithoutATablet) {
  StartWindow();
  dlg_->m_bConnected = true;
  dlg_->ShowDisconnectedBalloon();
  EXPECT_TRUE(tray_->balloons.empty());
  dlg_->m_bConnected = false;
  dlg_->ShowDisconnectedBalloon();
  ASSERT_EQ(tray_->balloons.size(), 1u);
  EXPECT_EQ(tray_->balloons[0].title, T(SrvText::T00020));
  EXPECT_EQ(tray_->balloons[0].text, T(SrvText::T00014));
  EXPECT_EQ(tray_->balloons[0].timeoutMs, 500);
  EXPECT_GE(tray_->balloons[0].shownMs, 5000) << "long enough to read";
  EXPECT_EQ(tray_->toolTip, T(SrvText::T00014));
  dlg_->HideBalloon();
  ASSERT_EQ(tray_->balloons.size(), 2u);
  EXPECT_TRUE(tray_->balloons[1].title.isEmpty() && tray_->balloons[1].text.isEmpty());
}

// The host shows the item's icon beside a notification: when a tablet goes, the icon says so
// before the "disconnected" balloon goes out.
TEST_F(ServerTray, DisconnectSetsTheIconBeforeItsBalloon) {
  StartWindow();
  dlg_->m_bConnected = true;
  dlg_->m_strDeviceName = QStringLiteral("Tab");
  dlg_->UpdateTrayIcon();
  ASSERT_EQ(tray_->iconId, 1210);
  const size_t from = tray_->calls.size();
  dlg_->OnClose();
  int iconAtBalloon = 0;
  bool balloon = false;
  for (size_t i = from; i < tray_->calls.size() && !balloon; ++i) {
    const FakeTrayIcon::Call& call = tray_->calls[i];
    if (call.op == "SetIcon") iconAtBalloon = call.n;
    balloon = call.op == "ShowBalloon" && call.b == T(SrvText::T00014);
  }
  ASSERT_TRUE(balloon) << "no disconnected balloon";
  EXPECT_EQ(iconAtBalloon, 1209) << "the balloon went out with the connected icon";
  EXPECT_EQ(tray_->iconId, 1209);
}

struct MenuCase {
  const char* name;
  bool connected;
  bool downloading;
  std::vector<UINT> ids;  // 0 for the separator
};

class TrayMenu : public ServerTray, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(TrayMenu, FollowsTheStateOfTheRightClick) {
  const MenuCase& c = GetParam();
  StartWindow();
  // A first click of the other state: the menu is built again for the second.
  dlg_->m_bConnected = !c.connected;
  RightClickMenu();
  dlg_->m_bConnected = c.connected;
  dlg_->m_strDeviceName = QStringLiteral("Tab");
  dlg_->m_bDownloading = c.downloading;
  EXPECT_EQ(RightClickMenu(), c.ids);
  if (c.ids.empty()) return;
  const QAction* state = tray_->menu->actions().front();
  EXPECT_FALSE(state->isEnabled());
  EXPECT_EQ(state->text(), c.connected ? T(SrvText::T00047) + " Tab" : T(SrvText::T00008));
  EXPECT_EQ(tray_->menu->actions().back()->text(), T(SrvText::T00048) + "(&X)");
  dlg_->m_bConnected = false;
}

INSTANTIATE_TEST_SUITE_P(
    States, TrayMenu,
    ::testing::Values(MenuCase{"Idle", false, false, {32789, 32792, 32791, 32793, 0, 32794}},
                      MenuCase{"Connected", true, false, {32789, 32790, 32792, 32791, 32793, 0, 32794}},
                      MenuCase{"Downloading", false, true, {}},
                      MenuCase{"DownloadingConnected", true, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The menu follows the state without a right click (a status-notifier host shows it whenever it
// likes): the tablet's connection and its end, and no menu during a download.
TEST_F(ServerTray, MenuFollowsTheStateWithoutAClick) {
  StartWindow();
  const auto ids = [this] {
    QCoreApplication::sendPostedEvents(dlg_.get(), QEvent::MetaCall);
    std::vector<UINT> out;
    if (!tray_->menu) return out;
    for (QAction* action : tray_->menu->actions()) out.push_back(action->isSeparator() ? 0 : action->data().toUInt());
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<UINT>{32789, 32792, 32791, 32793, 0, 32794}));
  dlg_->m_bConnected = true;
  dlg_->m_strDeviceName = QStringLiteral("Tab");
  dlg_->UpdateTrayIcon();
  EXPECT_EQ(ids(), (std::vector<UINT>{32789, 32790, 32792, 32791, 32793, 0, 32794}));
  EXPECT_EQ(tray_->menu->actions().front()->text(), T(SrvText::T00047) + " Tab");
  dlg_->m_bDownloading = TRUE;
  dlg_->UpdateTrayMenu();
  EXPECT_TRUE(ids().empty()) << "no menu while an installer downloads";
  dlg_->m_bDownloading = FALSE;
  dlg_->m_bConnected = false;
  dlg_->UpdateTrayIcon();
  EXPECT_EQ(ids(), (std::vector<UINT>{32789, 32792, 32791, 32793, 0, 32794}));
}

// While the option window disables the main window the menu still opens and works: Option
// brings the open window forward as it is (its page kept, not loaded again); Exit asks, and
// refused the main window stays disabled under the option window.
TEST_F(ServerTray, MenuWorksWhileTheOptionWindowIsOpen) {
  StartWindow();
  dlg_->show();
  CDlgOptMain* options = dlg_->OptionWindow();
  ASSERT_NE(options, nullptr);
  options->show();
  options->SelectPage(1);
  dlg_->setEnabled(false);  // as the Option button leaves it

  EXPECT_TRUE(tray_->RightClickAt(QPoint(300, 300)));
  ASSERT_NE(tray_->menu, nullptr);
  EXPECT_TRUE(tray_->menu->isVisible());
  EXPECT_TRUE(tray_->menu->isEnabled());
  tray_->menu->close();

  options->showMinimized();
  dlg_->OnCommand(ID_TRAY_OPTION);
  EXPECT_TRUE(dlg_->hooks.empty()) << "not opened again";
  EXPECT_TRUE(options->isVisible());
  EXPECT_FALSE(options->isMinimized()) << "brought forward";
  EXPECT_EQ(options->CurrentPage(), 1);

  dlg_->OnCommand(ID_TRAY_EXIT);
  EXPECT_EQ(dlg_->hooks, std::vector<std::string>{"exit"});
  EXPECT_FALSE(dlg_->isEnabled());
  options->hide();
  dlg_->setEnabled(true);
}

// Information chosen while its dialog is open brings that dialog forward, not a second one.
TEST_F(ServerTray, InformationWhileItsDialogIsOpenBringsItForward) {
  StartWindow();
  dlg_->realInfoDialog = true;
  QWidget* open = nullptr;
  size_t infosWhileOpen = 0;
  QTimer::singleShot(0, [&] {
    open = QApplication::activeModalWidget();
    if (!open) return;
    open->showMinimized();
    dlg_->OnCommand(ID_TRAY_INFO);
    infosWhileOpen = dlg_->hooks.size();
    EXPECT_EQ(QApplication::activeModalWidget(), open);
    EXPECT_FALSE(open->isMinimized()) << "brought forward";
    if (auto* dialog = qobject_cast<QDialog*>(open)) dialog->done(kPopupOk);
  });
  dlg_->OnCommand(ID_TRAY_INFO);
  ASSERT_NE(open, nullptr) << "the information dialog did not open";
  EXPECT_EQ(infosWhileOpen, 1u);
  EXPECT_EQ(dlg_->hooks, std::vector<std::string>{"info"});
}

// An entry of the menu is the command of its id.
TEST_F(ServerTray, MenuEntryRunsItsCommand) {
  StartWindow();
  RightClickMenu();
  QAction* exit = tray_->menu->actions().back();
  exit->trigger();
  ASSERT_TRUE(QTest::qWaitFor([this] { return !dlg_->hooks.empty(); }, 5000));
  EXPECT_EQ(dlg_->hooks, std::vector<std::string>{"exit"});
}

// Where the tray's icon sits: the pointer of the right click, as a fraction of the screen's
// available area (the tests' screen is 640 x 480, small_screen.json).
struct CornerCase {
  const char* name;
  double x;
  double y;
};

class TrayMenuPlace : public ServerTray, public ::testing::WithParamInterface<CornerCase> {};

// The menu opens whole on the screen with its own size, next to the pointer: at the first right
// click after the start, and again after it grew with a tablet's connection (its name and the
// Disconnect entry).
TEST_P(TrayMenuPlace, OpensWholeWithItsOwnSizeFirstAndAfterItGrew) {
  StartWindow();
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect area = screen->availableGeometry();
  ASSERT_LE(area.width(), 800) << "the tests' screen is a small one";
  const QPoint at(area.x() + static_cast<int>(GetParam().x * (area.width() - 1)),
                  area.y() + static_cast<int>(GetParam().y * (area.height() - 1)));
  const auto open = [&](const char* when) {
    SCOPED_TRACE(when);
    QSize size;
    EXPECT_TRUE(tray_->RightClickAt(at));
    QMenu* menu = tray_->menu;
    if (!menu || !menu->isVisible()) {
      ADD_FAILURE() << "no menu opened";
      return size;
    }
    const QRect placed = menu->geometry();
    EXPECT_TRUE(area.contains(placed)) << "menu " << placed.x() << "," << placed.y() << " " << placed.width()
                                       << "x" << placed.height();
    EXPECT_EQ(placed.size(), menu->sizeHint()) << "the size of its own entries";
    EXPECT_TRUE(placed.adjusted(-1, -1, 1, 1).contains(at)) << "next to the pointer";
    EXPECT_FALSE(placed.contains(at)) << "the button's release falls beside it";
    size = placed.size();
    menu->close();
    return size;
  };
  const QSize first = open("first right click");
  dlg_->m_bConnected = true;
  dlg_->m_strDeviceName = QStringLiteral("Galaxy Tab S9 Ultra of the design team");
  const QSize grown = open("after a tablet connected");
  EXPECT_GT(grown.height(), first.height());
  EXPECT_GT(grown.width(), first.width());
  dlg_->m_bConnected = false;
  EXPECT_EQ(open("after it disconnected"), first);
}

INSTANTIATE_TEST_SUITE_P(Corners, TrayMenuPlace,
                         ::testing::Values(CornerCase{"BottomRight", 1, 1}, CornerCase{"TopRight", 1, 0},
                                           CornerCase{"BottomLeft", 0, 1}, CornerCase{"TopLeft", 0, 0},
                                           CornerCase{"MiddleOfTheBottom", 0.5, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started with "-startup": nothing shows the window, not the tray's single click either,
// until a double click; from then on it shows normally.
TEST_F(ServerTray, StartInTrayHidesUntilADoubleClick) {
  startInTray_ = TRUE;
  StartWindow();
  dlg_->show();
  EXPECT_FALSE(dlg_->isVisible());
  tray_->Click(WM_LBUTTONDOWN);
  EXPECT_FALSE(dlg_->isVisible());
  dlg_->Set_MainDlgShow();
  EXPECT_FALSE(dlg_->isVisible());
  tray_->Click(WM_LBUTTONDBLCLK);
  EXPECT_TRUE(dlg_->isVisible());
  dlg_->hide();
  dlg_->show();
  EXPECT_TRUE(dlg_->isVisible());
}

// The hide button and Alt+F4 hide a visible window with the tray text as balloon; Alt+F4 on a
// hidden window does nothing.
TEST_F(ServerTray, HideToTrayShowsTheTrayText) {
  StartWindow();
  dlg_->show();
  dlg_->WindowProc(WM_COMMAND, IDC_BNT_HIDE, 0);
  EXPECT_FALSE(dlg_->isVisible());
  ASSERT_EQ(tray_->balloons.size(), 1u);
  EXPECT_EQ(tray_->balloons[0].title, T(SrvText::T00020));
  EXPECT_EQ(tray_->balloons[0].text, dlg_->TrayText());
  EXPECT_EQ(tray_->balloons[0].timeoutMs, 2000);
  EXPECT_GE(tray_->balloons[0].shownMs, 5000) << "long enough to read";

  dlg_->show();
  QTest::keyClick(dlg_.get(), Qt::Key_F4, Qt::AltModifier);
  EXPECT_FALSE(dlg_->isVisible());
  EXPECT_EQ(tray_->balloons.size(), 2u);
  QTest::keyClick(dlg_.get(), Qt::Key_F4, Qt::AltModifier);
  EXPECT_FALSE(dlg_->isVisible());
  EXPECT_EQ(tray_->balloons.size(), 2u);
}

}  // namespace
