// The bus host on the Xorg dummy server: keys typed into a focused window, the pointer where
// the reports put it, held keys and buttons let go when their handle closes.
// gtest and the fixture before Xlib, whose macros (None, Above, Bool) clash with them.
#include <gtest/gtest.h>

#include "xorg_dummy.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <nxvdrbus/nxvdrbus.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "hidbus/hidbus.h"
#include "nxvdrbus_host.h"

namespace {

using zelnor::testing::Place;
using zelnor::testing::XorgDummy;
namespace hidbus = zelnor::platform::hidbus;

constexpr auto kDeadline = std::chrono::seconds(10);

struct Pointer {
  int x = 0, y = 0;
  unsigned mask = 0;
};

// The value of a 0..32767 axis that lands on pixel p of a span.
uint16_t AxisFor(int p, int span) { return static_cast<uint16_t>(std::lround(p * 32767.0 / span)); }

class BusOnX : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 800, 600), 0);
    // The dummy server has no input devices and starts with the "base" rules (xfree86
    // keycodes); a desktop's keyboard has evdev keycodes, which the bus produces.
    static const int evdevKeymap =
        std::system(("setxkbmap -display " + XorgDummy::DisplayName() + " -rules evdev -model pc105 -layout us").c_str());
    ASSERT_EQ(evdevKeymap, 0);
    dpy_ = XOpenDisplay(XorgDummy::DisplayName().c_str());
    ASSERT_NE(dpy_, nullptr);
    nxvdrbus::HostOptions o;
    o.display = XorgDummy::DisplayName();
    host_ = nxvdrbus::BusHost::Start(o);
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(host_->Injecting());
    handle_ = NXVDRBusOpenDevice();
    ASSERT_NE(handle_, -1);
  }

  void TearDown() override {
    if (handle_ != -1) {
      EXPECT_EQ(NXVDRBusCloseDevice(handle_), 0);
    }
    host_.reset();
    if (win_) XDestroyWindow(dpy_, win_);
    if (dpy_) XCloseDisplay(dpy_);
  }

  Pointer Query() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return Pointer{rx, ry, mask & (Button1Mask | Button2Mask | Button3Mask)};
  }

  // A window over the whole screen with the focus, recording keys and button presses.
  void OpenWindow() {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | ButtonPressMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, DisplayWidth(dpy_, 0), DisplayHeight(dpy_, 0), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy_, win_);
    XEvent ev;
    do XWindowEvent(dpy_, win_, StructureNotifyMask, &ev); while (ev.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }

  // Events of `type` on the window until `want` of them came or the deadline passed.
  std::vector<XEvent> Collect(int type, size_t want) {
    std::vector<XEvent> got;
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      while (XPending(dpy_) && got.size() < want) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == type) got.push_back(ev);
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, 50);
    }
    return got;
  }

  void Keys(uint8_t mods, std::vector<uint8_t> usages) {
    NXVDRBUS_KEYBOARD_DATA kb{NXVDRBUS_KIND_KEYBOARD, mods, 0, {}};
    for (size_t i = 0; i < usages.size() && i < 6; ++i) kb.Keys[i] = usages[i];
    ASSERT_EQ(NXVDRBusSetKeyboardData(handle_, &kb), 0);
  }

  void Abs(uint8_t buttons, uint16_t x, uint16_t y) {
    NXVDRBUS_APMOUSE_DATA ap{NXVDRBUS_KIND_APMOUSE, 3, buttons, x, y};
    ASSERT_EQ(NXVDRBusSetAPMouseData(handle_, &ap), 0);
  }

  bool KeyDown(unsigned keycode) {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    return keys[keycode / 8] & (1 << (keycode % 8));
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::unique_ptr<nxvdrbus::BusHost> host_;
  intptr_t handle_ = -1;
};

