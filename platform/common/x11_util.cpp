/*
 * Opens and closes X connections under one process-wide lock, finds or creates RandR modes, and
 * turns RandR events into callbacks. A watcher first selects the changes on its connection and
 * then runs the loop on a thread of its choice, which blocks there until the stop descriptor or a
 * failure ends it. The connection lock covers only opening and closing, not the requests in
 * between.
 */
#include "common/x11_util.h"

#include <X11/extensions/Xge.h>
#include <dbgout/dbgout.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>

namespace zelnor::platform {

std::mutex& XConnectionMutex() {
  static std::mutex* mu = new std::mutex;  // a connection may still close while the process exits
  return *mu;
}

::Display* OpenXDisplay(const char* name) {
  std::lock_guard<std::mutex> lock(XConnectionMutex());
  ::Display* dpy = XOpenDisplay(name);
  if (dpy != nullptr) {
    int eventBase = 0, errorBase = 0;
    // The results are not used; the query is made for the registration it causes, which has to
    // happen while the lock is held.
    XGEQueryExtension(dpy, &eventBase, &errorBase);
  }
  return dpy;
}

void CloseXDisplay(::Display* dpy) {
  std::lock_guard<std::mutex> lock(XConnectionMutex());
  XCloseDisplay(dpy);
}

RRMode FindOrAddMode(::Display* dpy, Window root, XRRScreenResources* res, RROutput out, XRROutputInfo* oi,
                     int width, int height) {
  auto sized = [&](const XRRModeInfo& m) {
    return static_cast<int>(m.width) == width && static_cast<int>(m.height) == height &&
           (m.modeFlags & RR_Interlace) == 0;
  };
  // The output lists its modes by id only, so each id is looked up in res for its size. The first
  // fit in the output's own order wins and needs no adding.
  for (int i = 0; i < oi->nmode; ++i) {
    for (int m = 0; m < res->nmode; ++m) {
      if (res->modes[m].id == oi->modes[i] && sized(res->modes[m])) return res->modes[m].id;
    }
  }
  RRMode mode = None;
  for (int m = 0; m < res->nmode && mode == None; ++m) {
    if (sized(res->modes[m])) mode = res->modes[m].id;
  }
  if (mode == None) {
    char name[64];
    int len = std::snprintf(name, sizeof name, "%dx%d_60", width, height);
    XRRModeInfo* info = XRRAllocModeInfo(name, len);
    if (!info) return None;
    info->width = static_cast<unsigned>(width);
    info->height = static_cast<unsigned>(height);
    // The blanking is a fixed 160 pixels and 30 lines. For 1920 x 1080 the totals are 2080 x 1110,
    // and the clock is 2080 * 1110 * 60 = 138,528,000 Hz.
    info->hSyncStart = static_cast<unsigned>(width + 48);
    info->hSyncEnd = static_cast<unsigned>(width + 80);
    info->hTotal = static_cast<unsigned>(width + 160);
    info->vSyncStart = static_cast<unsigned>(height + 3);
    info->vSyncEnd = static_cast<unsigned>(height + 7);
    info->vTotal = static_cast<unsigned>(height + 30);
    info->dotClock = static_cast<unsigned long>(info->hTotal) * info->vTotal * 60;
    info->modeFlags = RR_HSyncNegative | RR_VSyncPositive;
    mode = XRRCreateMode(dpy, root, info);
    XRRFreeModeInfo(info);
    if (mode == None) return None;
  }
  XRRAddOutputMode(dpy, out, mode);
  return mode;
}

void SelectRandrChanges(::Display* dpy) {
  XRRSelectInput(dpy, DefaultRootWindow(dpy),
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  // Selecting events has no reply to wait for; unflushed, the request could stay in Xlib's buffer
  // and changes would go unreported meanwhile.
  XFlush(dpy);
}

bool IsRandrChange(const XEvent& ev, int randrEventBase) {
  return randrEventBase >= 0 &&
         (ev.type == randrEventBase + RRScreenChangeNotify || ev.type == randrEventBase + RRNotify);
}

void WatchRandrChanges(::Display* dpy, int randrEventBase, int stopFd, const std::string& displayName,
                       const std::function<void()>& onChange) {
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    bool changed = false;
    // Xlib may already hold events read along with a reply: drain before sleeping.
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == randrEventBase + RRScreenChangeNotify) {
        // Brings Xlib's cached screen size up to date, which must come before onChange if that
        // reads the size through Xlib.
        XRRUpdateConfiguration(&ev);
        changed = true;
      } else if (ev.type == randrEventBase + RRNotify) {
        changed = true;
      }
    }
    // Called once after the queue is drained, so a resize that sends several events leads to one
    // call.
    if (changed) onChange();
    fds[0].revents = fds[1].revents = 0;
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      DBGOUT(DBG_DISP, DBG_ERR, L"poll failed, errno %d", errno);
      return;
    }
    // Tested before the connection, so a stop is not logged as a loss when both arrive together.
    // The descriptor is not read here and stays readable.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      DBGOUT(DBG_DISP, DBG_ERR, L"X connection %S lost", displayName.c_str());
      return;
    }
  }
}

}  // namespace zelnor::platform
