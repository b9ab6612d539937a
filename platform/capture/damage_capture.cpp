// Real backend of the change-driven copy: a DAMAGE object on the root window reports that
// something was drawn; the damaged region is taken from the server (XFIXES) and compared with
// the rectangle; the pixels come from a screen capturer of the same server.
//
// The damage object reports only its move from empty to non-empty, and every look at it empties
// it, so a display that is not being captured costs one queued event, not one per drawing.
//
// A change of the layout (RandR) is reported as kCaptureOutsideRoot until Invalidate: the caller's
// rectangle may now be another display's, or no display's, and must be read again.
//
// The connection is guarded (common/x11_guard.h): a lost server answers kCaptureRecreate, and an
// X error fails the call it came from.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xfixes.h>
#include <dbgout/dbgout.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "capture/damage_capture.h"
#include "common/platform_env.h"
#include "common/x11_guard.h"
#include "common/x11_util.h"

namespace zelnor::platform {
namespace {

bool Intersects(const XRectangle& a, const CaptureRect& b) {
  return int64_t(a.x) < int64_t(b.x) + b.width && int64_t(b.x) < int64_t(a.x) + a.width &&
         int64_t(a.y) < int64_t(b.y) + b.height && int64_t(b.y) < int64_t(a.y) + a.height;
}

class XDamageCapturer final : public DamageCapturer {
 public:
  XDamageCapturer(GuardedXDisplay dpy, int damageEventBase, int randrEventBase, std::unique_ptr<ScreenCapturer> pixels)
      : dpy_(std::move(dpy)),
        damageEventBase_(damageEventBase),
        randrEventBase_(randrEventBase),
        pixels_(std::move(pixels)) {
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
  void Invalidate() override {
    fresh_ = true;
    layoutChanged_ = false;
  }

 private:
  // Takes the queued events; when one reported damage (or force), empties the damage object and
  // answers whether what it held touches rect.
  bool TakeDamage(const CaptureRect& rect, bool force);

  int CaptureTrapped(const CaptureRect& rect, uint8_t* dst, size_t dstSize, std::chrono::milliseconds wait);

  GuardedXDisplay dpy_;
  const int damageEventBase_;
  const int randrEventBase_;  // -1: the server has no RandR
  bool layoutChanged_ = false;
  std::unique_ptr<ScreenCapturer> pixels_;
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
  bool fresh_ = true;
  CaptureRect last_{};
};

bool XDamageCapturer::TakeDamage(const CaptureRect& rect, bool force) {
  ::Display* d = dpy_.get();
  bool reported = force;
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == damageEventBase_ + XDamageNotify) {
      reported = true;
    } else if (randrEventBase_ >= 0 &&
               (ev.type == randrEventBase_ + RRScreenChangeNotify || ev.type == randrEventBase_ + RRNotify)) {
      layoutChanged_ = true;
    }
  }
  if (!reported) return false;
  XDamageSubtract(d, damage_, None, parts_);
  int n = 0;
  XRectangle* rects = XFixesFetchRegion(d, parts_, &n);
  bool hit = false;
  for (int i = 0; i < n && !hit; ++i) hit = Intersects(rects[i], rect);
  if (rects != nullptr) XFree(rects);
  return hit;
}

int XDamageCapturer::CaptureIfChanged(const CaptureRect& rect, uint8_t* dst, size_t dstSize,
                                      std::chrono::milliseconds wait) {
  static const char* const fn = "XDamageCapturer::CaptureIfChanged";
  // A lost connection was logged when it was found; every later call fails the same way.
  if (dpy_.Lost()) return kCaptureRecreate;
  int rc;
  {
    XErrorTrap trap(dpy_.get());
    rc = CaptureTrapped(rect, dst, dstSize, wait);
    if (dpy_.Lost()) return kCaptureRecreate;
    if (trap.Sync() != 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"%S: X error %d (request %d.%d) while taking the damage", fn, trap.Error(),
             trap.Request(), trap.MinorRequest());
      fresh_ = true;
      return kCaptureRetry;
    }
  }
  if (dpy_.Lost()) return kCaptureRecreate;
  return rc;
}

int XDamageCapturer::CaptureTrapped(const CaptureRect& rect, uint8_t* dst, size_t dstSize,
                                    std::chrono::milliseconds wait) {
  static const char* const fn = "XDamageCapturer::CaptureIfChanged";
  if (!(rect == last_)) {
    last_ = rect;
    fresh_ = true;
  }
  // Damage is always emptied before the pixels are read, so a drawing that lands after the read
  // is reported next time, never lost; one that lands between the two is read twice at worst.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A round trip first: whatever was drawn before this call has then been reported.
  XSync(dpy_.get(), False);
  if (dpy_.Lost()) return kCaptureRecreate;
  bool changed = TakeDamage(rect, fresh_) || fresh_;
  while (!changed && !layoutChanged_ && !dpy_.Lost()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kCaptureNoChange;
    pollfd pfd{ConnectionNumber(dpy_.get()), POLLIN, 0};
    const int rc = poll(&pfd, 1, int(std::min<int64_t>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) {
      DBGOUT(DBG_DISP, DBG_ERR, L"%S: poll on the X connection failed, errno %d", fn, errno);
      return kCaptureRecreate;
    }
    if (rc > 0 && (pfd.revents & (POLLERR | POLLHUP)) != 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"%S: the X connection was closed", fn);
      return kCaptureRecreate;
    }
    changed = TakeDamage(rect, false);
  }
  if (dpy_.Lost()) return kCaptureRecreate;
  if (layoutChanged_) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"%S: the layout changed", fn);
    return kCaptureOutsideRoot;
  }
  const int rc = pixels_->Capture(rect, dst, dstSize);
  if (rc != 0) {
    fresh_ = true;
    return rc;
  }
  fresh_ = false;
  return 0;
}

// Generated frames differ every time, so every call is a change.
class SimDamageCapturer final : public DamageCapturer {
 public:
  explicit SimDamageCapturer(std::unique_ptr<ScreenCapturer> pixels) : pixels_(std::move(pixels)) {}
  int CaptureIfChanged(const CaptureRect& rect, uint8_t* dst, size_t dstSize,
                       std::chrono::milliseconds) override {
    return pixels_->Capture(rect, dst, dstSize);
  }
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
  int randrEvent = -1, randrError = 0;
  if (!XRRQueryExtension(d, &randrEvent, &randrError)) randrEvent = -1;
  auto pixels = CreateXShmScreenCapturer(display, true);
  if (!pixels) return nullptr;
  return std::make_unique<XDamageCapturer>(std::move(dpy), damageEvent, randrEvent, std::move(pixels));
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
