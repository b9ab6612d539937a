// The cursor of an X server: shape from XFIXES (cached until the server reports a change),
// position from XQueryPointer on every read, the primary's offset from RandR.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <dbgout/dbgout.h>

#include <memory>
#include <string>

#include "common/x11_guard.h"
#include "common/x11_util.h"
#include "cursor/cursor.h"

namespace zelnor::platform::cursor {

namespace {

struct XFixesImageFree {
  void operator()(XFixesCursorImage* p) const { XFree(p); }
};

class XfixesCursorSource : public CursorSource {
 public:
  explicit XfixesCursorSource(std::string name) : name_(std::move(name)) {}
  ~XfixesCursorSource() override { Close(); }

  // 0, or negative when the server cannot be opened or lacks XFIXES 2.
  int Open() {
    lost_ = false;
    ::Display* dpy = OpenXDisplay(name_.empty() ? nullptr : name_.c_str());
    if (!dpy) return kCursorError;
    // A lost connection must not end the process: reads fail from then on, until a new
    // connection can be made.
    GuardXConnection(dpy, &lost_, DBG_CURSOR);
    int err = 0, major = 0, minor = 0;
    if (!XFixesQueryExtension(dpy, &fixesEvent_, &err) || !XFixesQueryVersion(dpy, &major, &minor) ||
        major < 2) {
      DBGOUT(DBG_CURSOR, DBG_ERR, L"XfixesCursorSource: no XFIXES 2 on %S", name_.c_str());
      CloseXDisplay(dpy);
      UnguardXConnection(dpy);
      return kCursorError;
    }
    root_ = DefaultRootWindow(dpy);
    XFixesSelectCursorInput(dpy, root_, XFixesDisplayCursorNotifyMask);
    hasRandr_ = XRRQueryExtension(dpy, &randrEvent_, &err) != 0;
    if (hasRandr_) {
      int rmaj = 0, rmin = 0;
      XRRQueryVersion(dpy, &rmaj, &rmin);
      hasMonitors_ = rmaj > 1 || (rmaj == 1 && rmin >= 5);
      SelectRandrChanges(dpy);
    }
    dpy_.reset(dpy);
    shapeDirty_ = true;
    layoutDirty_ = true;
    return 0;
  }

  int Read(CursorState* out) override {
    if (!out) return kCursorBadArgument;
    if (lost_) Close();
    if (!dpy_ && Open() != 0) return kCursorError;
    Window rootRet = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(dpy_.get(), root_, &rootRet, &child, &rx, &ry, &wx, &wy, &mask);
    if (lost_) return Lost("XQueryPointer");
    // Changes the server reported up to the pointer's reply.
    while (XPending(dpy_.get()) > 0) {
      XEvent ev;
      XNextEvent(dpy_.get(), &ev);
      if (ev.type == fixesEvent_ + XFixesCursorNotify) {
        shapeDirty_ = true;
      } else if (hasRandr_ && ev.type >= randrEvent_ && ev.type <= randrEvent_ + RRNotify) {
        XRRUpdateConfiguration(&ev);
        layoutDirty_ = true;
      }
    }
    if (lost_) return Lost("XPending");
    if (layoutDirty_) {
      layoutDirty_ = false;
      FindPrimary();
      if (lost_) return Lost("FindPrimary");
    }
    if (shapeDirty_) {
      shapeDirty_ = false;
      if (!FetchShape()) {
        if (lost_) return Lost("XFixesGetCursorImage");
        shapeDirty_ = true;  // try again on the next read
        if (!haveShape_) return kCursorError;
      }
    }
    CursorState s;
    s.handle = handle_;
    s.flags = handle_ == kNullCursorHandle ? 0 : kCursorShowing;
    s.rootX = rx;
    s.rootY = ry;
    s.primaryRootX = primaryX_;
    s.primaryRootY = primaryY_;
    s.x = rx - primaryX_;
    s.y = ry - primaryY_;
    *out = s;
    return 0;
  }

  int Hotspot(int* xhot, int* yhot) override {
    if (!xhot || !yhot) return kCursorBadArgument;
    if (!haveShape_) return kCursorNoImage;
    *xhot = image_.xhot;
    *yhot = image_.yhot;
    return 0;
  }

