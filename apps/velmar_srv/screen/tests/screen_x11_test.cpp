// DataThread on the Xorg dummy server: the desktop copy of a display's rectangle, decoded as
// the tablet decodes it; an X error during a copy; and an X server that dies and comes back
// under the thread.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../../requests/tests/srv_log_capture.h"
#include "capture/capture.h"
#include "capture/capture_seam.h"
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

// The platform's copy, each call timed with its result.
class TimedCopies {
 public:
  struct Copy {
    int result;
    std::chrono::steady_clock::duration took;
  };
  std::unique_ptr<zelnor::platform::ScreenCapturer> Make() {
    auto inner = zelnor::platform::CreateScreenCapturer();
    if (!inner) return nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++made_;
    }
    return std::make_unique<Timed>(std::move(inner), this);
  }
  std::vector<Copy> Copies() {
    std::lock_guard<std::mutex> lock(mu_);
    return copies_;
  }
  int Made() {
    std::lock_guard<std::mutex> lock(mu_);
    return made_;
  }

 private:
  class Timed : public zelnor::platform::ScreenCapturer {
   public:
    Timed(std::unique_ptr<zelnor::platform::ScreenCapturer> inner, TimedCopies* log)
        : inner_(std::move(inner)), log_(log) {}
    int Capture(const zelnor::platform::CaptureRect& rect, uint8_t* dst, size_t dstSize) override {
      const auto start = std::chrono::steady_clock::now();
      const int rc = inner_->Capture(rect, dst, dstSize);
      std::lock_guard<std::mutex> lock(log_->mu_);
      log_->copies_.push_back({rc, std::chrono::steady_clock::now() - start});
      return rc;
    }

   private:
    std::unique_ptr<zelnor::platform::ScreenCapturer> inner_;
    TimedCopies* log_;
  };

  std::mutex mu_;
  std::vector<Copy> copies_;
  int made_ = 0;
};

// The root shrinks between a copy's size check and its read (the capture seam's pause widens
// that window): the read is an X error, which fails that copy alone. The process, the thread,
// its X connection and the tablet's connection stay, and the frames go on once the root is
// back to its size.
TEST_F(ScreenOnX, AnXErrorFailsThatCopyAloneAndStreamingGoesOn) {
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 640, 480), 0);
  ShownPicture shown(0, 0, 400, 300);
  ASSERT_TRUE(shown.ok());
  shown.Show(BlockPicture(400, 300));
  auto host = std::make_shared<FakeHost>();
  host->width = 400;
  host->height = 300;
  auto copies = std::make_shared<TimedCopies>();
  Stream stream(host, [copies] { return copies->Make(); });
  ASSERT_TRUE(stream.WaitForPicture(400, 300, BlockPixel));

  ClearCapturedLog();
  // Long enough for the change to land inside the pause on a loaded machine too.
  constexpr auto kPause = 3000ms;
  zelnor::platform::SetCaptureReadPauseForTest(kPause);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 320, 240), 0);
  const bool failed = zelnor_test::WaitUntil([] { return LogHas("[DataThread] error: screen copy, ret: -3"); }, 15s);
  zelnor::platform::SetCaptureReadPauseForTest(0ms);
  ASSERT_TRUE(failed) << CapturedLogText();
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 640, 480), 0);
  shown.Show(BlockPicture(400, 300));  // the window's pixels beyond the small root are gone

  const uint64_t after = stream.Tablet().Sink().Stats().framesDecoded;
  ASSERT_TRUE(zelnor_test::WaitUntil([&] { return stream.Tablet().Sink().Stats().framesDecoded > after + 3; }, 20s));
  EXPECT_TRUE(stream.WaitForPicture(400, 300, BlockPixel));
  EXPECT_TRUE(stream.Thread().Running());
  EXPECT_EQ(stream.Closes(), 0);
  EXPECT_EQ(stream.Tablet().Problems(), std::vector<std::string>{});

  // The copy that waited in the pause read the shrunk root: the X error failed it as outside
  // the root, without asking for a new capturer.
  int paused = 0;
  for (const TimedCopies::Copy& c : copies->Copies()) {
    if (c.took < kPause) continue;
    ++paused;
    EXPECT_EQ(c.result, zelnor::platform::kCaptureOutsideRoot);
  }
  EXPECT_EQ(paused, 1);
  EXPECT_EQ(copies->Made(), 1);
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
