// The cursor thread with the real XFIXES cursor of the Xorg dummy server: windows with named
// ARGB cursors, the pointer moved with XTest, the packets read by the tablet's end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cursor_thread_fixture.h"
#include "x_cursor_scene.h"
#include "xorg_dummy.h"

namespace {

using namespace srv_cursor_test;
using zelnor::testing::XCursorScene;

class CursorThreadX11 : public CursorThreadFixture<zelnor::testing::XorgDummyTest> {
 protected:
  void SetUp() override {
    CursorThreadFixture::SetUp();
    if (HasFatalFailure()) return;
    // The source the window uses: ZELNOR_CURSOR=real gives XFIXES on $DISPLAY.
    links_.makeSource = [] { return cur::CreateCursorSource(); };
    // The shown area is {0, 0, 1024, 768} (the fixture's); the desktop is 2048 x 1536.
    ASSERT_EQ(scene_.Start({{zelnor::testing::ArrowCursor(), 0, 0, 400, 400},
                            {zelnor::testing::UnknownCursor(), 500, 0, 200, 200},
                            {zelnor::testing::WatchCursor(), 900, 0, 300, 300}}),
              0);
  }
  void TearDown() override {
    CursorThreadFixture::TearDown();
    scene_.Stop();
  }

  XCursorScene scene_;
};

struct X11Case {
  const char* what;
  int x, y;
  Bytes want;
};

TEST_F(CursorThreadX11, PlaceAndShapeOfTheRealPointer) {
  const std::vector<X11Case> cases = {
      {"left_ptr at 100, 200",
       100,
       200,
       {0x01, 0x02, 0x02, 0x00, 0x02, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x00, 0x00, 0xC8, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"a shape no table knows", 550, 50, Inside(550, 50, 255)},
      {"watch at the area's last column", 1023, 10, Inside(1023, 10, 2)},
      {"watch at x = 1024, right of the area", 1024, 10, kOutside},
      {"below the area", 100, 768, kOutside},
      {"left_ptr again", 10, 20, Inside(10, 20, 0)},
  };
  ASSERT_EQ(scene_.MovePointer(cases[0].x, cases[0].y), 0);
  Start();
  for (const X11Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(scene_.MovePointer(c.x, c.y), 0);
    EXPECT_TRUE(tablet_->Until(c.want));
  }
  EXPECT_EQ(secure_->load(), 0);
}

TEST_F(CursorThreadX11, AShapeChangeUnderAStillPointer) {
  ASSERT_EQ(scene_.MovePointer(100, 200), 0);
  Start();
  ASSERT_TRUE(tablet_->Until(Inside(100, 200, 0)));
  ASSERT_EQ(scene_.SetWindowCursor(0, zelnor::testing::IbeamCursor()), 0);
  EXPECT_TRUE(tablet_->Until(Inside(100, 200, 1)));
  ASSERT_EQ(scene_.SetWindowCursor(0, zelnor::testing::UnknownCursor()), 0);
  EXPECT_TRUE(tablet_->Until(Inside(100, 200, 255)));
}

}  // namespace
