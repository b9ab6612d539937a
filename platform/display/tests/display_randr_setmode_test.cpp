// SetMode of the RandR backend against Xorg with the dummy driver.
#include <gtest/gtest.h>

#include <utility>

#include "display/display.h"
#include "xorg_dummy.h"

namespace zelnor::platform {
std::pair<int, int> RootWindowSizeForTest();
namespace {

using zelnor::testing::Place;
using zelnor::testing::XorgDummy;

class DisplayRandrSetMode : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    if (HasFatalFailure()) return;
    provider_ = CreateRandrDisplayProvider();
    ASSERT_NE(provider_, nullptr);
  }
  const DisplayAdapter* Find(const DisplaySnapshot& s, const std::string& output) {
    for (const DisplayAdapter& a : s.adapters) {
      if (a.outputName == output) return &a;
    }
    return nullptr;
  }
  DisplaySnapshot Snap() {
    DisplaySnapshot s;
    EXPECT_EQ(provider_->Snapshot(&s), 0);
    return s;
  }
  std::unique_ptr<DisplayProvider> provider_;
};

struct ModeCase {
  const char* name;
  const char* target;  // output or device name
  int width, height;
  DisplayRect expected;  // DUMMY1's rectangle afterwards
  int screenW, screenH;  // the root window afterwards
};

// The root window's size as the server has it now (root_size.cpp: Xlib's macros stay there).
std::pair<int, int> ScreenSize() { return RootWindowSizeForTest(); }

class DisplayRandrSetModeCases : public DisplayRandrSetMode, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(DisplayRandrSetModeCases, NewModeKeepsThePlaceAndTheScreenFits) {
  const ModeCase& c = GetParam();
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::RightOf), 0);
  DisplayModeRequest req;
  req.width = c.width;
  req.height = c.height;
  ASSERT_EQ(provider_->SetMode(c.target, req), 0);

  DisplaySnapshot s = Snap();
  const DisplayAdapter* d1 = Find(s, "DUMMY1");
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1->mode, c.expected);
  const DisplayAdapter* d0 = Find(s, "DUMMY0");
  ASSERT_NE(d0, nullptr);
  EXPECT_EQ(d0->mode, (DisplayRect{0, 0, 2048, 1536}));  // the other display is untouched
  EXPECT_EQ(ScreenSize(), std::make_pair(c.screenW, c.screenH));
  // Setting the same mode again is no change and no error.
  EXPECT_EQ(provider_->SetMode(c.target, req), 0);
  EXPECT_EQ(Snap(), s);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DisplayRandrSetModeCases,
    ::testing::Values(
        // A size the server has never seen: the mode is made on the spot.
        ModeCase{"new_size_by_output", "DUMMY1", 1234, 777, {2048, 0, 1234, 777}, 3282, 1536},
        ModeCase{"by_device_name", "\\\\.\\DISPLAY2", 1024, 768, {2048, 0, 1024, 768}, 3072, 1536},
        // Taller than the screen: the screen grows.
        ModeCase{"portrait_taller_than_the_screen", "DUMMY1", 1200, 1920, {2048, 0, 1200, 1920}, 3248, 1920},
        // Smaller than before: the screen shrinks to what is shown.
        ModeCase{"smaller", "DUMMY1", 640, 480, {2048, 0, 640, 480}, 2688, 1536}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

struct PlaceCase {
  const char* name;
  Place place;            // where DUMMY1 (800x600) starts, next to DUMMY0
  int32_t x, y;           // requested position, relative to the primary
  int expected;
  DisplayRect rect;       // DUMMY1 afterwards, relative to the primary
};

class DisplayRandrSetModePlace : public DisplayRandrSetMode, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(DisplayRandrSetModePlace, PositionIsRelativeToThePrimary) {
  const PlaceCase& c = GetParam();
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, c.place), 0);
  DisplayModeRequest req;
  req.width = 1024;
  req.height = 768;
  req.setPosition = true;
  req.x = c.x;
  req.y = c.y;
  ASSERT_EQ(provider_->SetMode("DUMMY1", req), c.expected);
  if (c.expected != 0) return;
  DisplaySnapshot s = Snap();
  const DisplayAdapter* d1 = Find(s, "DUMMY1");
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1->mode, c.rect);
}

INSTANTIATE_TEST_SUITE_P(
    Places, DisplayRandrSetModePlace,
    ::testing::Values(
        PlaceCase{"below_the_primary", Place::RightOf, 0, 1536, 0, {0, 1536, 1024, 768}},
        // The primary sits at 800,0 on the root: -800 is the root's left edge.
        PlaceCase{"primary_not_at_the_root_origin", Place::LeftOf, -800, 1536, 0, {-800, 1536, 1024, 768}},
        PlaceCase{"left_of_the_root", Place::LeftOf, -1000, 0, kDisplayBadArgument, {}}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  const char* target;
  int width, height;
  int expected;
};

class DisplayRandrSetModeBad : public DisplayRandrSetMode, public ::testing::WithParamInterface<BadCase> {};

TEST_P(DisplayRandrSetModeBad, RefusedWithoutChangingTheLayout) {
  const BadCase& c = GetParam();
  DisplaySnapshot before = Snap();
  DisplayModeRequest req;
  req.width = c.width;
  req.height = c.height;
  EXPECT_EQ(provider_->SetMode(c.target, req), c.expected);
  EXPECT_EQ(Snap(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Bad, DisplayRandrSetModeBad,
    ::testing::Values(BadCase{"switched_off_output", "DUMMY5", 800, 600, kDisplayNotFound},
                      BadCase{"no_such_output", "NOPE", 800, 600, kDisplayNotFound},
                      BadCase{"zero_width", "DUMMY0", 0, 600, kDisplayBadArgument},
                      BadCase{"negative_height", "DUMMY0", 800, -1, kDisplayBadArgument},
                      BadCase{"beyond_the_screen_limit", "DUMMY0", 40000, 600, kDisplayBadArgument}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelnor::platform
