// DataThread on the Xorg dummy server: the desktop copy of a display's rectangle, decoded as
// the tablet decodes it; and an X server that dies and comes back under the thread.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../../requests/tests/srv_log_capture.h"
#include "capture/capture.h"
#include "screen_test_util.h"
#include "shown_picture.h"
#include "srv_frame_gate.h"
#include "srv_thread.h"
#include "wait_until.h"
#include "xorg_dummy.h"

// Last: Xlib's macros clash with names in the headers above.
#include "own_xorg.h"

namespace {

using namespace std::chrono_literals;
using screen_test::FakeHost;
using screen_test::Stream;
using zelnor::testing::Place;
using zelnor::testing::XorgDummy;

// Blocks over a gradient, by position inside the picture.
uint32_t BlockPixel(int x, int y) {
  const uint8_t b = static_cast<uint8_t>(x * 255 / 400), g = static_cast<uint8_t>(y * 255 / 300);
  const uint8_t r = ((x / 50 + y / 50) % 2) ? 200 : 40;
  return b | g << 8 | r << 16;
}

std::vector<uint8_t> BlockPicture(int w, int h) {
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t p = BlockPixel(x, y);
      std::memcpy(&bgra[(static_cast<size_t>(y) * w + x) * 4], &p, 4);
    }
  }
  return bgra;
}

class ScreenOnX : public zelnor::testing::XorgDummyTest {};

// The primary's rectangle and then a second display's: each is streamed as it is shown there.
TEST_F(ScreenOnX, DisplaysAreStreamedAsShown) {
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 800, 600), 0);
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 640, 480, Place::RightOf), 0);
  ShownPicture primary(0, 0, 400, 300);
  ShownPicture second(800, 0, 400, 300);
  ASSERT_TRUE(primary.ok() && second.ok());
  primary.Show(BlockPicture(400, 300));
  // The second display shows the picture turned upside down.
  std::vector<uint8_t> turned = BlockPicture(400, 300);
  for (int y = 0; y < 150; ++y) {
    std::swap_ranges(turned.begin() + y * 1600, turned.begin() + (y + 1) * 1600, turned.begin() + (299 - y) * 1600);
  }
  second.Show(turned);

  auto host = std::make_shared<FakeHost>();
  host->width = 400;
  host->height = 300;
  Stream stream(host);
  EXPECT_TRUE(stream.WaitForPicture(400, 300, BlockPixel));

  // The dialog moves the area to the second display through the gate.
  g_Screen_Encode_Event.ResetEvent();
  ASSERT_TRUE(g_Screen_Encode_Done_Event.Wait(1500ms));
  host->x = 800;
  host->reset = true;
  g_Screen_Encode_Event.SetEvent();
  EXPECT_TRUE(stream.WaitForPicture(400, 300, [](int x, int y) { return BlockPixel(x, 299 - y); }));
  EXPECT_EQ(stream.Tablet().Problems(), std::vector<std::string>{});
  EXPECT_EQ(stream.Closes(), 0);
}

// The X server dies under the thread: the copies fail, the connection stays, and the stream
// goes on once a server is back on the same display.
TEST(ScreenLostX, StreamingResumesOnceTheServerIsBack) {
  core_test::OwnXorg xorg;
  ASSERT_EQ(xorg.Start(), 0);
  const std::string name = xorg.Name();
  auto host = std::make_shared<FakeHost>();
  Stream stream(host, [name] { return zelnor::platform::CreateXShmScreenCapturer(name.c_str()); });
  std::string why;
  ASSERT_EQ(stream.Tablet().Sink().WaitFrames(3, 10000, &why), 0) << why;

  ClearCapturedLog();
  xorg.Kill();
  ASSERT_TRUE(zelnor_test::WaitUntil([] { return LogHas("[DataThread] error: screen copy"); }, 10s));
  std::this_thread::sleep_for(300ms);
  const uint64_t during = stream.Tablet().Sink().Stats().framesReceived;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stream.Tablet().Sink().Stats().framesReceived, during);  // nothing to send meanwhile
  EXPECT_TRUE(stream.Thread().Running());

  ASSERT_EQ(xorg.Start(), 0);
  ASSERT_TRUE(zelnor_test::WaitUntil([&] { return stream.Tablet().Sink().Stats().framesDecoded > during + 2; }, 20s));
  EXPECT_EQ(stream.Closes(), 0);
  EXPECT_EQ(stream.Tablet().Problems(), std::vector<std::string>{});
}

}  // namespace