TEST_F(BusOnX, UsagesTypeTheirKeysWithShift) {
  OpenWindow();
  // H e l l o: each report holds the keys down, an empty one lets go.
  const uint8_t h = 0x0B, e = 0x08, l = 0x0F, o = 0x12;
  Keys(NXVDRBUS_MOD_SHIFT, {h});
  Keys(0, {});
  Keys(0, {e});
  Keys(0, {e, l});  // rolled over: e still held, l pressed
  Keys(0, {});
  Keys(0, {l});
  Keys(0, {o});     // l released, o pressed in one report
  Keys(0, {});
  const std::vector<XEvent> presses = Collect(KeyPress, 6);
  std::string text;
  for (XEvent ev : presses) {
    char buf[8];
    KeySym sym;
    const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
    text.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(presses.size(), 6u);  // Shift_L, then five letters
  EXPECT_FALSE(KeyDown(50));      // Shift_L is up again
}

TEST_F(BusOnX, KeysLandAsTheKeysOfTheirPosition) {
  OpenWindow();
  struct Case {
    uint8_t mods;
    uint8_t usage;
    KeySym sym;
  };
  // Modifier bits are the left modifier keys; the others are keys off the letter block,
  // where keycode sets differ.
  const Case cases[] = {{NXVDRBUS_MOD_CTRL, 0, XK_Control_L}, {NXVDRBUS_MOD_SHIFT, 0, XK_Shift_L},
                        {NXVDRBUS_MOD_ALT, 0, XK_Alt_L},      {NXVDRBUS_MOD_GUI, 0, XK_Super_L},
                        {0, 0x50, XK_Left},                   {0, 0x4A, XK_Home},
                        {0, 0x58, XK_KP_Enter},               {0, 0x3E, XK_F5},
                        {0, 0x2A, XK_BackSpace},              {0, 0x35, XK_grave},
                        {0, 0xE6, XK_Alt_R}};
  for (const Case& c : cases) {
    Keys(c.mods, c.usage ? std::vector<uint8_t>{c.usage} : std::vector<uint8_t>{});
    Keys(0, {});
    const auto got = Collect(KeyPress, 1);
    ASSERT_EQ(got.size(), 1u) << XKeysymToString(c.sym);
    XKeyEvent k = got[0].xkey;
    EXPECT_EQ(XLookupKeysym(&k, 0), c.sym) << XKeysymToString(c.sym);
  }
}

struct Landing {
  const char* name;
  bool twoMonitors;
  int x, y;  // pixel of the root window
};

class BusAbsolute : public BusOnX, public ::testing::WithParamInterface<Landing> {};

TEST_P(BusAbsolute, LandsOnThePixelOfTheMonitorBox) {
  const Landing& c = GetParam();
  int boxWidth = 800, boxHeight = 600;
  if (c.twoMonitors) {
    ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 640, 480, Place::RightOf), 0);
    boxWidth = 1440;
  }
  Abs(0, AxisFor(c.x, boxWidth), AxisFor(c.y, boxHeight));
  const Pointer p = Query();
  EXPECT_EQ(p.x, c.x);
  EXPECT_EQ(p.y, c.y);
  EXPECT_EQ(p.mask, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BusAbsolute,
                         ::testing::Values(Landing{"OneTopLeft", false, 0, 0},
                                           Landing{"OneCentre", false, 400, 300},
                                           Landing{"OneLastPixel", false, 799, 599},
                                           Landing{"TwoOnFirst", true, 123, 456},
                                           Landing{"TwoOnSecond", true, 1000, 200},
                                           Landing{"TwoLastPixel", true, 1439, 479}),
                         [](const auto& info) { return std::string(info.param.name); });

// The box is learnt once and kept; each change of the layout must show on the very next report.
// The server confines the pointer to the outputs, so the widened part is checked with a midpoint.
TEST_F(BusOnX, AbsoluteFollowsTheLayoutFromReportToReport) {
  Abs(0, 32767, AxisFor(200, 600));
  ASSERT_EQ(Query().x, 799);  // the host has its box of DUMMY0 alone

  const Atom monitor = XInternAtom(dpy_, "BUSWIDE", False);
  bool monitorSet = false;
  // The server sends every client its pending events before it reads our next request, so after a
  // second round trip the host's connection holds the change too.
  const auto settle = [this] {
    XSync(dpy_, False);
    XSync(dpy_, False);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    uint16_t axisX;
    int x;
  };
  const Step steps[] = {
      {"second output on the right",
       [] { ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 640, 480, Place::RightOf), 0); }, 32767, 1439},
      // Only the screen grows: the monitors, and so the box, stay as they are.
      {"screen widened", [] { ASSERT_EQ(XorgDummy::Xrandr({"--fb", "2000x600"}), 0); }, 16384, 720},
      {"monitor over the widened part",
       [&] {
         XRRMonitorInfo m{};
         m.name = monitor;
         m.x = 1440;
         m.width = 560;
         m.height = 600;
         m.mwidth = 148;
         m.mheight = 159;
         XRRSetMonitor(dpy_, DefaultRootWindow(dpy_), &m);
         settle();
         monitorSet = true;
       },
       16384, 1000},
      {"monitor deleted",
       [&] {
         XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), monitor);
         settle();
         monitorSet = false;
       },
       16384, 720},
  };
  for (const Step& s : steps) {
    s.change();
    ASSERT_FALSE(HasFatalFailure()) << s.what;
    Abs(0, s.axisX, AxisFor(200, 600));
    const Pointer p = Query();
    EXPECT_EQ(p.x, s.x) << s.what;
    EXPECT_EQ(p.y, 200) << s.what;
  }
  if (monitorSet) {
    XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), monitor);
    XSync(dpy_, False);
  }
}

