// Placing a window beside or over another inside a screen's available area: where it was meant
// to go when that fits, else the least move that makes it fit; a window bigger than the area
// keeps its top-left corner (title band, close button) on it. Both programs' windows.
#include "shell/window_place.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// A 1280x800 screen right of an 800x600 one, with a 32-pixel panel along its top.
const QRect kSmall(0, 0, 800, 600);
const QRect kPanelled(800, 32, 1280, 768);
const QRect kWide(0, 0, 1920, 1080);

struct FitCase {
  const char* name;
  QRect wanted;
  QRect area;
  QPoint placed;
};

class FitInAreaTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitInAreaTest, MovesTheLeastAndKeepsTheSize) {
  const FitCase& c = GetParam();
  EXPECT_EQ(FitInArea(c.wanted, c.area), QRect(c.placed, c.wanted.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Rects, FitInAreaTest,
    ::testing::Values(FitCase{"Inside", {10, 20, 421, 265}, kSmall, {10, 20}},
                      FitCase{"FlushWithTheCorner", {379, 335, 421, 265}, kSmall, {379, 335}},
                      FitCase{"PastTheRight", {500, 100, 421, 265}, kSmall, {379, 100}},
                      FitCase{"PastTheLeft", {-90, 100, 421, 265}, kSmall, {0, 100}},
                      FitCase{"PastTheBottom", {100, 400, 421, 265}, kSmall, {100, 335}},
                      FitCase{"PastTheTop", {100, -40, 421, 265}, kSmall, {100, 0}},
                      FitCase{"PastTwoEdges", {1000, 900, 760, 560}, kSmall, {40, 40}},
                      FitCase{"UnderThePanel", {1000, 0, 480, 640}, kPanelled, {1000, 32}},
                      FitCase{"OnTheScreenToTheLeft", {600, 100, 421, 265}, kPanelled, {800, 100}},
                      FitCase{"PastTheFarRight", {1900, 700, 421, 265}, kPanelled, {1659, 535}},
                      FitCase{"TallerThanTheArea", {100, 50, 480, 640}, kSmall, {100, 0}},
                      FitCase{"TallerThanTheAreaAbove", {100, -300, 480, 640}, kSmall, {100, 0}},
                      FitCase{"WiderThanTheArea", {300, 10, 900, 300}, kSmall, {0, 10}},
                      FitCase{"BiggerThanTheArea", {-50, 200, 1400, 900}, kPanelled, {800, 32}},
                      FitCase{"AsBigAsTheArea", {900, 100, 1280, 768}, kPanelled, {800, 32}}),
    [](const auto& info) { return std::string(info.param.name); });

// The main window (742x445) and the engineer window (760x560), 5 pixels apart.
struct BesideCase {
  const char* name;
  QPoint owner;
  QRect area;
  QPoint placed;
};

class BesideInAreaTest : public ::testing::TestWithParam<BesideCase> {};

TEST_P(BesideInAreaTest, RightThenLeftThenTheShorterMove) {
  const BesideCase& c = GetParam();
  const QSize size(760, 560);
  const QRect placed = BesideInArea(QRect(c.owner, QSize(742, 445)), size, 5, c.area);
  EXPECT_EQ(placed, QRect(c.placed, size));
  EXPECT_TRUE(c.area.contains(placed)) << "every case here fits the area";
}

INSTANTIATE_TEST_SUITE_P(
    Rects, BesideInAreaTest,
    ::testing::Values(
        // Room on the right: 5 pixels right of the owner, at its top.
        BesideCase{"RightOfTheOwner", {100, 50}, kWide, {847, 50}},
        BesideCase{"RightFlushWithTheEdge", {413, 0}, kWide, {1160, 0}},
        // No room on the right, room on the left.
        BesideCase{"LeftOfTheOwner", {1178, 300}, kWide, {413, 300}},
        // Room on neither side: the side that moves the less, moved.
        BesideCase{"NeitherSideCentred", {269, 177}, {0, 0, 1280, 800}, {520, 177}},
        BesideCase{"NeitherSideOwnerLeft", {100, 177}, {0, 0, 1280, 800}, {520, 177}},
        BesideCase{"NeitherSideOwnerRight", {538, 177}, {0, 0, 1280, 800}, {0, 177}},
        BesideCase{"NeitherSideOnTheSecondScreen", {1338, 355}, kPanelled, {800, 240}},
        BesideCase{"SmallScreen", {29, 77}, kSmall, {40, 40}},
        // Room beside, not below: the side is kept and the window moves up.
        BesideCase{"RightAndUp", {100, 700}, kWide, {847, 520}},
        BesideCase{"LeftAndUp", {1178, 900}, kWide, {413, 520}}),
    [](const auto& info) { return std::string(info.param.name); });

// The standalone server's windows around its main window (400x193) on a 1280x800 screen: the
// engineering window (a 220x600 client in a 224x604 frame) beside it, the popups and dialogs
// centred over it.
const QRect kLaptop(0, 0, 1280, 800);
const QSize kServerMain(400, 193);

struct ServerCase {
  const char* name;
  QPoint owner;
  QSize size;
  bool beside;
  QPoint placed;
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class ServerWindows : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerWindows, StayWholeOnTheScreen) {
  const ServerCase& c = GetParam();
  const QRect owner(c.owner, kServerMain);
  const QRect placed = c.beside ? BesideInArea(owner, c.size, 5, kLaptop) : CentredInArea(owner, c.size, kLaptop);
  EXPECT_EQ(placed, QRect(c.placed, c.size));
  EXPECT_TRUE(kLaptop.contains(placed));
}

INSTANTIATE_TEST_SUITE_P(
    Rects, ServerWindows,
    ::testing::Values(
        // In the screen's middle, 600 pixels from the main window's top run 107 below the screen.
        ServerCase{"EngineeringBesideTheMiddleMovesUp", {440, 303}, {224, 604}, true, {845, 196}},
        ServerCase{"EngineeringBesideTheTopRight", {880, 0}, {224, 604}, true, {651, 0}},
        ServerCase{"EngineeringBesideTheTopLeft", {0, 0}, {224, 604}, true, {405, 0}},
        ServerCase{"PopupOverTheMiddle", {440, 303}, {370, 154}, false, {455, 322}},
        ServerCase{"PopupOverTheTopLeftCorner", {-50, -30}, {370, 154}, false, {0, 0}},
        ServerCase{"OptionWindowOverTheBottom", {440, 607}, {432, 390}, false, {424, 410}},
        ServerCase{"MessagePopupOverTheRightEdge", {1000, 300}, {370, 204}, false, {910, 295}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AvailableAreaOf, TheScreenThatHoldsTheWindowOrThePrimaryOne) {
  QScreen* primary = QGuiApplication::primaryScreen();
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(AvailableAreaOf(nullptr), primary->availableGeometry());
  QWidget window;
  window.setGeometry(QRect(primary->availableGeometry().center(), QSize(200, 100)));
  EXPECT_EQ(AvailableAreaOf(&window), primary->availableGeometry());
  window.move(-5000, -5000);  // on no screen: the window's own
  EXPECT_EQ(AvailableAreaOf(&window), window.screen()->availableGeometry());
}

}  // namespace
