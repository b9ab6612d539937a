#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/damage_capture.h"
#include "capture/frame_buffer.h"
#include "display/display.h"
#include "xorg_dummy.h"

// Last: Xlib's macros (None, Above, Below) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelnor::platform {
namespace {

using namespace std::chrono_literals;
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

// The dummy X server, and a connection of the test's own to draw with.
class OnDummyX : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    if (HasFatalFailure()) return;
    draw_.reset(XOpenDisplay(nullptr));
    ASSERT_NE(draw_, nullptr);
  }
  std::unique_ptr<::Display, XDisplayCloser> draw_;
};

class CaptureXShm : public OnDummyX, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    OnDummyX::SetUp();
    if (HasFatalFailure()) return;
    capturer_ = CreateXShmScreenCapturer(nullptr, /*useShm=*/GetParam());
    ASSERT_NE(capturer_, nullptr);
  }
  int Capture(const CaptureRect& r, std::vector<uint8_t>* out) {
    out->assign(size_t(r.width) * r.height * 4, 0);
    return capturer_->Capture(r, out->data(), out->size());
  }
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

// The pixels of r read with a plain XGetImage on d, as B,G,R rows (the fourth byte left out).
std::vector<uint8_t> PlainRead(::Display* d, const CaptureRect& r) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), r.x, r.y, unsigned(r.width), unsigned(r.height), AllPlanes,
                          ZPixmap);
  std::vector<uint8_t> out;
  if (img == nullptr) return out;
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      const unsigned long px = XGetPixel(img, x, y);
      out.push_back(uint8_t(px));
      out.push_back(uint8_t(px >> 8));
      out.push_back(uint8_t(px >> 16));
    }
  XDestroyImage(img);
  return out;
}

// The B,G,R bytes of a capture of width x height pixels.
std::vector<uint8_t> Bgr(const uint8_t* p, const CaptureRect& r) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < size_t(r.width) * size_t(r.height); ++i) out.insert(out.end(), p + i * 4, p + i * 4 + 3);
  return out;
}

class FrameBufferCapture : public OnDummyX {};

// A capture into the start of a frame buffer is written there by the X server: nothing is
// copied, and the picture is the one a plain read of the screen gives. Any other destination
// gets the same picture by a copy.
TEST_F(FrameBufferCapture, TheServerWritesIntoFrameBuffersAndOtherDestinationsAreCopied) {
  auto capturer = CreateXShmScreenCapturer(nullptr, true);
  ASSERT_NE(capturer, nullptr);
  Painter p(draw_.get());
  p.Grid();
  p.Sync();
  enum Dst { FrameStart, InsideFrame, Heap };
  struct Case {
    const char* name;
    CaptureRect rect;
    Dst dst;
  };
  const Case cases[] = {
      {"the grid", {kGridX, kGridY, kCell * kCells, kCell * kCells}, FrameStart},
      {"odd offsets", {kGridX + 3, kGridY + 7, 201, 33}, FrameStart},
      {"one row", {kGridX, kGridY + 255, 256, 1}, FrameStart},
      {"one column", {kGridX + 255, kGridY, 1, 256}, FrameStart},
      {"the grid again", {kGridX, kGridY, kCell * kCells, kCell * kCells}, FrameStart},
      {"past a frame buffer's start", {kGridX + 5, kGridY, 100, 50}, InsideFrame},
      {"heap memory", {kGridX + 5, kGridY, 100, 50}, Heap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureRect& r = c.rect;
    const size_t need = size_t(r.width) * r.height * 4;
    FrameBuffer fb = AllocateFrameBuffer(need + 4);
    std::vector<uint8_t> heap(need);
    uint8_t* dst = c.dst == FrameStart ? fb.get() : c.dst == InsideFrame ? fb.get() + 4 : heap.data();
    const uint64_t copiedBefore = capturer->Stats().copiedBytes;
    ASSERT_EQ(capturer->Capture(r, dst, need), 0);
    EXPECT_EQ(capturer->Stats().copiedBytes - copiedBefore, c.dst == FrameStart ? 0u : need);
    EXPECT_TRUE(Bgr(dst, r) == PlainRead(draw_.get(), r));
    EXPECT_TRUE(Matches(r, std::vector<uint8_t>(dst, dst + need), GridRgb));
  }
}

// The two buffers a display swaps stay attached between copies; a freed buffer is let go, and a
// new one (whose address or segment id may be the freed one's) gets its own pictures.
TEST_F(FrameBufferCapture, SwappedBuffersAndReusedAddressesGetTheirOwnPictures) {
  auto capturer = CreateXShmScreenCapturer(nullptr, true);
  ASSERT_NE(capturer, nullptr);
  const CaptureRect r{100, 100, 64, 32};
  const size_t need = size_t(r.width) * r.height * 4;
  Painter p(draw_.get());
  FrameBuffer cur = AllocateFrameBuffer(need), prev = AllocateFrameBuffer(need);
  const uint32_t colours[] = {0x102030, 0x405060, 0x708090, 0xA0B0C0, 0xD0E0F0, 0x123456};
  FrameSegment freed;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    if (i == 4) {
      // Freed and made again, most likely at the same address.
      const uint8_t* old = cur.get();
      ASSERT_TRUE(FindFrameSegment(old, need, &freed));
      cur.reset();
      cur = AllocateFrameBuffer(need);
      if (cur.get() != old) std::printf("note: the new buffer did not take the freed one's address\n");
    }
    p.Fill(r.x, r.y, r.width, r.height, colours[i]);
    p.Sync();
    std::swap(cur, prev);
    ASSERT_EQ(capturer->Capture(r, cur.get(), need), 0);
    EXPECT_TRUE(Matches(r, std::vector<uint8_t>(cur.get(), cur.get() + need), [&](int, int) { return colours[i]; }));
    // The server let go of the freed buffer's segment, so the kernel freed it.
    shmid_ds ds;
    if (i == 4) EXPECT_EQ(shmctl(freed.shmid, IPC_STAT, &ds), -1) << "segment " << freed.shmid << " still held";
    // The other buffer still holds the picture before.
    if (i > 0 && i != 4)
      EXPECT_TRUE(Matches(r, std::vector<uint8_t>(prev.get(), prev.get() + need),
                          [&](int, int) { return colours[i - 1]; }));
  }
  EXPECT_EQ(capturer->Stats().copiedBytes, 0u);
  // A buffer smaller than the rectangle is refused, not written past.
  FrameBuffer small = AllocateFrameBuffer(need - 4);
  EXPECT_EQ(capturer->Capture(r, small.get(), need - 4), kCaptureBadArgument);
}

