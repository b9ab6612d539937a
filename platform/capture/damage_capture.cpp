// Real backend of the change-driven copy: a DAMAGE object on the root window reports that
// something was drawn; the damaged region is taken from the server (XFIXES) and compared with
// the rectangle; the pixels are read on the same connection (xshm_reader.h).
//
// The damage object reports only its move from empty to non-empty, and every look at it empties
// it, so a display that is not being captured costs one queued event, not one per drawing.
//
// Round trips: every copy takes the damaged region (XDamageSubtract, XFixesFetchRegion), whose
// answer is itself the sync that makes everything drawn before the call part of that region;
// a changed rectangle then costs the read of its pixels. Nothing else waits for the server once
// the root's size is known: the error traps only wait when a request had no answer yet.
//
// A change of the layout (RandR) is reported as kCaptureOutsideRoot until Invalidate: the caller's
// rectangle may now be another display's, or no display's, and must be read again.
//
// The connection is guarded (common/x11_guard.h): a lost server answers kCaptureRecreate, and an
// X error fails the call it came from.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <dbgout/dbgout.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "capture/damage_capture.h"
#include "capture/xshm_reader.h"
#include "common/platform_env.h"
#include "common/x11_guard.h"
#include "common/x11_util.h"

namespace zelnor::platform {
namespace {

using Clock = std::chrono::steady_clock;

bool Intersects(const XRectangle& a, const CaptureRect& b) {
  return int64_t(a.x) < int64_t(b.x) + b.width && int64_t(b.x) < int64_t(a.x) + a.width &&
         int64_t(a.y) < int64_t(b.y) + b.height && int64_t(b.y) < int64_t(a.y) + a.height;
}

class XDamageCapturer final : public DamageCapturer {
 public:
  XDamageCapturer(GuardedXDisplay dpy, int damageEventBase, int randrEventBase, bool useShm)
      : dpy_(std::move(dpy)),
        damageEventBase_(damageEventBase),
        randrEventBase_(randrEventBase),
        reader_(dpy_, useShm) {
    ::Display* d = dpy_.get();
    XErrorTrap trap(d);
    if (randrEventBase_ >= 0) SelectRandrChanges(d);
    damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
    parts_ = XFixesCreateRegion(d, nullptr, 0);
    if (trap.Sync() != 0)
      DBGOUT(DBG_DISP, DBG_ERR, L"XDamageCapturer: X error %d setting up the damage object", trap.Error());
  }
  ~XDamageCapturer() override {
    if (dpy_.Lost()) return;
    ::Display* d = dpy_.get();
    XErrorTrap trap(d);
    XFixesDestroyRegion(d, parts_);
    XDamageDestroy(d, damage_);
  }

  int CaptureIfChanged(const CaptureRect& rect, uint8_t* dst, size_t dstSize,
                       std::chrono::milliseconds wait) override;
  int WaitForChange(const CaptureRect& rect, std::chrono::milliseconds wait, int wakeFd) override;
  void Invalidate() override {
    fresh_ = true;
    layoutChanged_ = false;
  }
  CaptureStats Stats() const override { return stats_; }

 private:
  // Runs body under an error trap: a lost connection answers kCaptureRecreate, an X error that
  // body did not answer itself kCaptureRetry (and the next copy copies).
  template <typename Body>
  int Trapped(const char* fn, Body body);
  // Reads the queued events without waiting; true when one reported damage. A layout change
  // is remembered until Invalidate.
  bool DrainEvents();
  // Empties the damage object (one round trip): whether what it held touches rect.
  bool FetchDamage(const CaptureRect& rect);
  // Waits for damage touching rect, a layout change, wakeFd or the deadline: 0 for damage or a
  // layout change, kCaptureNoChange, or kCaptureRecreate.
  int WaitForDamage(const CaptureRect& rect, Clock::time_point deadline, int wakeFd, const char* fn);
  void NewRect(const CaptureRect& rect) {
    if (rect == last_) return;
    last_ = rect;
    fresh_ = true;
  }
  int Copy(const CaptureRect& rect, uint8_t* dst, size_t dstSize, std::chrono::milliseconds wait);

