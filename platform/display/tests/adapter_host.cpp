// A stand-in for a virtual display host: a connection of its own to the X server named by
// $DISPLAY that owns the selections of the adapters it serves.
#include <X11/Xlib.h>

#include <string>

#include "display/display.h"

namespace zelnor::platform {

// Opens the connection; null when the server cannot be reached.
void* OpenAdapterHostForTest() { return XOpenDisplay(nullptr); }

// Serves the adapter of the driver whose monitor has that name. False on failure.
bool ServeAdapterForTest(void* host, const std::string& monitor) {
  ::Display* dpy = static_cast<::Display*>(host);
  if (!dpy) return false;
  const Window owner =
      XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
  const Atom selection = XInternAtom(dpy, VirtualAdapterSelection(monitor).c_str(), False);
  XSetSelectionOwner(dpy, selection, owner, CurrentTime);
  XSync(dpy, False);
  return XGetSelectionOwner(dpy, selection) == owner;
}

// Closes the connection: the server drops what it owned.
void CloseAdapterHostForTest(void* host) {
  if (host) XCloseDisplay(static_cast<::Display*>(host));
}

}  // namespace zelnor::platform
