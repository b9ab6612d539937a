// Kept apart: Xlib's macros (None, Above, Status, ...) clash with gtest and the fixture.
#include <X11/Xlib.h>

namespace nxvdrsvc_test {

bool WarpPointer(int rootX, int rootY) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, rootX, rootY);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace nxvdrsvc_test