  GuardedXDisplay dpy_;  // declared first: the reader detaches through it
  const int damageEventBase_;
  const int randrEventBase_;  // -1: the server has no RandR
  XShmReader reader_;
  bool layoutChanged_ = false;
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
  bool fresh_ = true;       // the next copy copies whatever the damage
  bool drawnSince_ = false;  // WaitForChange saw drawing in last_ since the last copy
  CaptureRect last_{};
  CaptureStats stats_;
};

bool XDamageCapturer::DrainEvents() {
  ::Display* d = dpy_.get();
  bool reported = false;
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == damageEventBase_ + XDamageNotify) {
      reported = true;
    } else if (IsRandrChange(ev, randrEventBase_)) {
      layoutChanged_ = true;
      reader_.RootChanged();
    }
  }
  return reported;
}

bool XDamageCapturer::FetchDamage(const CaptureRect& rect) {
  ::Display* d = dpy_.get();
  XDamageSubtract(d, damage_, None, parts_);
  int n = 0;
  ++stats_.roundTrips;
  XRectangle* rects = XFixesFetchRegion(d, parts_, &n);
  bool hit = false;
  for (int i = 0; i < n && !hit; ++i) hit = Intersects(rects[i], rect);
  if (rects != nullptr) XFree(rects);
  return hit;
}

int XDamageCapturer::WaitForDamage(const CaptureRect& rect, Clock::time_point deadline, int wakeFd, const char* fn) {
  ::Display* d = dpy_.get();
  for (;;) {
    // Events already read (with an earlier answer) are in Xlib's queue, not on the socket:
    // they are taken before waiting on it.
    if (DrainEvents() && FetchDamage(rect)) return 0;
    if (layoutChanged_) return 0;
    if (dpy_.Lost()) return kCaptureRecreate;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return kCaptureNoChange;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int rc = poll(fds, wakeFd >= 0 ? 2 : 1, int(std::min<int64_t>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) {
      DBGOUT(DBG_DISP, DBG_ERR, L"%S: poll on the X connection failed, errno %d", fn, errno);
      return kCaptureRecreate;
    }
    if (rc > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"%S: the X connection was closed", fn);
      return kCaptureRecreate;
    }
    if (rc > 0 && wakeFd >= 0 && fds[1].revents != 0) return kCaptureNoChange;
  }
}

template <typename Body>
int XDamageCapturer::Trapped(const char* fn, Body body) {
  // A lost connection was logged when it was found; every later call fails the same way.
  if (dpy_.Lost()) return kCaptureRecreate;
  XErrorTrap trap(dpy_.get());
  const int rc = body(trap);
  if (dpy_.Lost()) return kCaptureRecreate;
  const int err = trap.Sync();
  stats_.roundTrips += uint64_t(trap.RoundTrips());
  if (dpy_.Lost()) return kCaptureRecreate;
  if (err == 0) return rc;
  fresh_ = true;
  // A failed read looked at its own error already.
  if (rc != 0 && rc != kCaptureNoChange) return rc;
  DBGOUT(DBG_DISP, DBG_ERR, L"%S: X error %d (request %d.%d) while taking the damage", fn, err, trap.Request(),
         trap.MinorRequest());
  return kCaptureRetry;
}

int XDamageCapturer::CaptureIfChanged(const CaptureRect& rect, uint8_t* dst, size_t dstSize,
                                      std::chrono::milliseconds wait) {
  static const char* const fn = "XDamageCapturer::CaptureIfChanged";
  return Trapped(fn, [&](XErrorTrap& trap) {
    const auto deadline = Clock::now() + wait;
    NewRect(rect);
    // Damage is always emptied before the pixels are read, so a drawing that lands after the read
    // is reported next time, never lost; one that lands between the two is read twice at worst.
    // The fetch's answer comes after everything the server did before it: whatever was drawn
    // before this call is in the region, and a layout change before it is in the events read
    // with the answer.
    bool changed = FetchDamage(rect);
    DrainEvents();
    changed = changed || fresh_ || drawnSince_;
    if (dpy_.Lost()) return kCaptureRecreate;
    if (!changed && !layoutChanged_) {
      const int rc = WaitForDamage(rect, deadline, -1, fn);
      if (rc != 0) return rc;
    }
    if (layoutChanged_) {
      DBGOUT(DBG_DISP, DBG_TRACE, L"%S: the layout changed", fn);
      return kCaptureOutsideRoot;
    }
    const int rc = reader_.Read(rect, dst, dstSize, trap, stats_);
    if (rc != 0) {
      fresh_ = true;
      return rc;
    }
    fresh_ = false;
    drawnSince_ = false;
    return 0;
  });
}

