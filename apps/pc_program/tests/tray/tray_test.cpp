// The main window's tray icon and menu against a recording tray and the fake core: the menu
// by connection state, the start-up icon and tooltip, balloon and tooltip cuts, the mouse
// messages, the menu handlers and the exit button that only hides.
#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "fake_tray_icon.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "log_capture.h"
#include "main_dlg/main_dlg.h"
#include "shell/icon_resource.h"
#include "shell/tray_icon.h"
#include "tray_test_util.h"

namespace {

namespace fakecore = zelnor::testing::fakecore;
using tray_test::T;
using zelnor_test::FakeTrayIcon;
using zelnor_test::LogCapture;

QImage IconImage(const QIcon& icon) { return icon.pixmap(32, 32).toImage(); }

bool Contains(const std::string& log, const QString& text) {
  return log.find(text.toStdString()) != std::string::npos;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tray_test::LoadStringTable();
    tray_test::SetDisconnected();
    fakecore::Reset();
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
    auto tray = std::make_unique<FakeTrayIcon>();
    tray_ = tray.get();
    dlg_->SetTrayIcon(std::move(tray));
  }
  void TearDown() override {
    dlg_.reset();
    tray_test::SetDisconnected();
  }

  // The menu's entries as "id:text" ("-" for the separator), and which are greyed.
  struct MenuRow {
    uint id;
    QString text;
    bool enabled;
    bool separator;
  };
  std::vector<MenuRow> Rows() const {
    std::vector<MenuRow> rows;
    for (QAction* a : dlg_->TrayMenu()->actions()) rows.push_back({a->data().toUInt(), a->text(), a->isEnabled(), a->isSeparator()});
    return rows;
  }
  // The user's choice of an entry: its command runs once the menu is done with.
  void Choose(QAction* action) {
    ASSERT_NE(action, nullptr);
    action->trigger();
    QCoreApplication::sendPostedEvents(dlg_.get(), QEvent::MetaCall);
  }
  QAction* Action(UINT id) const {
    for (QAction* a : dlg_->TrayMenu()->actions()) {
      if (!a->isSeparator() && a->data().toUInt() == id) return a;
    }
    return nullptr;
  }

  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
  FakeTrayIcon* tray_ = nullptr;
};

// A right click builds the menu with the forms in the main window's order (its navigation
// buttons'); the disconnect entry only while a tablet is connected, whose name (25
// characters: not cut) heads the menu greyed.
struct MenuCase {
  const char* name;
  bool connected;
  QString deviceName;
};

void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class TrayMenuTest : public TrayTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(TrayMenuTest, RightClickBuildsTheFormsInTheWindowsOrder) {
  const MenuCase& c = GetParam();
  if (c.connected) tray_test::SetConnected(c.deviceName);
  dlg_->AddTrayIcon();
  ASSERT_EQ(tray_->menu, dlg_->TrayMenu()) << "the tray shows the window's menu";
  ASSERT_TRUE(tray_->Click(WM_RBUTTONDOWN));

  struct Want {
    UINT id;
    QString text;
  };
  std::vector<Want> want = {{ID_TRAY_DEVICE_NAME, c.connected ? c.deviceName : T("T00008")}};
  if (c.connected) want.push_back({ID_TRAY_DISCONNECT, T("T00012")});
  want.insert(want.end(), {{ID_TRAY_OPTION, T("T00015")},
                           {ID_TRAY_DISPSETTING, T("T00016")},
                           {ID_TRAY_GOOGLE_ACCOUNT, T("T00187")},
                           {ID_TRAY_INFO, T("T00017")},
                           {0, QString()},
                           {ID_TRAY_EXIT, T("T00048")}});

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].separator, want[i].id == 0);
    if (want[i].id == 0) continue;
    EXPECT_EQ(rows[i].id, want[i].id);
    EXPECT_EQ(rows[i].text, want[i].text);
    EXPECT_EQ(rows[i].enabled, i != 0) << "only the first entry is greyed";
  }
}

