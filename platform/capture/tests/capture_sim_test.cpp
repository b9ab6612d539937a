#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <vector>

#include "capture/capture.h"
#include "capture/damage_capture.h"
#include "display/display.h"

namespace zelnor::platform {
namespace {

// A 300x200 primary with a 100x50 display left of it: the root is 400x200 and the primary
// starts at root x 100.
DisplaySnapshot TwoDisplays() {
  DisplaySnapshot s;
  s.adapters.push_back(MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 300, 200}, true));
  s.adapters.push_back(MakeSimAdapter("\\\\.\\DISPLAY2", {-100, 0, 100, 50}, false));
  s.primaryRootX = 100;
  return s;
}

// Every pixel of dst against the sim's pattern of frame n.
::testing::AssertionResult IsFrame(uint32_t n, const CaptureRect& r,
                                   const std::vector<uint8_t>& dst) {
  for (int32_t row = 0; row < r.height; ++row) {
    for (int32_t col = 0; col < r.width; ++col) {
      const uint32_t want = SimCapturePixel(n, r.x + col, r.y + row);
      const uint8_t* p = &dst[(size_t(row) * r.width + col) * 4];
      if (p[0] != uint8_t(want) || p[1] != uint8_t(want >> 8) || p[2] != uint8_t(want >> 16)) {
        return ::testing::AssertionFailure()
               << "frame " << n << " differs at " << col << "," << row;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class CaptureSim : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetSimDisplayModel();
    SetSimDisplayModel(TwoDisplays());
    capturer_ = CreateScreenCapturer();  // ZELNOR_CAPTURE=sim for this binary
    ASSERT_NE(capturer_, nullptr);
  }
  void TearDown() override { SetSimDisplayModel(saved_); }
  DisplaySnapshot saved_;
  std::unique_ptr<ScreenCapturer> capturer_;
};

TEST_F(CaptureSim, FramesFollowThePatternAndCountOnlySuccesses) {
  const CaptureRect second{0, 0, 100, 50};  // the left display
  const CaptureRect primary{100, 0, 300, 200};
  std::vector<uint8_t> buf(size_t(primary.width) * primary.height * 4);

  // A refused capture is no frame.
  EXPECT_EQ(capturer_->Capture({0, 0, 401, 1}, buf.data(), buf.size()), kCaptureOutsideRoot);

  ASSERT_EQ(capturer_->Capture(second, buf.data(), buf.size()), 0);
  EXPECT_TRUE(IsFrame(0, second, buf));
  ASSERT_EQ(capturer_->Capture(primary, buf.data(), buf.size()), 0);
  EXPECT_TRUE(IsFrame(1, primary, buf));
  EXPECT_FALSE(IsFrame(0, primary, buf));
  ASSERT_EQ(capturer_->Capture(second, buf.data(), buf.size()), 0);
  EXPECT_TRUE(IsFrame(2, second, buf));
}

TEST_F(CaptureSim, PatternTellsFramesAndPositionsApart) {
  // Neighbours in x, y, the next 256-pixel tile and the next frame all differ.
  const uint32_t p = SimCapturePixel(5, 300, 300);
  EXPECT_NE(p, SimCapturePixel(6, 300, 300));
  EXPECT_NE(p, SimCapturePixel(5, 301, 300));
  EXPECT_NE(p, SimCapturePixel(5, 300, 301));
  EXPECT_NE(p, SimCapturePixel(5, 300 + 256, 300));
  EXPECT_NE(p, SimCapturePixel(5, 300, 300 + 256));
}

TEST_F(CaptureSim, RootFollowsTheDisplayModel) {
  std::vector<uint8_t> buf(100 * 50 * 4);
  const CaptureRect second{0, 0, 100, 50};
  ASSERT_EQ(capturer_->Capture(second, buf.data(), buf.size()), 0);
  // The left display is switched off: the primary moves to root x 0 and the root shrinks.
  DisplaySnapshot one;
  one.adapters.push_back(MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 80, 40}, true));
  SetSimDisplayModel(one);
  EXPECT_EQ(capturer_->Capture(second, buf.data(), buf.size()), kCaptureOutsideRoot);
}

struct BadCase {
  const char* name;
  CaptureRect rect;
  bool nullDst;
  size_t dstSize;  // 0: exactly width * height * 4
  int want;
};

class CaptureSimRefuses : public CaptureSim, public ::testing::WithParamInterface<BadCase> {};

TEST_P(CaptureSimRefuses, WithoutWritingTheBuffer) {
  const BadCase& c = GetParam();
  std::vector<uint8_t> buf(64, 0xAB);
  size_t size = c.dstSize;
  if (size == 0) size = size_t(c.rect.width) * size_t(c.rect.height) * 4;
  // The buffer is only ever as large as the cases that must not write need: a write shows
  // as a changed byte here, or under ASan as an overflow.
  EXPECT_EQ(capturer_->Capture(c.rect, c.nullDst ? nullptr : buf.data(), size), c.want);
  for (uint8_t b : buf) ASSERT_EQ(b, 0xAB);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureSimRefuses,
    ::testing::Values(
        BadCase{"ZeroWidth", {0, 0, 0, 4}, false, 64, kCaptureBadArgument},
        BadCase{"NegativeHeight", {0, 0, 4, -1}, false, 64, kCaptureBadArgument},
        BadCase{"NullBuffer", {0, 0, 4, 4}, true, 64, kCaptureBadArgument},
        BadCase{"BufferOneByteShort", {0, 0, 4, 4}, false, 63, kCaptureBadArgument},
        BadCase{"LeftOfRoot", {-1, 0, 4, 4}, false, 64, kCaptureOutsideRoot},
        BadCase{"AboveRoot", {0, -1, 4, 4}, false, 64, kCaptureOutsideRoot},
        BadCase{"PastRightEdge", {397, 0, 4, 4}, false, 64, kCaptureOutsideRoot},
        BadCase{"PastBottomEdge", {0, 197, 4, 4}, false, 64, kCaptureOutsideRoot},
        // x + width overflows 32 bits: still outside, never a wrapped small rectangle.
        BadCase{"WidthOverflowsX", {1, 0, INT32_MAX, 1}, false, SIZE_MAX, kCaptureOutsideRoot}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// Generated pictures change every frame: a wait for a change answers at once, and the copy then
// gives the next frame.
TEST(SimDamageCapture, WaitForChangeAnswersAtOnce) {
  auto sim = CreateDamageCapturer();
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(sim->WaitForChange({0, 0, 10, 10}, std::chrono::seconds(60), -1), 0);
  std::vector<uint8_t> dst(10 * 10 * 4);
  EXPECT_EQ(sim->CaptureIfChanged({0, 0, 10, 10}, dst.data(), dst.size(), std::chrono::milliseconds(0)), 0);
}

}  // namespace
}  // namespace zelnor::platform
