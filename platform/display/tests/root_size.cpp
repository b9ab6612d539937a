// The root window's size, straight from the X server named by $DISPLAY.
#include <X11/Xlib.h>

#include <utility>

namespace zelnor::platform {

std::pair<int, int> RootWindowSizeForTest() {
  ::Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return {0, 0};
  Window root;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  XGetGeometry(dpy, DefaultRootWindow(dpy), &root, &x, &y, &w, &h, &border, &depth);
  XCloseDisplay(dpy);
  return {static_cast<int>(w), static_cast<int>(h)};
}

}  // namespace zelnor::platform