// Touch lands on its output's area as it is now: resized, then switched off.
TEST_F(BusOnX, TouchFollowsItsOutputFromReportToReport) {
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 640, 480, Place::RightOf), 0);
  const NXVDRBUS_TOUCH_DEVICE dev = hidbus::MakeTouchDevice("DUMMY1");
  ASSERT_EQ(NXVDRBusSetTouchDevice(handle_, &dev), 0);
  const NXVDRBUS_TOUCH_DATA centre{NXVDRBUS_KIND_TOUCH, 1, {{1, 0, 16384, 16384}, {}}, 1};
  ASSERT_EQ(NXVDRBusSetTouchData(handle_, &centre), 0);
  Pointer p = Query();
  EXPECT_EQ(p.x, 800 + 320);
  EXPECT_EQ(p.y, 240);

  struct Step {
    const char* what;
    std::function<int()> change;
    bool lands;  // else the touch only records, lets go, and the pointer stays
    int x, y;
  };
  const Step steps[] = {
      {"resized", [] { return XorgDummy::SetMode("DUMMY1", 320, 240); }, true, 800 + 160, 120},
      {"switched off", [] { return XorgDummy::Off("DUMMY1"); }, false, 0, 0},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(s.change(), 0) << s.what;
    const Pointer before = Query();  // the server may have moved it onto what is left
    ASSERT_EQ(NXVDRBusSetTouchData(handle_, &centre), 0);
    p = Query();
    EXPECT_EQ(p.x, s.lands ? s.x : before.x) << s.what;
    EXPECT_EQ(p.y, s.lands ? s.y : before.y) << s.what;
    EXPECT_EQ(p.mask, s.lands ? static_cast<unsigned>(Button1Mask) : 0u) << s.what;
  }
}

TEST_F(BusOnX, FullScaleStaysOnTheLastPixel) {
  Abs(0, 32767, 32767);
  const Pointer p = Query();
  EXPECT_EQ(p.x, 799);
  EXPECT_EQ(p.y, 599);
}

TEST_F(BusOnX, AbsoluteButtonBitsAreButtonsOneAndThree) {
  struct Case {
    uint8_t bits;
    unsigned mask;
  };
  const Case cases[] = {{1, Button1Mask}, {2, Button3Mask}, {3, Button1Mask | Button3Mask}, {0, 0}};
  for (const Case& c : cases) {
    Abs(c.bits, AxisFor(200, 800), AxisFor(100, 600));
    EXPECT_EQ(Query().mask, c.mask) << int(c.bits);
  }
}

TEST_F(BusOnX, RelativeMovesAndWheelClicks) {
  OpenWindow();
  Abs(0, AxisFor(400, 800), AxisFor(300, 600));
  NXVDRBUS_RPMOUSE_DATA rp{NXVDRBUS_KIND_RPMOUSE, 0, 3, -2, 0};
  ASSERT_EQ(NXVDRBusSetRPMouseData(handle_, &rp), 0);
  Pointer p = Query();
  EXPECT_EQ(p.x, 403);
  EXPECT_EQ(p.y, 298);

  rp = NXVDRBUS_RPMOUSE_DATA{NXVDRBUS_KIND_RPMOUSE, 1, 0, 0, 0};
  ASSERT_EQ(NXVDRBusSetRPMouseData(handle_, &rp), 0);
  EXPECT_EQ(Query().mask, static_cast<unsigned>(Button1Mask));
  rp = NXVDRBUS_RPMOUSE_DATA{NXVDRBUS_KIND_RPMOUSE, 0, 0, 0, 2};  // two up, and left let go
  ASSERT_EQ(NXVDRBusSetRPMouseData(handle_, &rp), 0);
  rp = NXVDRBUS_RPMOUSE_DATA{NXVDRBUS_KIND_RPMOUSE, 0, 0, 0, -1};
  ASSERT_EQ(NXVDRBusSetRPMouseData(handle_, &rp), 0);
  EXPECT_EQ(Query().mask, 0u);
  const auto presses = Collect(ButtonPress, 4);
  std::vector<unsigned> buttons;
  for (const XEvent& ev : presses) buttons.push_back(ev.xbutton.button);
  EXPECT_EQ(buttons, (std::vector<unsigned>{1, 4, 4, 5}));
}

