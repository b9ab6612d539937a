// The secure desktop's picture from the real nxvdrsvc over named shared memory: the copy of an
// area, and DataThread streaming what the service shows, the last picture again when the
// service does not answer in time, and nothing asked of the service for an area its buffer
// cannot hold.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../requests/tests/srv_log_capture.h"
#include "screen_test_util.h"
#include "secure_screen_peer.h"
#include "shm/shm.h"
#include "srv_frame_gate.h"
#include "srv_screen.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using screen_test::FakeHost;
using screen_test::Psnr;
using screen_test::Stream;
using zelnor_test::WaitUntil;
using PixelFn = uint32_t (*)(int32_t, int32_t);

// The service's picture lies at (-64, -48) of the virtual desktop, 480 x 360: blocks over a
// gradient by desktop position; black beyond it.
constexpr int32_t kPicX = -64, kPicY = -48, kPicW = 480, kPicH = 360;

bool OnPicture(int32_t x, int32_t y) { return x >= kPicX && y >= kPicY && x < kPicX + kPicW && y < kPicY + kPicH; }

uint32_t FirstPixel(int32_t x, int32_t y) {
  if (!OnPicture(x, y)) return 0;
  const int32_t px = x - kPicX, py = y - kPicY;
  const uint32_t b = static_cast<uint32_t>(px * 255 / kPicW), g = static_cast<uint32_t>(py * 255 / kPicH);
  const uint32_t r = ((px / 40 + py / 40) % 2) ? 210 : 40;
  return b | g << 8 | r << 16;
}

// The first picture with its colours turned over.
uint32_t SecondPixel(int32_t x, int32_t y) { return OnPicture(x, y) ? ~FirstPixel(x, y) & 0xFFFFFF : 0; }

// want(vx, vy) seen from an area whose top-left is (x, y).
std::function<uint32_t(int, int)> From(int32_t x, int32_t y, PixelFn want) {
  return [=](int px, int py) { return want(x + px, y + py); };
}

class SecureScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");  // the daemon inherits it; without one it shows only the test's picture
    ASSERT_TRUE(svc_.Start());
    ASSERT_TRUE(svc_.ShowPicture(kPicX, kPicY, kPicW, kPicH, FirstPixel));
  }

  nxvdrsvc_peer::SecureScreenPeer svc_;
};

// Empty when dst holds want's w x h area at (x, y) exactly; otherwise the first difference.
std::string Mismatch(const std::vector<uint8_t>& dst, int32_t x, int32_t y, int32_t w, int32_t h, PixelFn want) {
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w; ++c) {
      const size_t at = (static_cast<size_t>(r) * w + c) * 4;
      const uint32_t got = dst[at] | dst[at + 1] << 8 | dst[at + 2] << 16;
      if (got != want(x + c, y + r)) {
        char text[96];
        std::snprintf(text, sizeof text, "pixel %d,%d: got %06x, want %06x", c, r, got, want(x + c, y + r));
        return text;
      }
    }
  }
  return "";
}

TEST_F(SecureScreen, CopiesTheAreaAndNoMore) {
  const auto objects = zelnor::platform::CreateSharedObjects();
  const struct {
    const char* name;
    int32_t x, y, w, h;
  } cases[] = {
      {"the primary's top-left", 0, 0, 64, 48},
      {"left of and above the primary, odd size", -64, -48, 33, 7},
      {"over the picture's edges", 380, -60, 120, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t bytes = static_cast<size_t>(c.w) * c.h * 4;
    std::vector<uint8_t> dst(bytes + 64, 0x55);
    ASSERT_TRUE(QVSvcCopyScreenBuff(*objects, dst.data(), c.x, c.y, c.w, c.h));
    EXPECT_EQ(Mismatch(dst, c.x, c.y, c.w, c.h, FirstPixel), "");
    EXPECT_EQ(std::count(dst.begin() + static_cast<std::ptrdiff_t>(bytes), dst.end(), 0x55), 64);
  }
  // A service that went away: nothing is copied.
  svc_.Stop();
  std::vector<uint8_t> dst(64 * 48 * 4, 0x55);
  ClearCapturedLog();
  EXPECT_FALSE(QVSvcCopyScreenBuff(*objects, dst.data(), 0, 0, 64, 48));
  EXPECT_TRUE(LogHas("[QVSvcCopyScreenBuff] error: open"));
  EXPECT_EQ(std::count(dst.begin(), dst.end(), 0x55), static_cast<std::ptrdiff_t>(dst.size()));
}

// Refused before any exchange: the service sees no request and the destination is untouched.
TEST_F(SecureScreen, AreasTheBufferCannotHoldNeverReachTheService) {
  const auto objects = zelnor::platform::CreateSharedObjects();
  const struct {
    const char* name;
    int32_t w, h;
  } cases[] = {
      {"one row over the square", 2560, 2561},
      {"one pixel over", 6553601, 1},
      {"a 4K display", 3840, 2160},
      {"the product past 32 bits", 65536, 65537},
      {"zero width", 0, 10},
      {"both negative", -100, -100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> dst(64, 0xEE);
    EXPECT_FALSE(QVSvcCopyScreenBuff(*objects, dst.data(), 0, 0, c.w, c.h));
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xEE), 64);
  }
  EXPECT_EQ(svc_.Status().requests, 0u);

  // Exactly the buffer's size is asked for. The service's copy of 25 MiB can outlast the
  // two-second wait on a loaded machine under the thread sanitizer: a few tries.
  std::vector<uint8_t> full(2560u * 2560u * 4u);
  bool copied = false;
  for (int attempt = 0; attempt < 5 && !copied; ++attempt) {
    copied = QVSvcCopyScreenBuff(*objects, full.data(), kPicX, kPicY, 2560, 2560);
  }
  ASSERT_TRUE(copied);
  EXPECT_GE(svc_.Status().requests, 1u);
  EXPECT_EQ(Mismatch(full, kPicX, kPicY, 2560, 2560, FirstPixel), "");
}

