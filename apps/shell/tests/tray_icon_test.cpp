// The desktop's tray through QSystemTrayIcon, where there is none (offscreen), and where the
// tray's menu opens.
#include "shell/tray_icon.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "fake_tray_host.h"
#include "log_capture.h"
#include "shell/icon_resource.h"

namespace {

// Where there is no tray, Add fails and says so.
TEST(SystemTrayIcon, WithoutADesktopTrayAddFailsAndIsLogged) {
  std::unique_ptr<TrayIcon> tray = CreateSystemTrayIcon();
  ASSERT_NE(tray, nullptr);
  if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "this desktop has a tray";
  zelnor_test::LogCapture log;
  EXPECT_FALSE(tray->Add(LoadIconResource(128), "tip"));
  EXPECT_NE(log.Stop().find("The desktop has no system tray."), std::string::npos);
  EXPECT_FALSE(tray->ShowBalloon("t", "x", 500));
  EXPECT_FALSE(tray->SetIcon(LoadIconResource(128), 128));
  EXPECT_FALSE(tray->Delete());
}

// The road Qt takes for the tray is the watcher's answer: a registered host, or none.
TEST(StatusNotifierHostRegistered, IsTheWatchersAnswer) {
  for (const bool withHost : {true, false}) {
    SCOPED_TRACE(withHost ? "a host" : "a watcher without a host");
    zelnor::testing::FakeTrayHost host;
    ASSERT_EQ(host.Start(withHost), 0);
    const QString name = withHost ? QStringLiteral("tray_road_host") : QStringLiteral("tray_road_no_host");
    const QDBusConnection bus = QDBusConnection::connectToBus(host.Address(), name);
    ASSERT_TRUE(bus.isConnected());
    EXPECT_EQ(StatusNotifierHostRegistered(bus), withHost);
    QDBusConnection::disconnectFromBus(name);
  }
  EXPECT_FALSE(StatusNotifierHostRegistered(QDBusConnection(QStringLiteral("no such bus"))));
}

// A balloon goes once it has been on the screen for its time: not while it has not shown yet,
// then by itself.
TEST(CloseOnceShownFor, ClosesAfterTheTimeOnTheScreen) {
  constexpr int kShownMs = 30;  // injected: the tray's is BalloonShowMs
  QPointer<QWidget> balloon = new QWidget(nullptr, Qt::ToolTip);
  balloon->setAttribute(Qt::WA_DeleteOnClose);
  balloon->setGeometry(300, 300, 60, 20);  // away from the pointer, which would hold it
  CloseOnceShownFor(balloon, kShownMs);
  QTest::qWait(3 * kShownMs);
  ASSERT_FALSE(balloon.isNull()) << "closed before it was shown";
  balloon->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(balloon));
  EXPECT_TRUE(QTest::qWaitFor([&] { return balloon.isNull(); }, 10000)) << "still shown";
}

struct MenuCase {
  const char* name;
  QPoint at;
  QSize size;
  QRect area;
  QRect placed;
};
void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class TrayMenuRectTable : public ::testing::TestWithParam<MenuCase> {};

// Right-aligned at the pointer as Windows opens a tray's menu, turned where the area ends, and
// never off it.
TEST_P(TrayMenuRectTable, PlacesTheMenuWholeBesideThePointer) {
  const MenuCase& c = GetParam();
  EXPECT_EQ(TrayMenuRect(c.at, c.size, c.area), c.placed);
}

const QRect kArea(0, 0, 640, 480);
const QSize kMenu(150, 120);

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayMenuRectTable,
    ::testing::Values(MenuCase{"BelowAndLeftOfThePointer", {400, 100}, kMenu, kArea, {250, 100, 150, 120}},
                      MenuCase{"AboveNearTheBottom", {400, 470}, kMenu, kArea, {250, 350, 150, 120}},
                      MenuCase{"BottomRightCorner", {639, 479}, kMenu, kArea, {489, 359, 150, 120}},
                      MenuCase{"RightOfThePointerNearTheLeftEdge", {100, 100}, kMenu, kArea, {101, 100, 150, 120}},
                      MenuCase{"TopLeftCorner", {0, 0}, kMenu, kArea, {1, 0, 150, 120}},
                      MenuCase{"BelowATopPanel", {600, 24}, kMenu, {0, 24, 640, 456}, {450, 24, 150, 120}},
                      MenuCase{"OnASecondScreen", {1919, 1079}, kMenu, {640, 0, 1280, 1080}, {1769, 959, 150, 120}},
                      MenuCase{"TallerThanTheAreaKeepsItsTop", {400, 300}, {150, 600}, kArea, {250, 0, 150, 600}},
                      MenuCase{"WiderThanTheAreaKeepsItsLeft", {300, 100}, {700, 120}, kArea, {0, 100, 700, 120}}),
    [](const auto& info) { return std::string(info.param.name); });

// A menu opens with the size of its entries as they are when it opens: the same menu grown
// between two right clicks at the screen's bottom right is whole on the screen both times.
TEST(OpenTrayMenu, OpensWholeWithTheSizeItHasNow) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect area = screen->availableGeometry();
  const QPoint corner = area.bottomRight();
  QMenu menu;
  menu.addAction(QStringLiteral("Exit"));
  for (const char* when : {"small", "grown"}) {
    SCOPED_TRACE(when);
    OpenTrayMenu(&menu, corner);
    ASSERT_TRUE(menu.isVisible());
    EXPECT_TRUE(area.contains(menu.geometry()));
    EXPECT_EQ(menu.size(), menu.sizeHint());
    EXPECT_EQ(menu.geometry().bottomRight(), corner - QPoint(1, 1));
    menu.close();
    menu.insertAction(menu.actions().front(), new QAction(QStringLiteral("Connected: a tablet with a long name"), &menu));
    menu.insertAction(menu.actions().back(), new QAction(QStringLiteral("Disconnect"), &menu));
  }
}

}  // namespace