INSTANTIATE_TEST_SUITE_P(Tray, TrayMenuTest,
                         ::testing::Values(MenuCase{"Disconnected", false, {}},
                                           MenuCase{"Connected25", true, QString("Galaxy Tab S9 Ultra 5G 12")},
                                           MenuCase{"ConnectedShort", true, QString("Pad")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayTest, MenuIsRebuiltBeforeEachShowingAndKeepsNoOldEntries) {
  dlg_->AddTrayIcon();
  dlg_->BuildTrayMenu();
  EXPECT_EQ(Action(ID_TRAY_DISCONNECT), nullptr);

  tray_test::SetConnected("Tab");
  emit dlg_->TrayMenu()->aboutToShow();  // what the tray does before it pops the menu up
  ASSERT_NE(Action(ID_TRAY_DISCONNECT), nullptr);
  EXPECT_EQ(Rows().front().text, "Tab");
  EXPECT_EQ(Rows().size(), 8u);

  tray_test::SetDisconnected();
  emit dlg_->TrayMenu()->aboutToShow();
  EXPECT_EQ(Action(ID_TRAY_DISCONNECT), nullptr);
  EXPECT_EQ(Rows().size(), 7u) << "the menu is rebuilt, not appended to";
}

// Each menu entry runs its handler, which logs its own text first.
TEST_F(TrayTest, MenuEntriesLogTheirHandlers) {
  tray_test::SetConnected("Tab");
  dlg_->AddTrayIcon();
  dlg_->BuildTrayMenu();
  struct Case {
    UINT id;
    const char* log;
  };
  const Case cases[] = {
      {ID_TRAY_OPTION, "Clicked tray option menu"},
      {ID_TRAY_GOOGLE_ACCOUNT, "Clicked tray google account button"},
      {ID_TRAY_DISPSETTING, "Clicked tray display setting button"},
      {ID_TRAY_INFO, "Clicked tray information button"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    QAction* action = Action(c.id);
    ASSERT_NE(action, nullptr);
    LogCapture log;
    Choose(action);
    EXPECT_TRUE(Contains(log.Stop(), c.log));
  }
  LogCapture log;
  Choose(Action(ID_TRAY_DEVICE_NAME));
  EXPECT_EQ(log.Stop().find("Clicked tray"), std::string::npos) << "the name entry does nothing";
}

// Exit from the menu asks first; refused, the core runs on.
TEST_F(TrayTest, MenuExitAsksAndRefusedRunsOn) {
  dlg_->AddTrayIcon();
  dlg_->BuildTrayMenu();
  tray_test::PopupAnswerer answer(/*ok=*/false);
  LogCapture log;
  Choose(Action(ID_TRAY_EXIT));
  EXPECT_TRUE(Contains(log.Stop(), "Clicked tray menu exit button"));
  ASSERT_EQ(answer.messages.size(), 1u);
  EXPECT_EQ(answer.messages[0], T("T00049"));
  EXPECT_TRUE(fakecore::CallsOf("ZelnorLibCleanup").empty());
}

// Start-up: the program icon added, then the disconnected icon, then "T00051" naming
// "T00008" as the tooltip.
TEST_F(TrayTest, StartUpAddsTheProgramIconThenDisconnectedStateAndTip) {
  ASSERT_TRUE(dlg_->Create());
  const std::vector<std::string> ops = tray_->Ops();
  ASSERT_GE(ops.size(), 3u);
  auto add = std::find(ops.begin(), ops.end(), "Add");
  ASSERT_NE(add, ops.end());
  const size_t i = add - ops.begin();
  ASSERT_GE(ops.size(), i + 3);
  EXPECT_EQ(ops[i + 1], "SetIcon");
  EXPECT_EQ(ops[i + 2], "SetToolTip");
  EXPECT_EQ(IconImage(tray_->addedIcon), IconImage(LoadIconResource(IDR_MAINFRAME)));
  EXPECT_EQ(tray_->calls[i + 1].n, static_cast<int>(IDI_TRAY_DISCONNECTED));
  EXPECT_EQ(tray_->calls[i + 2].a, T("T00051").replace("[CLIENT_NAME]", T("T00008")));
  EXPECT_EQ(tray_->toolTip, T("T00051").replace("[CLIENT_NAME]", T("T00008")));
  EXPECT_TRUE(tray_->HasCallback());
  EXPECT_EQ(IconImage(dlg_->windowIcon()), IconImage(LoadIconResource(IDR_MAINFRAME)));
}

// Added while connected, the icon comes with the tablet's tooltip at once.
TEST_F(TrayTest, AddWhileConnectedCarriesTheTabletsTip) {
  tray_test::SetConnected("Tab");
  dlg_->AddTrayIcon();
  ASSERT_EQ(tray_->Ops(), (std::vector<std::string>{"SetContextMenu", "Add"}));
  EXPECT_EQ(tray_->calls.back().a, T("T00051").replace("[CLIENT_NAME]", "Tab"));
}

TEST_F(TrayTest, NoTrayOnTheDesktopIsLoggedAndNothingElseChanges) {
  auto tray = std::make_unique<FakeTrayIcon>(/*addSucceeds=*/false);
  FakeTrayIcon* fake = tray.get();
  dlg_->SetTrayIcon(std::move(tray));
  LogCapture log;
  dlg_->AddTrayIcon();
  dlg_->SetTrayIconState(1, 1);
  dlg_->ShowTrayTipMessage("title", "text");
  const std::string text = log.Stop();
  EXPECT_TRUE(Contains(text, "Shell_NotifyIcon(NIM_ADD) fail."));
  EXPECT_TRUE(Contains(text, "ShowTrayTipMessage - text, === isTraySuccess? = 0"));
  EXPECT_EQ(fake->iconId, static_cast<int>(IDI_TRAY_USB)) << "calls go on as the shell's would";
}

TEST_F(TrayTest, IconStateByConnectionAndWay) {
  dlg_->AddTrayIcon();
  struct Case {
    int connected, overUsb;
    UINT icon;
  };
  const Case cases[] = {{0, 0, IDI_TRAY_DISCONNECTED}, {0, 1, IDI_TRAY_DISCONNECTED}, {1, 1, IDI_TRAY_USB},
                        {1, 0, IDI_TRAY_WIFI},         {2, 1, IDI_TRAY_DISCONNECTED}, {1, 2, IDI_TRAY_WIFI}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.connected << "," << c.overUsb);
    dlg_->SetTrayIconState(c.connected, c.overUsb);
    EXPECT_EQ(tray_->iconId, static_cast<int>(c.icon));
    ASSERT_FALSE(LoadIconResource(c.icon).isNull());
    EXPECT_EQ(IconImage(tray_->icon), IconImage(LoadIconResource(c.icon)));
  }
}

// Balloon title, text and the tooltip taken from the text are each cut to what the shell
// keeps; a cut never splits a surrogate pair.
TEST_F(TrayTest, BalloonAndTooltipCuts) {
  dlg_->AddTrayIcon();
  const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two units
  struct Case {
    const char* name;
    QString title, text;
    QString wantTitle, wantText, wantTip;
  };
  const QString t300(300, 'x'), t100(100, 'T');
  const QString atCut = QString(254, 'a') + pair + "zz";  // the pair spans units 255 and 256
  const Case cases[] = {
      {"long", t100, t300, t100.left(63), t300.left(255), t300.left(127)},
      {"short", "Title", "text", "Title", "text", "text"},
      {"exact", QString(63, 't'), QString(255, 'b'), QString(63, 't'), QString(255, 'b'), QString(127, 'b')},
      {"pair", "t", atCut, "t", QString(254, 'a'), QString(127, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tray_->balloons.clear();
    LogCapture log;
    dlg_->ShowTrayTipMessage(c.title, c.text);
    const std::string text = log.Stop();
    ASSERT_EQ(tray_->balloons.size(), 1u);
    EXPECT_EQ(tray_->balloons[0].title, c.wantTitle);
    EXPECT_EQ(tray_->balloons[0].text, c.wantText);
    EXPECT_EQ(tray_->balloons[0].timeoutMs, 500);
    EXPECT_EQ(tray_->toolTip, c.wantTip);
    EXPECT_TRUE(Contains(text, "ShowTrayTipMessage - " + c.wantText + ", === isTraySuccess? = 1"));
  }
}

TEST_F(TrayTest, TooltipFollowsTheBalloonUntilTheNextChange) {
  dlg_->AddTrayIcon();
  dlg_->SetTrayToolTip("before");
  dlg_->ShowTrayTipMessage("title", "balloon text");
  EXPECT_EQ(tray_->toolTip, "balloon text");
  dlg_->SetTrayIconState(1, 0);
  EXPECT_EQ(tray_->toolTip, "balloon text") << "an icon change keeps the tip";
  dlg_->SetTrayToolTip(QString(200, 'n'));
  EXPECT_EQ(tray_->toolTip, QString(127, 'n'));
}

TEST_F(TrayTest, HideBalloonLogsAndSendsAnEmptyOne) {
  dlg_->AddTrayIcon();
  dlg_->SetTrayToolTip("tip");
  LogCapture log;
  dlg_->HideTrayBalloon();
  EXPECT_TRUE(Contains(log.Stop(), "HideTrayBalloon"));
  ASSERT_EQ(tray_->balloons.size(), 1u);
  EXPECT_TRUE(tray_->balloons[0].title.isEmpty());
  EXPECT_TRUE(tray_->balloons[0].text.isEmpty());
  EXPECT_EQ(tray_->toolTip, "tip");
}

// Mouse messages: a left click brings a minimised window back but leaves a hidden one hidden;
// a double click leaves tray-only mode and shows.
TEST_F(TrayTest, LeftClickRestoresMinimisedButNotHidden) {
  dlg_->AddTrayIcon();
  dlg_->show();
  dlg_->showMinimized();
  ASSERT_TRUE(dlg_->isMinimized());
  tray_->Click(WM_LBUTTONDOWN);
  EXPECT_FALSE(dlg_->isMinimized());
  EXPECT_TRUE(dlg_->isVisible());

  dlg_->hide();
  tray_->Click(WM_LBUTTONDOWN);
  EXPECT_FALSE(dlg_->isVisible()) << "a window hidden in the tray stays hidden";
  EXPECT_EQ(dlg_->OnTrayNotify(IDR_MAINFRAME, 0x200 /* WM_MOUSEMOVE */), 0);
  EXPECT_FALSE(dlg_->isVisible());
}

// After a "-startup" start every entry the user chooses that opens a window leaves tray-only
// mode and shows the window, as the double click does.
TEST_F(TrayTest, TrayOnlyMenuEntriesShowTheWindow) {
  tray_test::SetConnected("Tab");
  ASSERT_TRUE(dlg_->Create());
  tray_test::PopupAnswerer refuse(/*ok=*/false);  // the disconnect asks first
  for (UINT id : {ID_TRAY_OPTION, ID_TRAY_DISPSETTING, ID_TRAY_GOOGLE_ACCOUNT, ID_TRAY_INFO, ID_TRAY_DISCONNECT}) {
    SCOPED_TRACE(id);
    dlg_->hide();
    dlg_->m_bTrayOnly = TRUE;
    dlg_->show();
    ASSERT_FALSE(dlg_->isVisible()) << "tray-only keeps the window hidden";
    dlg_->BuildTrayMenu();
    Choose(Action(id));
    EXPECT_FALSE(dlg_->m_bTrayOnly);
    EXPECT_TRUE(dlg_->isVisible());
  }
}

// The menu follows the tablet without a right click: a status-notifier host shows it whenever
// it likes.
TEST_F(TrayTest, MenuFollowsTheConnectionWithoutAClick) {
  ASSERT_TRUE(dlg_->Create());
  QCoreApplication::sendPostedEvents(dlg_.get(), QEvent::MetaCall);
  EXPECT_EQ(Action(ID_TRAY_DISCONNECT), nullptr);
  tray_test::SetConnected("Tab");
  dlg_->SetTrayIconState(1, 0);
  QCoreApplication::sendPostedEvents(dlg_.get(), QEvent::MetaCall);
  ASSERT_NE(Action(ID_TRAY_DISCONNECT), nullptr);
  EXPECT_EQ(Rows().front().text, "Tab");
  tray_test::SetDisconnected();
  dlg_->SetTrayToolTip(T("T00008"));
  QCoreApplication::sendPostedEvents(dlg_.get(), QEvent::MetaCall);
  EXPECT_EQ(Action(ID_TRAY_DISCONNECT), nullptr);
  EXPECT_EQ(Rows().front().text, T("T00008"));
}

// The exit button (and Alt+F4) hides to the tray with a balloon naming the tablet or
// "T00008"; the core runs on.
TEST_F(TrayTest, ExitButtonHidesWithBalloonAndTheCoreRunsOn) {
  struct Case {
    const char* name;
    bool connected;
  };
  for (const Case& c : {Case{"disconnected", false}, Case{"connected", true}}) {
    SCOPED_TRACE(c.name);
    if (c.connected) tray_test::SetConnected("Galaxy Tab");
    else tray_test::SetDisconnected();
    dlg_->AddTrayIcon();
    dlg_->show();
    tray_->balloons.clear();
    LogCapture log;
    dlg_->OnBnClickedButtonExit();
    EXPECT_TRUE(Contains(log.Stop(), "Clicked  exit button"));
    EXPECT_FALSE(dlg_->isVisible());
    ASSERT_EQ(tray_->balloons.size(), 1u);
    EXPECT_EQ(tray_->balloons[0].title, T("T00020"));
    EXPECT_EQ(tray_->balloons[0].text,
              T("T00051").replace("[CLIENT_NAME]", c.connected ? QString("Galaxy Tab") : T("T00008")));
    EXPECT_TRUE(fakecore::CallsOf("ZelnorLibCleanup").empty());
  }
}

}  // namespace
