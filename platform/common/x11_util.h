// Small helpers shared by the X11 RandR users: owners of Xlib/RandR replies and of the
// connection, mode creation, and the loop that watches the screen for RandR changes.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zelnor::platform {

struct XFreeDeleter {
  void operator()(XRRScreenResources* p) const { XRRFreeScreenResources(p); }
  void operator()(XRROutputInfo* p) const { XRRFreeOutputInfo(p); }
  void operator()(XRRCrtcInfo* p) const { XRRFreeCrtcInfo(p); }
  void operator()(XRRMonitorInfo* p) const { XRRFreeMonitors(p); }
  void operator()(char* p) const { XFree(p); }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// X connections are opened and closed one at a time in the process. libXext keeps one record of
// the generic-event extension for all connections, makes it when a connection first uses any
// extension, frees it with the last connection that used it and clears its pointer, all
// unguarded: two closes at once (every connection of a lost server) read it after the other
// freed it, and a connection using its first extension while another closes adds itself to a
// record being freed (lost, or a crash). So an opening registers the connection in that record
// before the lock is released, and the record lives as long as any connection is open.
::Display* OpenXDisplay(const char* name);
void CloseXDisplay(::Display* dpy);
// Held by an opening that does not go through OpenXDisplay (XkbOpenDisplay).
std::mutex& XConnectionMutex();

struct DisplayCloser {
  void operator()(::Display* d) const { CloseXDisplay(d); }
};
using XDisplayPtr = std::unique_ptr<::Display, DisplayCloser>;

// Physical size in millimetres at 96 dpi, as the display service keeps screens.
inline int MmAt96Dpi(int pixels) { return static_cast<int>(pixels * 25.4 / 96); }

// A mode of width x height for the output: one the output has, else one the server has, else a
// new one (60 Hz with a short blanking, which the dummy driver and most monitors take). A mode
// the output did not have is added to it. None on failure; X errors come later, as always.
RRMode FindOrAddMode(::Display* dpy, Window root, XRRScreenResources* res, RROutput out, XRROutputInfo* oi,
                     int width, int height);

// Asks for the screen, CRTC and output changes of the root window.
void SelectRandrChanges(::Display* dpy);
// Whether ev is one of those changes (randrEventBase < 0: the server has no RandR).
bool IsRandrChange(const XEvent& ev, int randrEventBase);

// Watches dpy (whose changes were selected) until stopFd becomes readable or the connection is
// lost. Calls onChange on this thread after each batch of events that changed the screen.
// displayName only names the connection in the log.
void WatchRandrChanges(::Display* dpy, int randrEventBase, int stopFd, const std::string& displayName,
                       const std::function<void()>& onChange);

}  // namespace zelnor::platform
