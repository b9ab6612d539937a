// The capture back-ends on a real X server (Xorg, dummy driver): the screen copy and the
// desktop duplication stand-in read what was drawn on the root, at each display's place.
//
// The layout: the primary DUMMY0 (800x600) with DUMMY1 (640x480) on its left, so the primary
// does not start at the root's origin and every place must add the primary's root position.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "display/display.h"
#include "sysinfo/sysinfo.h"
#include "xorg_dummy.h"
#include "zelnorcore_capture.h"
#include "zelnorcore_display.h"
#include "zelnorcore_global.h"
#include "zelnor/utf16.h"

// Last: Xlib's macros (None, Above, Below) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using zelnor::testing::Place;
using zelnor::testing::XorgDummy;

// A pattern with no period: a copy from the wrong place never matches.
uint32_t Pattern(uint32_t seed, int rootX, int rootY) {
  return ((uint32_t(rootX) * 73856093u) ^ (uint32_t(rootY) * 19349663u) ^ (seed * 83492791u)) & 0xFFFFFF;
}

struct XDisplayCloser {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};

// Draws on the root through a connection of its own, finished before it returns.
class Painter {
 public:
  Painter() : dpy_(XOpenDisplay(nullptr)) {}
  bool Ok() const { return dpy_ != nullptr; }
  void Pattern(int x, int y, int w, int h, uint32_t seed) {
    ::Display* d = dpy_.get();
    auto* data = static_cast<char*>(std::malloc(size_t(w) * h * 4));  // freed by XDestroyImage
    XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), unsigned(DefaultDepth(d, DefaultScreen(d))),
                               ZPixmap, 0, data, unsigned(w), unsigned(h), 32, 0);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) XPutPixel(img, c, r, ::Pattern(seed, x + c, y + r));
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XPutImage(d, DefaultRootWindow(d), gc, img, 0, 0, x, y, unsigned(w), unsigned(h));
    XFreeGC(d, gc);
    XDestroyImage(img);
    XSync(d, False);
  }
  void Pixel(int x, int y, uint32_t rgb) {
    ::Display* d = dpy_.get();
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, rgb);
    XDrawPoint(d, DefaultRootWindow(d), gc, x, y);
    XFreeGC(d, gc);
    XSync(d, False);
  }

 private:
  std::unique_ptr<::Display, XDisplayCloser> dpy_;
};