// Once the root's size is known a copy into a frame buffer is one round trip, the read itself;
// a RandR change of the root is followed, the root's new part read at once.
TEST_F(FrameBufferCapture, ACopyIsOneRoundTripAndTheRootsSizeFollowsRandr) {
  auto capturer = CreateXShmScreenCapturer(nullptr, true);
  ASSERT_NE(capturer, nullptr);
  const CaptureRect r{0, 0, 320, 200};
  FrameBuffer fb = AllocateFrameBuffer(size_t(r.width) * r.height * 4);
  ASSERT_EQ(capturer->Capture(r, fb.get(), size_t(r.width) * r.height * 4), 0);
  for (int i = 0; i < 3; ++i) {
    const uint64_t before = capturer->Stats().roundTrips;
    ASSERT_EQ(capturer->Capture(r, fb.get(), size_t(r.width) * r.height * 4), 0);
    EXPECT_EQ(capturer->Stats().roundTrips - before, 1u) << "copy " << i;
  }
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::RightOf), 0);
  const CaptureRect right{2048, 0, 800, 600};
  Painter p(draw_.get());
  p.Fill(right.x, right.y, right.width, right.height, 0x336699);
  p.Sync();
  FrameBuffer big = AllocateFrameBuffer(size_t(right.width) * right.height * 4);
  ASSERT_EQ(capturer->Capture(right, big.get(), size_t(right.width) * right.height * 4), 0);
  EXPECT_TRUE(Matches(right, std::vector<uint8_t>(big.get(), big.get() + size_t(right.width) * right.height * 4),
                      [](int, int) { return 0x336699u; }));
  ASSERT_EQ(XorgDummy::Off("DUMMY1"), 0);
  EXPECT_EQ(capturer->Capture(right, big.get(), size_t(right.width) * right.height * 4), kCaptureOutsideRoot);
}