TEST_F(BusOnX, TouchPressesMovesAndReleasesOnTheBoundMonitor) {
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 640, 480, Place::RightOf), 0);
  NXVDRBUS_TOUCH_DEVICE dev = hidbus::MakeTouchDevice("DUMMY1");
  ASSERT_EQ(NXVDRBusSetTouchDevice(handle_, &dev), 0);

  NXVDRBUS_TOUCH_DATA t{NXVDRBUS_KIND_TOUCH, 1, {{1, 0, AxisFor(320, 640), AxisFor(240, 480)}, {}}, 1};
  ASSERT_EQ(NXVDRBusSetTouchData(handle_, &t), 0);
  Pointer p = Query();
  EXPECT_EQ(p.x, 800 + 320);
  EXPECT_EQ(p.y, 240);
  EXPECT_EQ(p.mask, static_cast<unsigned>(Button1Mask));

  t.Contact[0].X = AxisFor(10, 640);
  t.Contact[0].Y = AxisFor(470, 480);
  t.Contact[1] = NXVDRBUS_TOUCH_CONTACT{1, 0, 30000, 30000};  // a second finger only records
  t.ContactCount = 2;
  ASSERT_EQ(NXVDRBusSetTouchData(handle_, &t), 0);
  p = Query();
  EXPECT_EQ(p.x, 810);
  EXPECT_EQ(p.y, 470);
  EXPECT_EQ(p.mask, static_cast<unsigned>(Button1Mask));

  t = NXVDRBUS_TOUCH_DATA{NXVDRBUS_KIND_TOUCH, 1, {}, 0};
  ASSERT_EQ(NXVDRBusSetTouchData(handle_, &t), 0);
  p = Query();
  EXPECT_EQ(p.mask, 0u);
  EXPECT_EQ(p.x, 810);  // lifting does not move

  // A touch now on the first monitor follows a new binding.
  dev = hidbus::MakeTouchDevice("dummy0");
  ASSERT_EQ(NXVDRBusSetTouchDevice(handle_, &dev), 0);
  t = NXVDRBUS_TOUCH_DATA{NXVDRBUS_KIND_TOUCH, 1, {{1, 0, AxisFor(400, 800), AxisFor(300, 600)}, {}}, 1};
  ASSERT_EQ(NXVDRBusSetTouchData(handle_, &t), 0);
  p = Query();
  EXPECT_EQ(p.x, 400);
  EXPECT_EQ(p.y, 300);
}

TEST_F(BusOnX, TouchOnAMonitorThatIsOffIsNotBound) {
  const NXVDRBUS_TOUCH_DEVICE dev = hidbus::MakeTouchDevice("DUMMY5");
  EXPECT_LT(NXVDRBusSetTouchDevice(handle_, &dev), 0);
  // Unbound touch moves nothing.
  Abs(0, AxisFor(5, 800), AxisFor(5, 600));
  NXVDRBUS_TOUCH_DATA t{NXVDRBUS_KIND_TOUCH, 1, {{1, 0, 16384, 16384}, {}}, 1};
  ASSERT_EQ(NXVDRBusSetTouchData(handle_, &t), 0);
  const Pointer p = Query();
  EXPECT_EQ(p.x, 5);
  EXPECT_EQ(p.mask, 0u);
}

TEST_F(BusOnX, ClosingReleasesWhatTheHandleHeld) {
  const NXVDRBUS_TOUCH_DEVICE dev = hidbus::MakeTouchDevice("DUMMY0");
  ASSERT_EQ(NXVDRBusSetTouchDevice(handle_, &dev), 0);
  Keys(NXVDRBUS_MOD_SHIFT | NXVDRBUS_MOD_CTRL, {0x04});  // Shift_L 50, Control_L 37, a 38
  Abs(2, 1000, 1000);
  NXVDRBUS_TOUCH_DATA t{NXVDRBUS_KIND_TOUCH, 1, {{1, 0, 16384, 16384}, {}}, 1};
  ASSERT_EQ(NXVDRBusSetTouchData(handle_, &t), 0);
  ASSERT_TRUE(KeyDown(50) && KeyDown(37) && KeyDown(38));
  ASSERT_EQ(Query().mask, static_cast<unsigned>(Button1Mask | Button3Mask));

  ASSERT_EQ(NXVDRBusCloseDevice(handle_), 0);
  handle_ = -1;
  XSync(dpy_, False);
  EXPECT_FALSE(KeyDown(50));
  EXPECT_FALSE(KeyDown(37));
  EXPECT_FALSE(KeyDown(38));
  EXPECT_EQ(Query().mask, 0u);
}

TEST_F(BusOnX, StoppingTheHostReleasesWhatOpenHandlesHeld) {
  Keys(0, {0x2C});  // space, keycode 65
  Abs(1, 1000, 1000);
  ASSERT_TRUE(KeyDown(65));
  host_->Stop();
  XSync(dpy_, False);
  EXPECT_FALSE(KeyDown(65));
  EXPECT_EQ(Query().mask, 0u);
  EXPECT_EQ(NXVDRBusCloseDevice(handle_), 0);
  handle_ = -1;
}

}  // namespace