// Each pixel of a w x h picture (B,G,R,x) against the pattern from root (x0, y0).
::testing::AssertionResult ShowsPattern(const uint8_t* pic, int x0, int y0, int w, int h, uint32_t seed) {
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const uint32_t want = Pattern(seed, x0 + c, y0 + r);
      const uint8_t* p = pic + (size_t(r) * w + c) * 4;
      const uint32_t got = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
      if (got != want) {
        return ::testing::AssertionFailure() << "picture pixel " << c << "," << r << " is " << std::hex << got
                                             << ", the root's " << std::dec << x0 + c << "," << y0 + r
                                             << " is " << std::hex << want;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

void UseVersion(const char* version) {
  zelnor::platform::WinVersionProfile profile;
  ASSERT_TRUE(zelnor::platform::ProfileForVersion(version, &profile));
  zelnor::platform::SetSimProfile(profile);
}

constexpr int kRootW = 640 + 800, kRootH = 600;
constexpr int kPrimaryRootX = 640;  // DUMMY1 takes the root's left 640 columns

class CaptureOnX : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 800, 600), 0);
    ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 640, 480, Place::LeftOf), 0);
    setenv("ZELNOR_CAPTURE", "real", 1);
    {
      std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
      Global.DisplayProvider = zelnor::platform::CreateRandrDisplayProvider();
      ASSERT_NE(Global.DisplayProvider, nullptr);
      ASSERT_EQ(Global.DisplayProvider->Snapshot(&snapshot_), 0);
    }
    ASSERT_EQ(snapshot_.adapters.size(), 2u);
    ASSERT_EQ(snapshot_.primaryRootX, kPrimaryRootX);
    ASSERT_TRUE(painter_.Ok());
    UseVersion("6.1");
    Global.ScreenChangeDetect = 1;
    Global.SecureDesktopActive = 0;
    SetCursorOption(1);
    NXVDRDxgiDeInit();
  }
  void TearDown() override {
    for (auto& d : records_) ZelnorCore_Display_CaptureCleanup(d, d->ScreenBuff);
    records_.clear();
    NXVDRDxgiDeInit();
    // Every X connection is closed before the server may go away.
    std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
    Global.DisplayProvider.reset();
  }

  static void SetCursorOption(uint8_t option) {
    std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
    Global.UserSetting.CursorOption = option;
  }

  // The record of adapter i (0 the primary) as the display list makes it, or the total screen.
  DispInfoPtr Record(int i) {
    DispInfoPtr d;
    EXPECT_EQ(ZelnorCore_Display_New(&d), 0);
    if (i == ZELNOR_TOTAL_SCREEN_INDEX) {
      d->MonitorIndex = ZELNOR_TOTAL_SCREEN_INDEX;
      std::u16string name = u"Total Screen";
      std::copy(name.begin(), name.end(), d->MonitorName);
      d->PositionX = -kPrimaryRootX;
      d->PositionY = 0;
      d->Width = kRootW;
      d->Height = kRootH;
    } else {
      const auto& a = snapshot_.adapters[size_t(i)];
      d->MonitorIndex = uint16_t(i);
      const std::u16string dev = zelnor::Utf8ToUtf16(a.deviceName);
      std::copy(dev.begin(), dev.end(), d->DeviceName);
      const std::u16string key =
          u"{4d36e968-e325-11ce-bfc1-08002be10318}\\000" + zelnor::Utf8ToUtf16(std::to_string(i));
      std::copy(key.begin(), key.end(), d->MonitorName);
      d->PositionX = a.mode.x;
      d->PositionY = a.mode.y;
      d->Width = uint16_t(a.mode.width);
      d->Height = uint16_t(a.mode.height);
    }
    records_.push_back(d);
    return d;
  }
  // The set-up the display thread makes around the back-end's.
  DispInfoPtr Prepared(int i) {
    DispInfoPtr d = Record(i);
    EXPECT_TRUE(ZelnorCore_Display_CaptureInit(d, 4, d->ScreenBuff));
    d->ScreenBuffSize = size_t(d->Width) * d->Height * 4;
    d->PrevScreenBuff = zelnor::platform::AllocateFrameBuffer(d->ScreenBuffSize);
    return d;
  }
  static int Capture(const DispInfoPtr& d) { return ZelnorCore_Display_Capture(d->ScreenBuffSize, d->ScreenBuff, d); }
  static ::testing::AssertionResult Shows(const DispInfoPtr& d, uint32_t seed) {
    return ShowsPattern(d->ScreenBuff, d->PositionX + kPrimaryRootX, d->PositionY, d->Width, d->Height, seed);
  }
  void PaintAll(uint32_t seed) { painter_.Pattern(0, 0, kRootW, kRootH, seed); }

  zelnor::platform::DisplaySnapshot snapshot_;
  Painter painter_;
  std::vector<DispInfoPtr> records_;
};

struct ScreenCopyCase {
  const char* name;
  const char* version;
  int display;  // adapter, or the total screen
};

class ScreenCopy : public CaptureOnX, public ::testing::WithParamInterface<ScreenCopyCase> {};