class DamageCapture : public FrameBufferCapture {
 protected:
  void SetUp() override {
    FrameBufferCapture::SetUp();
    if (HasFatalFailure()) return;
    capturer_ = CreateXDamageCapturer(nullptr);
    ASSERT_NE(capturer_, nullptr);
    fb_ = AllocateFrameBuffer(kSize);
    ASSERT_EQ(Copy(), 0);  // the first copy always copies
  }
  int Copy(std::chrono::milliseconds wait = 0ms) { return capturer_->CaptureIfChanged(kRect, fb_.get(), kSize, wait); }
  bool Shows(uint32_t rgb) {
    return Matches(kRect, std::vector<uint8_t>(fb_.get(), fb_.get() + kSize), [&](int, int) { return rgb; });
  }
  uint64_t RoundTrips() const { return capturer_->Stats().roundTrips; }
  static constexpr CaptureRect kRect{200, 150, 400, 300};
  static constexpr size_t kSize = size_t(400) * 300 * 4;
  std::unique_ptr<DamageCapturer> capturer_;
  FrameBuffer fb_;
};

// A changed rectangle costs two round trips (the damage, the pixels), an unchanged one the
// damage alone; the pixels land in the frame buffer without a copy.
TEST_F(DamageCapture, AChangedCopyIsTwoRoundTripsAndAnUnchangedOneOne) {
  Painter p(draw_.get());
  struct Step {
    const char* name;
    CaptureRect drawn;  // width 0: nothing drawn
    uint32_t rgb;
    int want;
  };
  const Step steps[] = {
      {"nothing drawn", {0, 0, 0, 0}, 0, kCaptureNoChange},
      {"drawn inside", {250, 200, 10, 10}, 0xAA0000, 0},
      {"drawn outside", {700, 600, 50, 50}, 0x00AA00, kCaptureNoChange},
      {"drawn over all of it", {0, 0, 1000, 800}, 0x0000AA, 0},
      {"its last pixel", {599, 449, 1, 1}, 0x0000AB, 0},
      {"nothing drawn again", {0, 0, 0, 0}, 0, kCaptureNoChange},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.drawn.width > 0) {
      p.Fill(s.drawn.x, s.drawn.y, s.drawn.width, s.drawn.height, s.rgb);
      p.Sync();
    }
    const uint64_t before = RoundTrips();
    ASSERT_EQ(Copy(), s.want);
    EXPECT_EQ(RoundTrips() - before, s.want == 0 ? 2u : 1u);
    if (s.want == 0) EXPECT_TRUE(Bgr(fb_.get(), kRect) == PlainRead(draw_.get(), kRect));
  }
  EXPECT_EQ(capturer_->Stats().copiedBytes, 0u);
}

// Waiting for a change: drawing inside wakes it and the next copy takes the drawing, drawing
// outside does not, nothing drawn asks nothing of the server, the wake descriptor wakes it
// unread, and a layout change is answered as one.
TEST_F(DamageCapture, WaitForChangeWakesOnDrawingInsideTheWakeFdAndALayoutChange) {
  Painter p(draw_.get());
  uint64_t before = RoundTrips();
  EXPECT_EQ(capturer_->WaitForChange(kRect, 50ms, -1), kCaptureNoChange);
  EXPECT_EQ(RoundTrips(), before) << "nothing drawn, nothing asked";

  p.Fill(0, 0, 100, 100, 0x101010);  // outside
  p.Sync();
  EXPECT_EQ(capturer_->WaitForChange(kRect, 50ms, -1), kCaptureNoChange);

  p.Fill(300, 300, 20, 20, 0x202020);  // inside
  p.Sync();
  ASSERT_EQ(capturer_->WaitForChange(kRect, 60s, -1), 0);
  // The wait took the damage; the copy still knows the rectangle was drawn on.
  ASSERT_EQ(Copy(), 0);
  EXPECT_TRUE(Bgr(fb_.get(), kRect) == PlainRead(draw_.get(), kRect));
  EXPECT_EQ(Copy(), kCaptureNoChange);

  // A drawing while the copy waits is copied when it lands.
  p.Fill(kRect.x, kRect.y, kRect.width, kRect.height, 0x303030);
  p.Sync();
  ASSERT_EQ(Copy(60s), 0);
  EXPECT_TRUE(Shows(0x303030));

  const int fd = eventfd(0, EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  const uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof one), ssize_t(sizeof one));
  EXPECT_EQ(capturer_->WaitForChange(kRect, 60s, fd), kCaptureNoChange);
  uint64_t count = 0;
  EXPECT_EQ(read(fd, &count, sizeof count), ssize_t(sizeof count)) << "the wake descriptor is not read";
  close(fd);

  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 1024, 768), 0);
  EXPECT_EQ(capturer_->WaitForChange(kRect, 60s, -1), kCaptureOutsideRoot);
  EXPECT_EQ(Copy(), kCaptureOutsideRoot);
  capturer_->Invalidate();
  EXPECT_EQ(Copy(), 0);
}

}  // namespace
}  // namespace zelnor::platform
