// The cursor thread with the real XFIXES cursor of the Xorg dummy server: windows with named
// ARGB cursors, the pointer moved with XTest, the packets read by a tablet on a loopback
// connection.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cursor_peer.h"
#include "x_cursor_scene.h"
#include "xorg_dummy.h"
#include "zelnorcore_cursor.h"

namespace {

using namespace cursor_test;
using zelnor::testing::XCursorScene;

class CursorX11 : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    SetVersion("6.1");
    Global.SecureDesktopActive = 0;
    Global.LastInputKind = -1;
    // DUMMY0 alone, 2048 x 1536 at the root's origin.
    display_ = Display(0, {0, 0, 2048, 1536});
    {
      std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
      Global.DisplayList = {display_};
    }
    // An arrow window and a watch window side by side.
    ASSERT_EQ(scene_.Start({{zelnor::testing::ArrowCursor(), 0, 0, 400, 400},
                            {zelnor::testing::WatchCursor(), 400, 0, 400, 400}}),
              0);
  }
  void TearDown() override {
    ZelnorCore_Cursor_Cleanup();
    ZelnorCore_Client_RemoveAll();
    tablet_.reset();
    scene_.Stop();
    std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
    Global.DisplayList.clear();
  }
  bool PositionArrives(const Bytes& want) { return Arrives(*tablet_, want); }

  XCursorScene scene_;
  DispInfoPtr display_;
  std::unique_ptr<Tablet> tablet_;
};

TEST_F(CursorX11, ArrowThenWatchWithItsImage) {
  ASSERT_EQ(scene_.MovePointer(100, 200), 0);
  tablet_ = NewTablet(display_, 1);
  ASSERT_EQ(ZelnorCore_Cursor_Init(), 0);
  Packet p;
  ASSERT_TRUE(Next(*tablet_, &p));
  EXPECT_EQ(p.bytes, (Bytes{0x01, 0x02, 0x02, 0x00, 0x02, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x00,
                            0x00, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

  ASSERT_EQ(scene_.MovePointer(500, 200), 0);
  ASSERT_TRUE(PositionArrives(Position(1, 492, 192, 2)));
  ASSERT_TRUE(Next(*tablet_, &p));
  ASSERT_EQ(p.minor, VELMAR_DATA_CURSOR_INPUT_EX);
  const Bytes payload = p.payload();
  const uint32_t n = LoadU32(&payload[13]);
  ASSERT_EQ(payload.size(), n + 18);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 13), Join({{1}, U32(492), U32(192), U32(1)}));
  EXPECT_EQ(payload.back(), 0);
  const Bytes rgba = DecodePng(payload, n);
  ASSERT_EQ(rgba.size(), 32u * 32 * 4);
  // The watch's opaque pixels as they are, everything outside it transparent.
  for (int y = 0; y < 15; ++y) {
    for (int x = 0; x < 16; ++x) {
      const uint32_t want = zelnor::testing::WatchPixel(x, y);
      const uint8_t* got = &rgba[(y * 32 + x) * 4];
      EXPECT_EQ(Bytes(got, got + 4), (Bytes{uint8_t(want >> 16), uint8_t(want >> 8), uint8_t(want), 255}))
          << x << "," << y;
    }
  }
  for (int y = 0; y < 32; ++y)
    for (int x = 16; x < 32; ++x) EXPECT_EQ(rgba[(y * 32 + x) * 4 + 3], 0) << x << "," << y;
}

TEST_F(CursorX11, KindFollowsACursorChangeWhileMoving) {
  ASSERT_EQ(scene_.MovePointer(100, 100), 0);
  tablet_ = NewTablet(display_, 1);
  ASSERT_EQ(ZelnorCore_Cursor_Init(), 0);
  ASSERT_TRUE(PositionArrives(Position(1, 100, 100, 0)));
  // The window under the pointer gets the I-beam (hot spot 4, 9: 4 + 4, 9 + 0).
  ASSERT_EQ(scene_.SetWindowCursor(0, zelnor::testing::IbeamCursor()), 0);
  ASSERT_EQ(scene_.MovePointer(110, 100), 0);
  ASSERT_TRUE(PositionArrives(Position(1, 114, 100, 1)));
  ASSERT_EQ(scene_.SetWindowCursor(0, zelnor::testing::ArrowCursor()), 0);
  ASSERT_EQ(scene_.MovePointer(120, 100), 0);
  ASSERT_TRUE(PositionArrives(Position(1, 120, 100, 0)));
}

}  // namespace