TEST_P(ScreenCopy, CopiesTheDisplaysRectangleAndSeesChanges) {
  UseVersion(GetParam().version);
  DispInfoPtr d = Prepared(GetParam().display);
  PaintAll(1);
  ASSERT_EQ(Capture(d), 0);
  EXPECT_TRUE(Shows(d, 1));
  EXPECT_EQ(d->rgb_frame_buff, d->ScreenBuff);
  EXPECT_EQ(Capture(d), ZELNOR_CAPTURE_UNCHANGED);
  // More frames than the screen copies that come before duplication: each one is a screen copy
  // and sees the new picture at once.
  for (uint32_t seed = 2; seed < 14; ++seed) {
    PaintAll(seed);
    ASSERT_EQ(Capture(d), 0) << "frame of picture " << seed;
    ASSERT_TRUE(Shows(d, seed));
  }
  EXPECT_EQ(d->GdiFrameCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ScreenCopy,
                         ::testing::Values(ScreenCopyCase{"Win7Primary", "6.1", 0},
                                           ScreenCopyCase{"Win7Second", "6.1", 1},
                                           ScreenCopyCase{"Win7TotalScreen", "6.1", ZELNOR_TOTAL_SCREEN_INDEX},
                                           ScreenCopyCase{"Win8TotalScreen", "6.2", ZELNOR_TOTAL_SCREEN_INDEX},
                                           ScreenCopyCase{"Win10TotalScreen", "10.0", ZELNOR_TOTAL_SCREEN_INDEX}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both back-ends read only what was drawn on, so each frame draws a new picture; the screen
// copies are counted, and only the duplication's time-out leaves a scribbled buffer alone.
TEST_F(CaptureOnX, Win8TakesTenScreenCopiesThenDuplication) {
  UseVersion("6.2");
  DispInfoPtr d = Prepared(1);
  for (int frame = 1; frame <= 11; ++frame) {
    PaintAll(uint32_t(frame));
    ASSERT_EQ(Capture(d), 0) << "frame " << frame;
    ASSERT_TRUE(Shows(d, uint32_t(frame))) << "frame " << frame;
    EXPECT_EQ(d->GdiFrameCount, std::min(frame, 10));
  }
  PaintAll(1);
  ASSERT_EQ(Capture(d), 0);
  ASSERT_TRUE(Shows(d, 1));
  // Nothing drawn since the duplication's first picture: it times out and leaves the buffer.
  std::memset(d->ScreenBuff, 0x5A, d->ScreenBuffSize);
  EXPECT_EQ(Capture(d), ZELNOR_CAPTURE_UNCHANGED);
  EXPECT_EQ(d->ScreenBuff[d->ScreenBuffSize - 1], 0x5A);
  Global.ScreenChangeDetect = 0;
  EXPECT_EQ(Capture(d), 0);
  EXPECT_EQ(d->ScreenBuff[0], 0x5A);
  EXPECT_EQ(d->ScreenBuff[d->ScreenBuffSize - 1], 0x5A);
  Global.ScreenChangeDetect = 1;
  // Drawn on: the duplication gives the new picture.
  PaintAll(2);
  EXPECT_EQ(Capture(d), 0);
  EXPECT_TRUE(Shows(d, 2));
  EXPECT_EQ(d->GdiFrameCount, 10);
}

// After a move of the display, its new record's duplication frames show its new place: the
// first one fails and has the outputs read again, none shows the old place.
TEST_F(CaptureOnX, DuplicationFollowsAMovedDisplay) {
  UseVersion("6.2");
  DispInfoPtr before = Prepared(1);
  PaintAll(15);
  for (int frame = 0; frame < 11; ++frame) ASSERT_GE(Capture(before), ZELNOR_CAPTURE_UNCHANGED);
  ASSERT_TRUE(Shows(before, 15));

  ASSERT_EQ(XorgDummy::Xrandr({"--output", "DUMMY1", "--right-of", "DUMMY0"}), 0);
  {
    std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
    ASSERT_EQ(Global.DisplayProvider->Snapshot(&snapshot_), 0);
  }
  ASSERT_EQ(snapshot_.primaryRootX, 0);
  painter_.Pattern(0, 0, 800 + 640, 600, 16);
  // The display list's new record of the moved display, after ten screen copies.
  DispInfoPtr after = Prepared(1);
  ASSERT_EQ(after->PositionX, 800);
  after->GdiFrameCount = 10;
  int failures = 0;
  for (int frame = 0; frame < 3; ++frame) {
    const int rc = Capture(after);
    if (rc == -1) {
      ++failures;
      continue;
    }
    ASSERT_GE(rc, ZELNOR_CAPTURE_UNCHANGED);
    EXPECT_TRUE(ShowsPattern(after->ScreenBuff, 800, 0, after->Width, after->Height, 16)) << "frame " << frame;
  }
  EXPECT_LE(failures, 1);
}

TEST_F(CaptureOnX, FailedDuplicationFailsTheFrame) {
  UseVersion("6.2");
  DispInfoPtr d = Prepared(0);
  const std::u16string unknown = u"\\\\.\\DISPLAY9";
  std::fill(std::begin(d->DeviceName), std::end(d->DeviceName), u'\0');
  std::copy(unknown.begin(), unknown.end(), d->DeviceName);
  d->GdiFrameCount = 10;
  EXPECT_EQ(Capture(d), -1);
  EXPECT_EQ(Capture(d), -1);
}

struct CursorCase {
  const char* name;
  const char* version;
  uint8_t option;
  bool copies;
};

class CursorOptions : public CaptureOnX, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(CursorOptions, OnlyKnownOptionsCopy) {
  UseVersion(GetParam().version);
  SetCursorOption(GetParam().option);
  DispInfoPtr d = Prepared(0);
  PaintAll(3);
  for (int frame = 0; frame < 3; ++frame) {
    PaintAll(4 + uint32_t(frame));
    EXPECT_EQ(Capture(d), GetParam().copies ? 0 : -1) << "frame " << frame;
    if (GetParam().copies) {
      EXPECT_TRUE(Shows(d, 4 + uint32_t(frame)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Options, CursorOptions,
                         ::testing::Values(CursorCase{"PlainWin7", "6.1", 1, true},
                                           CursorCase{"LayeredWin7", "6.1", 0, true},
                                           CursorCase{"UnknownWin7", "6.1", 2, false},
                                           CursorCase{"UnknownWin8", "6.2", 2, false},
                                           CursorCase{"UnknownOther", "6.1", 255, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The screen copy reads only what was drawn on and swaps the previous frame instead of copying
// it: over any run of frames the results and the picture are those of a full copy and compare.
enum class Draw { Nothing, NewPicture, SamePictureAgain, OtherDisplay };

struct DrawStep {
  Draw draw;
  uint32_t seed;  // of the picture drawn (NewPicture)
  int result;
};

TEST_F(CaptureOnX, ScreenCopyOfUndrawnFramesKeepsThePictureAndTheResults) {
  DispInfoPtr d = Prepared(1);
  DispInfoPtr other = Prepared(0);
  const DrawStep steps[] = {
      {Draw::NewPicture, 3, 0},          {Draw::Nothing, 3, ZELNOR_CAPTURE_UNCHANGED},
      {Draw::OtherDisplay, 3, ZELNOR_CAPTURE_UNCHANGED},
      {Draw::SamePictureAgain, 3, ZELNOR_CAPTURE_UNCHANGED},
      {Draw::NewPicture, 4, 0},          {Draw::Nothing, 4, ZELNOR_CAPTURE_UNCHANGED},
      {Draw::NewPicture, 3, 0},          {Draw::NewPicture, 4, 0},
      {Draw::Nothing, 4, ZELNOR_CAPTURE_UNCHANGED}, {Draw::Nothing, 4, ZELNOR_CAPTURE_UNCHANGED},
  };
  uint32_t shown = 0;
  int i = 0;
  for (const DrawStep& step : steps) {
    switch (step.draw) {
      case Draw::Nothing:
        break;
      case Draw::NewPicture:
      case Draw::SamePictureAgain:
        shown = step.draw == Draw::NewPicture ? step.seed : shown;
        painter_.Pattern(d->PositionX + kPrimaryRootX, d->PositionY, d->Width, d->Height, shown);
        break;
      case Draw::OtherDisplay:
        painter_.Pattern(other->PositionX + kPrimaryRootX, other->PositionY, other->Width, other->Height, 9);
        break;
    }
    EXPECT_EQ(Capture(d), step.result) << "step " << i;
    EXPECT_TRUE(Shows(d, shown)) << "step " << i;
    EXPECT_EQ(d->ScreenBuff, d->ScreenCopyBuff.get()) << "step " << i;
    EXPECT_EQ(d->rgb_frame_buff, d->ScreenBuff) << "step " << i;
    ++i;
  }
  // Both buffers swapped between frames received their pictures from the X server directly.
  ASSERT_NE(d->ScreenCapturer, nullptr);
  EXPECT_EQ(d->ScreenCapturer->Stats().copiedBytes, 0u);
}

struct WaitCase {
  const char* name;
  const char* version;
  int display;
  int framesFirst;  // captures before the waits: 11 take a Windows 8 display to duplication
};

class WaitForChange : public CaptureOnX, public ::testing::WithParamInterface<WaitCase> {};

// A still display waits without a picture; drawing on it ends the wait and the next frame has
// the drawing, whichever back-end takes it; drawing elsewhere does not, and the wake descriptor
// ends the wait unread.
TEST_P(WaitForChange, EndsOnDrawingOnTheDisplayAndOnTheWakeFd) {
  using std::chrono::milliseconds;
  UseVersion(GetParam().version);
  DispInfoPtr d = Prepared(GetParam().display);
  DispInfoPtr other = Prepared(GetParam().display == 0 ? 1 : 0);
  uint32_t seed = 1;
  for (int i = 0; i < GetParam().framesFirst; ++i, ++seed) {
    PaintAll(seed);
    ASSERT_EQ(Capture(d), 0) << "frame " << i;
  }
  ASSERT_TRUE(Shows(d, seed - 1));
  EXPECT_EQ(ZelnorCore_Display_WaitForChange(d, milliseconds(50), -1), ZELNOR_CAPTURE_UNCHANGED);
  if (d->MonitorIndex != ZELNOR_TOTAL_SCREEN_INDEX) {
    painter_.Pattern(other->PositionX + kPrimaryRootX, other->PositionY, other->Width, other->Height, 77);
    EXPECT_EQ(ZelnorCore_Display_WaitForChange(d, milliseconds(50), -1), ZELNOR_CAPTURE_UNCHANGED);
  }
  painter_.Pattern(d->PositionX + kPrimaryRootX + 5, d->PositionY + 7, 20, 10, 78);
  ASSERT_EQ(ZelnorCore_Display_WaitForChange(d, milliseconds(60000), -1), 0);
  ASSERT_EQ(Capture(d), 0);
  EXPECT_EQ(d->ScreenBuff[((size_t(7) * d->Width) + 5) * 4], uint8_t(::Pattern(78, d->PositionX + kPrimaryRootX + 5,
                                                                                d->PositionY + 7)));
  // Taken by that frame: the display is still again.
  EXPECT_EQ(ZelnorCore_Display_WaitForChange(d, milliseconds(50), -1), ZELNOR_CAPTURE_UNCHANGED);
  EXPECT_EQ(Capture(d), ZELNOR_CAPTURE_UNCHANGED);

  const int fd = eventfd(0, EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  const uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof one), ssize_t(sizeof one));
  EXPECT_EQ(ZelnorCore_Display_WaitForChange(d, milliseconds(60000), fd), ZELNOR_CAPTURE_UNCHANGED);
  uint64_t count = 0;
  EXPECT_EQ(read(fd, &count, sizeof count), ssize_t(sizeof count));
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Backends, WaitForChange,
                         ::testing::Values(WaitCase{"ScreenCopy", "6.1", 1, 1},
                                           WaitCase{"Win8ScreenCopies", "6.2", 1, 3},
                                           WaitCase{"Win8Duplication", "6.2", 1, 11},
                                           WaitCase{"Win8TotalScreen", "6.2", ZELNOR_TOTAL_SCREEN_INDEX, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PixelCase {
  const char* name;
  int col, row;  // in the display; -1: the last
};

class OnePixel : public CaptureOnX, public ::testing::WithParamInterface<PixelCase> {};

TEST_P(OnePixel, OnePixelChangedIsAChange) {
  DispInfoPtr d = Prepared(1);
  PaintAll(5);
  ASSERT_EQ(Capture(d), 0);
  ASSERT_EQ(Capture(d), ZELNOR_CAPTURE_UNCHANGED);
  const int col = GetParam().col < 0 ? d->Width - 1 : GetParam().col;
  const int row = GetParam().row < 0 ? d->Height - 1 : GetParam().row;
  const int x = d->PositionX + kPrimaryRootX + col, y = d->PositionY + row;
  painter_.Pixel(x, y, Pattern(5, x, y) ^ 0x000001);
  EXPECT_EQ(Capture(d), 0);
  EXPECT_EQ(Capture(d), ZELNOR_CAPTURE_UNCHANGED);
  // Change detection off: every frame counts as changed.
  Global.ScreenChangeDetect = 0;
  EXPECT_EQ(Capture(d), 0);
}

INSTANTIATE_TEST_SUITE_P(Places, OnePixel,
                         ::testing::Values(PixelCase{"First", 0, 0}, PixelCase{"Last", -1, -1},
                                           PixelCase{"LastOfFirstRow", -1, 0}, PixelCase{"Middle", 320, 240}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SecureCase {
  const char* name;
  const char* version;
  int display;
};

class SecureDesktop : public CaptureOnX, public ::testing::WithParamInterface<SecureCase> {};

TEST_P(SecureDesktop, ServiceIsAskedFirstAndRestartsTheScreenCopies) {
  UseVersion(GetParam().version);
  DispInfoPtr d = Prepared(GetParam().display);
  PaintAll(6);
  d->GdiFrameCount = 7;
  Global.SecureDesktopActive = 1;
  // No helper service runs: the frame fails although a screen copy would work.
  EXPECT_EQ(Capture(d), -1);
  EXPECT_EQ(d->GdiFrameCount, 0);
  Global.SecureDesktopActive = 0;
  EXPECT_EQ(Capture(d), 0);
  EXPECT_TRUE(Shows(d, 6));
}

INSTANTIATE_TEST_SUITE_P(Displays, SecureDesktop,
                         ::testing::Values(SecureCase{"Win8Display", "6.2", 0},
                                           SecureCase{"Win7TotalScreen", "6.1", ZELNOR_TOTAL_SCREEN_INDEX}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureOnX, NullScreenBuffFails) {
  DispInfoPtr d = Prepared(0);
  EXPECT_EQ(ZelnorCore_Display_Capture(d->ScreenBuffSize, nullptr, d), -1);
}

// The duplication stand-in on its own: one output's damage is that output's picture only.
class Duplication : public CaptureOnX {
 protected:
  struct Out {
    std::u16string name;
    int rootX, rootY, w, h;
    std::vector<uint8_t> pic;
    int32_t Get() {
      const int32_t rect[4] = {0, 0, w, h};
      return NXVDRDxgiGetOutputBits(pic.data(), rect, name.c_str());
    }
  };
  Out Output(size_t i) {
    const auto& a = snapshot_.adapters[i];
    return Out{zelnor::Utf8ToUtf16(a.deviceName), a.mode.x + snapshot_.primaryRootX, a.mode.y + snapshot_.primaryRootY,
               a.mode.width, a.mode.height, std::vector<uint8_t>(size_t(a.mode.width) * a.mode.height * 4)};
  }
};

TEST_F(Duplication, DamageInOneOutputGivesOnlyThatOutputsPicture) {
  PaintAll(7);
  Out primary = Output(0), second = Output(1);
  ASSERT_EQ(primary.rootX, kPrimaryRootX);
  // The first call of each output always gives its picture.
  ASSERT_EQ(primary.Get(), 0);
  EXPECT_TRUE(ShowsPattern(primary.pic.data(), primary.rootX, primary.rootY, primary.w, primary.h, 7));
  ASSERT_EQ(second.Get(), 0);
  EXPECT_TRUE(ShowsPattern(second.pic.data(), second.rootX, second.rootY, second.w, second.h, 7));

  // Drawn on the second output only.
  painter_.Pattern(second.rootX, second.rootY, second.w, second.h, 8);
  std::fill(primary.pic.begin(), primary.pic.end(), 0x5A);
  EXPECT_EQ(primary.Get(), NXVDRDXGI_WAIT_TIMEOUT);
  EXPECT_EQ(primary.pic.front(), 0x5A);
  EXPECT_EQ(primary.pic.back(), 0x5A);
  ASSERT_EQ(second.Get(), 0);
  EXPECT_TRUE(ShowsPattern(second.pic.data(), second.rootX, second.rootY, second.w, second.h, 8));
  EXPECT_EQ(second.Get(), NXVDRDXGI_WAIT_TIMEOUT);

  // A single pixel in the primary's last corner.
  const int x = primary.rootX + primary.w - 1, y = primary.rootY + primary.h - 1;
  painter_.Pixel(x, y, 0x123456);
  EXPECT_EQ(second.Get(), NXVDRDXGI_WAIT_TIMEOUT);
  ASSERT_EQ(primary.Get(), 0);
  const uint8_t* last = &primary.pic[primary.pic.size() - 4];
  EXPECT_EQ(last[0], 0x56);
  EXPECT_EQ(last[1], 0x34);
  EXPECT_EQ(last[2], 0x12);
}

TEST_F(Duplication, BadRequestsFail) {
  Out primary = Output(0);
  struct Case {
    const char* name;
    std::u16string device;
    int32_t rect[4];
  };
  const Case cases[] = {
      {"UnknownDevice", u"\\\\.\\DISPLAY9", {0, 0, primary.w, primary.h}},
      {"EmptyDevice", u"", {0, 0, primary.w, primary.h}},
      {"WiderThanTheOutput", primary.name, {0, 0, primary.w + 1, primary.h}},
      {"HigherThanTheOutput", primary.name, {0, 0, primary.w, primary.h + 1}},
      {"Empty", primary.name, {0, 0, 0, 0}},
      {"NegativeOrigin", primary.name, {-1, 0, primary.w - 1, primary.h}},
  };
  for (const Case& c : cases) {
    const int32_t hr = NXVDRDxgiGetOutputBits(primary.pic.data(), c.rect, c.device.c_str());
    EXPECT_LT(hr, 0) << c.name;
    EXPECT_NE(hr, NXVDRDXGI_WAIT_TIMEOUT) << c.name;
  }
  const int32_t whole[4] = {0, 0, primary.w, primary.h};
  EXPECT_LT(NXVDRDxgiGetOutputBits(nullptr, whole, primary.name.c_str()), 0);
  EXPECT_LT(NXVDRDxgiGetOutputBits(primary.pic.data(), nullptr, primary.name.c_str()), 0);
  EXPECT_LT(NXVDRDxgiGetOutputBits(primary.pic.data(), whole, nullptr), 0);
}

TEST_F(Duplication, ReadsTheOutputsAgainAfterALayoutChange) {
  PaintAll(9);
  Out second = Output(1);
  ASSERT_EQ(second.Get(), 0);
  ASSERT_EQ(second.Get(), NXVDRDXGI_WAIT_TIMEOUT);

  // The second output gets smaller; the primary stays where it is on the root.
  ASSERT_EQ(XorgDummy::SetMode("DUMMY1", 320, 240), 0);
  {
    std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
    ASSERT_EQ(Global.DisplayProvider->Snapshot(&snapshot_), 0);
  }
  ASSERT_EQ(snapshot_.adapters.size(), 2u);
  ASSERT_EQ(NXVDRDxgiUpdateDisplayOutputs(1), 0);
  Out smaller = Output(1);
  ASSERT_EQ(smaller.w, 320);
  // The old size no longer fits the output.
  EXPECT_LT(second.Get(), 0);
  EXPECT_NE(second.Get(), NXVDRDXGI_WAIT_TIMEOUT);
  PaintAll(10);
  ASSERT_EQ(smaller.Get(), 0);
  EXPECT_TRUE(ShowsPattern(smaller.pic.data(), smaller.rootX, smaller.rootY, smaller.w, smaller.h, 10));
  // After a re-read every output gives a picture on its next call, drawn on or not.
  ASSERT_EQ(NXVDRDxgiUpdateDisplayOutputs(0), 0);
  EXPECT_EQ(smaller.Get(), 0);
  EXPECT_EQ(smaller.Get(), NXVDRDXGI_WAIT_TIMEOUT);
}

// The second output moves to the primary's right, keeping its size: the old place on the root
// is now nothing, so the move must not go unnoticed.
TEST_F(Duplication, AMovedOutputFailsUntilTheOutputsAreReadAgain) {
  PaintAll(13);
  Out second = Output(1);
  ASSERT_EQ(second.Get(), 0);
  ASSERT_EQ(XorgDummy::Xrandr({"--output", "DUMMY1", "--right-of", "DUMMY0"}), 0);
  {
    std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
    ASSERT_EQ(Global.DisplayProvider->Snapshot(&snapshot_), 0);
  }
  ASSERT_EQ(snapshot_.primaryRootX, 0);
  Out moved = Output(1);
  ASSERT_EQ(moved.rootX, 800);
  painter_.Pattern(0, 0, 800 + 640, 600, 14);
  const int32_t hr = second.Get();
  EXPECT_LT(hr, 0);
  EXPECT_NE(hr, NXVDRDXGI_WAIT_TIMEOUT);
  ASSERT_EQ(NXVDRDxgiUpdateDisplayOutputs(1), 0);
  ASSERT_EQ(moved.Get(), 0);
  EXPECT_TRUE(ShowsPattern(moved.pic.data(), moved.rootX, moved.rootY, moved.w, moved.h, 14));
}

// Display threads ask for their own outputs while another thread has the outputs read again:
// every answer is a picture or a time-out, and an output replaced under a copy stays alive
// until that copy ends.
TEST_F(Duplication, OutputsAreReadAgainWhileDisplayThreadsCopy) {
  PaintAll(11);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, pictures{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 2; ++i) {
    threads.emplace_back([this, i, &stop, &bad, &pictures] {
      Out out = Output(i);
      while (!stop) {
        const int32_t hr = out.Get();
        if (hr == 0) {
          ++pictures;
        } else if (hr != NXVDRDXGI_WAIT_TIMEOUT) {
          ++bad;
        }
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(NXVDRDxgiUpdateDisplayOutputs(round % 2), 0);
    painter_.Pattern(round * 7, round * 5, 300, 200, 12 + uint32_t(round));
  }
  // A re-read makes the next call of each output a picture.
  const int seen = pictures;
  ASSERT_EQ(NXVDRDxgiUpdateDisplayOutputs(1), 0);
  EXPECT_TRUE([&] {
    for (int i = 0; i < 10000 && pictures < seen + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pictures >= seen + 2;
  }());
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  NXVDRDxgiDeInit();
}

}  // namespace
