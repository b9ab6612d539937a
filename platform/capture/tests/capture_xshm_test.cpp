#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "display/display.h"
#include "xorg_dummy.h"

// Last: Xlib's macros (None, Above, Below) clash with names in the headers above.
#include <X11/Xlib.h>

namespace zelnor::platform {
namespace {

using zelnor::testing::Place;
using zelnor::testing::XorgDummy;

// A grid of 16x16 cells of 16 pixels, each its own colour, drawn from root (kGridX, kGridY):
// any rectangle inside it has one right answer for every pixel.
constexpr int kGridX = 50, kGridY = 40, kCell = 16, kCells = 16;

uint32_t GridRgb(int rootX, int rootY) {
  const uint32_t i = uint32_t(rootX - kGridX) / kCell, j = uint32_t(rootY - kGridY) / kCell;
  return ((i * 16 + 3) << 16) | ((j * 16 + 5) << 8) | (((i ^ j) * 9 + 1) & 0xFF);
}

struct Painter {
  explicit Painter(::Display* d) : dpy(d), gc(XCreateGC(d, DefaultRootWindow(d), 0, nullptr)) {}
  ~Painter() { XFreeGC(dpy, gc); }
  void Fill(int x, int y, int w, int h, uint32_t rgb) {
    // Depth 24 true colour: the pixel value is 0xRRGGBB.
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x, y, unsigned(w), unsigned(h));
  }
  void Grid() {
    for (int i = 0; i < kCells; ++i)
      for (int j = 0; j < kCells; ++j)
        Fill(kGridX + i * kCell, kGridY + j * kCell, kCell, kCell,
             GridRgb(kGridX + i * kCell, kGridY + j * kCell));
  }
  // Everything drawn is on the screen before another connection reads it.
  void Sync() { XSync(dpy, False); }
  ::Display* dpy;
  GC gc;
};

// Each pixel of a capture of r against want(rootX, rootY) = 0xRRGGBB, in B,G,R order.
template <typename F>
::testing::AssertionResult Matches(const CaptureRect& r, const std::vector<uint8_t>& dst, F want) {
  for (int32_t row = 0; row < r.height; ++row) {
    for (int32_t col = 0; col < r.width; ++col) {
      const uint32_t rgb = want(r.x + col, r.y + row);
      const uint8_t* p = &dst[(size_t(row) * r.width + col) * 4];
      if (p[0] != uint8_t(rgb) || p[1] != uint8_t(rgb >> 8) || p[2] != uint8_t(rgb >> 16)) {
        char got[64];
        std::snprintf(got, sizeof got, "B,G,R %02x,%02x,%02x, want %06x", p[0], p[1], p[2],
                      unsigned(rgb));
        return ::testing::AssertionFailure()
               << "at root " << r.x + col << "," << r.y + row << ": " << got;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

struct XDisplayCloser {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};

class CaptureXShm : public zelnor::testing::XorgDummyTest,
                    public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    if (HasFatalFailure()) return;
    draw_.reset(XOpenDisplay(nullptr));
    ASSERT_NE(draw_, nullptr);
    capturer_ = CreateXShmScreenCapturer(nullptr, /*useShm=*/GetParam());
    ASSERT_NE(capturer_, nullptr);
  }
  int Capture(const CaptureRect& r, std::vector<uint8_t>* out) {
    out->assign(size_t(r.width) * r.height * 4, 0);
    return capturer_->Capture(r, out->data(), out->size());
  }
  std::unique_ptr<::Display, XDisplayCloser> draw_;
  std::unique_ptr<ScreenCapturer> capturer_;
};

TEST_P(CaptureXShm, ReadsWhatWasDrawn) {
  Painter p(draw_.get());
  p.Grid();
  p.Sync();
  std::vector<uint8_t> buf;
  const CaptureRect r{kGridX, kGridY, kCell * kCells, kCell * kCells};
  ASSERT_EQ(Capture(r, &buf), 0);
  EXPECT_TRUE(Matches(r, buf, GridRgb));

  // Drawn again in other colours: the next capture sees the change, not a kept image.
  p.Fill(r.x, r.y, r.width, r.height, 0x204080);
  p.Sync();
  ASSERT_EQ(Capture(r, &buf), 0);
  EXPECT_TRUE(Matches(r, buf, [](int, int) { return 0x204080u; }));
}

TEST_P(CaptureXShm, SizeChangesReadTheRightPixels) {
  Painter p(draw_.get());
  p.Grid();
  p.Sync();
  // Growing, shrinking, one row, one column, odd offsets: each size gets an image of its own.
  const CaptureRect sizes[] = {
      {kGridX, kGridY, 64, 48},      {kGridX + 3, kGridY + 7, 200, 10},
      {kGridX + 1, kGridY, 7, 250},  {kGridX, kGridY + 255, 256, 1},
      {kGridX + 255, kGridY, 1, 256}, {kGridX, kGridY, 64, 48},
  };
  std::vector<uint8_t> buf;
  for (const CaptureRect& r : sizes) {
    ASSERT_EQ(Capture(r, &buf), 0) << r.width << "x" << r.height;
    EXPECT_TRUE(Matches(r, buf, GridRgb)) << r.width << "x" << r.height;
  }
}

TEST_P(CaptureXShm, RefusesRectanglesOffTheRoot) {
  std::vector<uint8_t> buf;
  // The server starts with DUMMY0 alone at 2048x1536.
  EXPECT_EQ(Capture({2048 - 48, 1536 - 10, 48, 10}, &buf), 0);
  EXPECT_EQ(Capture({2048 - 48, 0, 49, 10}, &buf), kCaptureOutsideRoot);
  EXPECT_EQ(Capture({0, 1536 - 9, 10, 10}, &buf), kCaptureOutsideRoot);
  EXPECT_EQ(Capture({-1, 0, 10, 10}, &buf), kCaptureOutsideRoot);
  EXPECT_EQ(Capture({2048, 0, 10, 10}, &buf), kCaptureOutsideRoot);
  // Still usable after a refusal.
  EXPECT_EQ(Capture({0, 0, 10, 10}, &buf), 0);
}

TEST_P(CaptureXShm, SecondOutputRightOfThePrimary) {
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::RightOf), 0);
  auto displays = CreateRandrDisplayProvider(nullptr);
  ASSERT_NE(displays, nullptr);
  DisplaySnapshot snap;
  ASSERT_EQ(displays->Snapshot(&snap), 0);
  const DisplayAdapter* second = nullptr;
  for (const DisplayAdapter& a : snap.adapters)
    if (a.outputName == "DUMMY1") second = &a;
  ASSERT_NE(second, nullptr);
  // Positions are relative to the primary; the root position comes back here.
  const CaptureRect r{snap.primaryRootX + second->mode.x, snap.primaryRootY + second->mode.y,
                      second->mode.width, second->mode.height};
  ASSERT_EQ(r.width, 800);
  ASSERT_EQ(r.height, 600);

  Painter p(draw_.get());
  p.Fill(0, 0, r.x, 600, 0xFFFFFF);  // the primary beside it, which must not show
  p.Fill(r.x, r.y, r.width, r.height, 0x336699);
  p.Fill(r.x + r.width - 10, r.y + r.height - 10, 10, 10, 0xCC0011);  // its far corner
  p.Sync();
  std::vector<uint8_t> buf;
  ASSERT_EQ(Capture(r, &buf), 0);
  EXPECT_TRUE(Matches(r, buf, [&](int x, int y) {
    return (x >= r.x + r.width - 10 && y >= r.y + r.height - 10) ? 0xCC0011u : 0x336699u;
  }));

  // Switched off, the screen shrinks back: its rectangle is refused, not read.
  ASSERT_EQ(XorgDummy::Off("DUMMY1"), 0);
  EXPECT_EQ(Capture(r, &buf), kCaptureOutsideRoot);
}

INSTANTIATE_TEST_SUITE_P(Backends, CaptureXShm, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Shm" : "GetImage");
                         });

}  // namespace
}  // namespace zelnor::platform
