// The service's copy of the real X screen (Xorg, dummy driver): a known colour where the
// primary display is must come back through QVSvcCopyScreenBuff at the primary's coordinates.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "secure_screen_peer.h"
#include "xorg_dummy.h"
#include "zelnorcore_capture.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using zelnor::testing::Place;
using zelnor::testing::XorgDummy;

class SvcScreenOnX : public zelnor::testing::XorgDummyTest {
 protected:
  void TearDown() override {
    svc_.Stop();
    if (dpy_) XCloseDisplay(dpy_);
  }

  // An unmanaged window of one colour at root position (x, y), shown and drawn.
  void Paint(int x, int y, int w, int h, unsigned long rgb) {
    if (!dpy_) dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = rgb;  // depth 24 TrueColor: the pixel is 0xRRGGBB
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XSelectInput(dpy_, win, ExposureMask);
    XMapRaised(dpy_, win);
    XEvent ev;
    XWindowEvent(dpy_, win, ExposureMask, &ev);  // drawn once exposed
    XSync(dpy_, False);
  }

  nxvdrsvc_peer::SecureScreenPeer svc_;
  Display* dpy_ = nullptr;
};

// Counts pixels of the colour (B, G, R bytes) among the first n.
size_t CountColour(const std::vector<uint8_t>& px, unsigned long rgb) {
  size_t n = 0;
  for (size_t i = 0; i + 3 < px.size(); i += 4) {
    const unsigned long got = px[i] | px[i + 1] << 8 | static_cast<unsigned long>(px[i + 2]) << 16;
    if (got == rgb) ++n;
  }
  return n;
}

TEST_F(SvcScreenOnX, CopiesTheScreenAtTheVirtualDesktopsCoordinates) {
  // A display left of the primary puts the primary's top-left at root x 320.
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 800, 600), 0);
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 320, 240, Place::LeftOf), 0);
  ASSERT_EQ(XorgDummy::SetPrimary("DUMMY0"), 0);
  Paint(320, 0, 100, 80, 0x204080);
  Paint(0, 0, 320, 240, 0x10E030);
  ASSERT_TRUE(svc_.Start());

  std::vector<uint8_t> dst(100 * 80 * 4);
  ASSERT_TRUE(QVSvcCopyScreenBuff(dst.data(), 0, 0, 100, 80));
  EXPECT_EQ(CountColour(dst, 0x204080), 100u * 80u) << "the primary's top-left";

  std::vector<uint8_t> left(320 * 240 * 4);
  ASSERT_TRUE(QVSvcCopyScreenBuff(left.data(), -320, 0, 320, 240));
  EXPECT_EQ(CountColour(left, 0x10E030), 320u * 240u) << "the display left of the primary";
}

}  // namespace