  int Image(CursorImage* out) override {
    if (!out) return kCursorBadArgument;
    if (!haveShape_) return kCursorNoImage;
    *out = image_;
    return 0;
  }

 private:
  void Close() {
    ::Display* dpy = dpy_.get();
    if (!dpy) return;
    dpy_.reset();  // closes; a lost connection may still report while closing
    UnguardXConnection(dpy);
  }

  int Lost(const char* where) {
    DBGOUT(DBG_CURSOR, DBG_ERR, L"XfixesCursorSource: connection to %S lost (%S)", name_.c_str(), where);
    Close();
    return kCursorError;
  }

  bool FetchShape() {
    // With XFIXES 2 the image comes with the cursor's name.
    std::unique_ptr<XFixesCursorImage, XFixesImageFree> img(XFixesGetCursorImage(dpy_.get()));
    if (!img) return false;
    const XFixesCursorImage* ci = img.get();
    const int w = ci->width, h = ci->height;
    std::vector<unsigned long> px(ci->pixels, ci->pixels + size_t(w) * size_t(h));
    bool transparent = true;
    for (unsigned long p : px) {
      if ((p & 0xFF000000ul) != 0) {
        transparent = false;
        break;
      }
    }
    if (transparent) {
      handle_ = kNullCursorHandle;
    } else {
      handle_ = CursorHandleForName(ci->name);
      // Cursors outside the table differ by the server's serial.
      if (handle_ == kCustomCursorHandleBase) handle_ |= ci->cursor_serial & 0x3FFFFFFFul;
    }
    if (w > 0 && h > 0) {
      image_ = FitCursorImage(w, h, ci->xhot, ci->yhot, px);
    } else {
      image_ = CursorImage{};
    }
    haveShape_ = true;
    return true;
  }

  // The primary's top-left on the root, chosen as platform/display chooses it: the primary
  // output, else the first output with a mode in output order, else a monitor without outputs.
  void FindPrimary() {
    primaryX_ = primaryY_ = 0;
    if (!hasRandr_) return;
    XPtr<XRRScreenResources> res(XRRGetScreenResourcesCurrent(dpy_.get(), root_));
    if (!res) return;
    const RROutput primary = XRRGetOutputPrimary(dpy_.get(), root_);
    bool found = false;
    for (int i = 0; i < res->noutput; ++i) {
      XPtr<XRROutputInfo> oi(XRRGetOutputInfo(dpy_.get(), res.get(), res->outputs[i]));
      if (!oi || oi->crtc == None) continue;
      XPtr<XRRCrtcInfo> ci(XRRGetCrtcInfo(dpy_.get(), res.get(), oi->crtc));
      if (!ci || ci->mode == None || ci->width == 0 || ci->height == 0) continue;
      if (!found || res->outputs[i] == primary) {
        primaryX_ = ci->x;
        primaryY_ = ci->y;
        found = true;
      }
      if (res->outputs[i] == primary) return;
    }
    if (!hasMonitors_) return;
    int n = 0;
    XPtr<XRRMonitorInfo> mons(XRRGetMonitors(dpy_.get(), root_, True, &n));
    for (int i = 0; mons && i < n; ++i) {
      const XRRMonitorInfo& m = mons.get()[i];
      if (m.noutput != 0) continue;
      if (!found || m.primary) {
        primaryX_ = m.x;
        primaryY_ = m.y;
        found = true;
      }
      if (m.primary) return;
    }
  }

  std::string name_;
  XDisplayPtr dpy_;
  bool lost_ = false;
  Window root_ = None;
  int fixesEvent_ = 0;
  bool hasRandr_ = false, hasMonitors_ = false;
  int randrEvent_ = 0;
  bool shapeDirty_ = true, layoutDirty_ = true;
  bool haveShape_ = false;
  CursorHandle handle_ = kNullCursorHandle;
  CursorImage image_;
  int32_t primaryX_ = 0, primaryY_ = 0;
};

}  // namespace

std::unique_ptr<CursorSource> CreateXfixesCursorSource(const char* display) {
  std::string name = display ? display : "";
  auto s = std::make_unique<XfixesCursorSource>(name);
  if (s->Open() != 0) return nullptr;
  return s;
}

}  // namespace zelnor::platform::cursor