int XDamageCapturer::WaitForChange(const CaptureRect& rect, std::chrono::milliseconds wait, int wakeFd) {
  static const char* const fn = "XDamageCapturer::WaitForChange";
  return Trapped(fn, [&](XErrorTrap&) {
    const auto deadline = Clock::now() + wait;
    NewRect(rect);
    // What was drawn before the last copy's fetch was in that copy; anything since raised a
    // damage event, so the events alone tell, without asking the server.
    int rc = fresh_ || drawnSince_ ? 0 : WaitForDamage(rect, deadline, wakeFd, fn);
    if (rc == 0 && !layoutChanged_) DrainEvents();
    if (dpy_.Lost()) return kCaptureRecreate;
    if (layoutChanged_) {
      DBGOUT(DBG_DISP, DBG_TRACE, L"%S: the layout changed", fn);
      return kCaptureOutsideRoot;
    }
    if (rc == 0) drawnSince_ = true;
    return rc;
  });
}

// Generated frames differ every time, so every call is a change.
class SimDamageCapturer final : public DamageCapturer {
 public:
  explicit SimDamageCapturer(std::unique_ptr<ScreenCapturer> pixels) : pixels_(std::move(pixels)) {}
  int CaptureIfChanged(const CaptureRect& rect, uint8_t* dst, size_t dstSize,
                       std::chrono::milliseconds) override {
    return pixels_->Capture(rect, dst, dstSize);
  }
  int WaitForChange(const CaptureRect&, std::chrono::milliseconds, int) override { return 0; }
  void Invalidate() override {}

 private:
  std::unique_ptr<ScreenCapturer> pixels_;
};

}  // namespace

std::unique_ptr<DamageCapturer> CreateXDamageCapturer(const char* display) {
  static const char* const fn = "CreateXDamageCapturer";
  GuardedXDisplay dpy;
  if (!dpy.Open(display, DBG_DISP)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: cannot open X display %S", fn, display ? display : "($DISPLAY)");
    return nullptr;
  }
  ::Display* d = dpy.get();
  int damageEvent = 0, damageError = 0, fixesEvent = 0, fixesError = 0;
  if (!XDamageQueryExtension(d, &damageEvent, &damageError) ||
      !XFixesQueryExtension(d, &fixesEvent, &fixesError)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: the X server has no DAMAGE or no XFIXES", fn);
    return nullptr;
  }
  // Both extensions refuse every request of a client that has not told its version.
  int major = 1, minor = 1;
  XDamageQueryVersion(d, &major, &minor);
  major = 2;
  minor = 0;
  XFixesQueryVersion(d, &major, &minor);
  if (major < 2) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: XFIXES %d.%d has no regions", fn, major, minor);
    return nullptr;
  }
  if (!XPixelFormatSupported(d, fn)) return nullptr;
  const bool useShm = XShmAvailable(d, fn);
  int randrEvent = -1, randrError = 0;
  if (!XRRQueryExtension(d, &randrEvent, &randrError)) randrEvent = -1;
  return std::make_unique<XDamageCapturer>(std::move(dpy), damageEvent, randrEvent, useShm);
}

std::unique_ptr<DamageCapturer> CreateDamageCapturer() {
  if (ChooseBackend("CAPTURE") == Backend::Sim) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"CreateDamageCapturer: generated frames");
    return std::make_unique<SimDamageCapturer>(CreateSimScreenCapturer());
  }
  auto c = CreateXDamageCapturer(nullptr);
  if (!c) DBGOUT(DBG_DISP, DBG_ERR, L"CreateDamageCapturer: no X display to watch");
  return c;
}

}  // namespace zelnor::platform