class SecureScreenThread : public SecureScreen {
 protected:
  void SetUp() override {
    SecureScreen::SetUp();
    host_->secure = true;
  }
  void TearDown() override { g_Screen_Encode_Event.SetEvent(); }

  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

TEST_F(SecureScreenThread, TheTabletDecodesTheServicesPicture) {
  const struct {
    const char* name;
    int32_t x, y;
    uint16_t w, h;
  } cases[] = {
      {"the primary's top-left", 0, 0, 320, 240},
      {"left of and above the primary", -64, -48, 160, 120},
      {"reaching past the picture", 256, 200, 320, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->x = c.x;
    host_->y = c.y;
    host_->width = c.w;
    host_->height = c.h;
    Stream stream(host_);
    EXPECT_TRUE(stream.WaitForPicture(c.w, c.h, From(c.x, c.y, FirstPixel), 20s));
    EXPECT_EQ(stream.Tablet().Problems(), std::vector<std::string>{});
    EXPECT_EQ(stream.Closes(), 0);
  }
}

// Ways for the service not to answer within the 2000 ms; release (when set) answers again.
struct LateCase {
  const char* name;
  const char* hold;
  const char* release;
};

class SecureScreenLate : public SecureScreenThread, public ::testing::WithParamInterface<LateCase> {};

// The service shows a second picture but does not answer in time: the frames go on with the
// first one, also where the service has already written the second into its buffer.
TEST_P(SecureScreenLate, TheLastPictureIsSentAgain) {
  const LateCase& c = GetParam();
  Stream stream(host_);
  const auto first = From(0, 0, FirstPixel), second = From(0, 0, SecondPixel);
  ASSERT_TRUE(stream.WaitForPicture(320, 240, first, 20s));

  // Between two frames.
  g_Screen_Encode_Event.ResetEvent();
  ASSERT_TRUE(g_Screen_Encode_Done_Event.Wait(5000ms));
  ASSERT_EQ(svc_.Ask(c.hold), "OK 0\n");
  ASSERT_TRUE(svc_.ShowPicture(kPicX, kPicY, kPicW, kPicH, SecondPixel, "second.ppm"));
  ClearCapturedLog();
  const uint64_t before = stream.Tablet().Sink().Stats().framesDecoded;
  g_Screen_Encode_Event.SetEvent();

  // Every copy now waits out its 2000 ms. The encoder's and the decoder's B-frame each hold a
  // picture back: four more pictures shown bring two of those copies to the tablet.
  ASSERT_TRUE(WaitUntil([&] { return stream.Tablet().Sink().Stats().framesDecoded >= before + 4; }, 60s));
  EXPECT_TRUE(LogHas("[QVSvcCopyScreenBuff] error: wfso"));
  tablet_sim::Picture picture;
  std::string why;
  ASSERT_EQ(stream.Tablet().Sink().LastPicture(&picture, &why), 0) << why;
  EXPECT_GE(Psnr(picture, 0, 0, first), 30.0);
  EXPECT_LT(Psnr(picture, 0, 0, second), 20.0);
  EXPECT_TRUE(stream.Thread().Running());
  EXPECT_EQ(stream.Closes(), 0);

  if (c.release) {
    ASSERT_EQ(svc_.Ask(c.release), "OK 0\n");
    EXPECT_TRUE(stream.WaitForPicture(320, 240, second, 20s));
  }
  EXPECT_EQ(stream.Tablet().Problems(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ways, SecureScreenLate,
                         ::testing::Values(LateCase{"NoAnswer", "SECURE-ANSWER 0", "SECURE-ANSWER 1"},
                                           LateCase{"AnswerAfterTheWait", "SECURE-DELAY 60000", nullptr}),
                         [](const ::testing::TestParamInfo<LateCase>& i) { return std::string(i.param.name); });

// 2576 x 2560 pixels are more than the 25 MiB buffer: the frames go on (with the thread's own
// buffer, black here) and the service is never asked.
TEST_F(SecureScreenThread, AnAreaTheBufferCannotHoldNeverReachesTheService) {
  host_->width = 2576;
  host_->height = 2560;
  ClearCapturedLog();
  Stream stream(host_);
  ASSERT_TRUE(stream.WaitForPicture(2576, 2560, [](int, int) { return 0u; }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return stream.Tablet().Sink().Stats().framesReceived >= 3; }, 60s));
  EXPECT_TRUE(LogHas("[QVSvcCopyScreenBuff] error: area 2576 x 2560 does not fit the buffer"));
  EXPECT_EQ(svc_.Status().requests, 0u);
  EXPECT_EQ(stream.Closes(), 0);
}

}  // namespace
