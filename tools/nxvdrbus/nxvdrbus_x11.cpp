/*
 * Sends fake input to an X server and answers where its monitors and outputs lie. XInput::Open
 * connects, checks for XTEST and hands the connection to an XTestInput, which owns it from then
 * on. Input calls only queue requests, which Sync pushes out and waits for. Layout questions are
 * answered from two caches; both are dropped together when pending events hint at a change and are
 * refilled on the next question. AxisToPixel then places a device coordinate inside such an area.
 */
#include "nxvdrbus_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

namespace nxvdrbus {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// toupper is undefined for negative values other than EOF, hence the cast through unsigned char
// for bytes above 0x7F.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class XTestInput final : public XInput {
 public:
  // Takes ownership of the connection. The version decides which queries are used later: RandR 1.4
  // gives outputs but no monitors, so the desktop box then comes from the root window's size.
  explicit XTestInput(Display* dpy) : dpy_(dpy) {
    XDisplayKeycodes(dpy, &minKeycode_, &maxKeycode_);
    int major = 0, minor = 0;
    const Window root = DefaultRootWindow(dpy);
    if (XRRQueryExtension(dpy, &eventBase_, &errorBase_) && XRRQueryVersion(dpy, &major, &minor)) {
      outputs_ = major > 1 || minor >= 2;
      monitors_ = major > 1 || minor >= 5;
      // The layout answers are cached; the server tells us when they go stale. Monitors set
      // by clients (XRRSetMonitor/XRRDeleteMonitor) only show as a ConfigureNotify of the root.
      XRRSelectInput(dpy, root,
                     RRScreenChangeNotifyMask | (outputs_ ? RRCrtcChangeNotifyMask | RROutputChangeNotifyMask : 0));
    }
    XSelectInput(dpy, root, StructureNotifyMask);
  }

  // The range check comes first because a keycode outside the server's range would draw an X
  // error. CurrentTime is 0 and fills XTEST's delay argument here, so the event is not delayed.
  bool Key(unsigned keycode, bool down) override {
    if (static_cast<int>(keycode) < minKeycode_ || static_cast<int>(keycode) > maxKeycode_) return false;
    XTestFakeKeyEvent(dpy_.get(), keycode, down ? True : False, CurrentTime);
    return true;
  }

  void Button(unsigned button, bool down) override {
    XTestFakeButtonEvent(dpy_.get(), button, down ? True : False, CurrentTime);
  }

  void MoveTo(int x, int y) override {
    XTestFakeMotionEvent(dpy_.get(), DefaultScreen(dpy_.get()), x, y, CurrentTime);
  }

  void MoveBy(int dx, int dy) override { XTestFakeRelativeMotionEvent(dpy_.get(), dx, dy, CurrentTime); }

  // False keeps events that arrive meanwhile in the queue, so a layout change is still there for
  // DropStaleLayout to find.
  void Sync() override { XSync(dpy_.get(), False); }

  std::string KeycodesName() override {
    Display* d = dpy_.get();
    int op = 0, ev = 0, err = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    // The version arguments go in as the library's own and come back as the server's, so they must
    // be set before the call.
    if (!XkbQueryExtension(d, &op, &ev, &err, &major, &minor)) return {};
    XkbDescPtr xkb = XkbAllocKeyboard();
    if (!xkb) return {};
    std::string name;
    if (XkbGetNames(d, XkbKeycodesNameMask, xkb) == Success && xkb->names && xkb->names->keycodes) {
      if (char* n = XGetAtomName(d, xkb->names->keycodes)) {
        name = n;
        XFree(n);
      }
    }
    // True frees the whole description with its names, so the name has to be copied out before
    // this.
    XkbFreeKeyboard(xkb, 0, True);
    return name;
  }

  bool DesktopBox(Rect* out) override {
    DropStaleLayout();
    if (!box_) {
      Rect r;
      // A failed query leaves the cache empty, so the next call asks the server again.
      if (!QueryDesktopBox(&r)) return false;
      box_ = r;
    }
    *out = *box_;
    return true;
  }

  bool OutputArea(const std::string& output, Rect* out) override {
    if (!outputs_) return false;
    DropStaleLayout();
    // An empty list is cached too: an unknown output costs no new query until the layout changes.
    if (!areas_) areas_ = QueryOutputAreas();
    const std::string want = Upper(output);
    for (const auto& [name, area] : *areas_) {
      if (name == want) {
        *out = area;
        return true;
      }
    }
    return false;
  }

 private:
  // Reads what the server has already sent, without a round trip; any event may mean a new layout
  // (the only ones selected are about the layout).
  void DropStaleLayout() {
    // XPending flushes queued requests and reads what has arrived, so XNextEvent does not block
    // while it reports events.
    Display* d = dpy_.get();
    bool changed = false;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      XRRUpdateConfiguration(&ev);  // keeps DisplayWidth/DisplayHeight current
      changed = true;
    }
    if (changed) {
      box_.reset();
      areas_.reset();
    }
  }

  // The union of the monitors, which may start at negative coordinates: 1280 wide at x -1280
  // beside 1920 at x 0 gives left -1280 and width 3200. With no monitors listed, the root window's
  // size is used.
  bool QueryDesktopBox(Rect* out) {
    Display* d = dpy_.get();
    const Window root = DefaultRootWindow(d);
    if (monitors_) {
      int n = 0;
      XRRMonitorInfo* mons = XRRGetMonitors(d, root, True, &n);
      if (mons && n > 0) {
        int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
        for (int i = 0; i < n; ++i) {
          left = std::min(left, mons[i].x);
          top = std::min(top, mons[i].y);
          right = std::max(right, mons[i].x + mons[i].width);
          bottom = std::max(bottom, mons[i].y + mons[i].height);
        }
        XRRFreeMonitors(mons);
        *out = Rect{left, top, right - left, bottom - top};
        return out->width > 0 && out->height > 0;
      }
      if (mons) XRRFreeMonitors(mons);
    }
    *out = Rect{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    return true;
  }

  // The areas of the active outputs, names upper-cased; empty when the server answers nothing.
  std::vector<std::pair<std::string, Rect>> QueryOutputAreas() {
    std::vector<std::pair<std::string, Rect>> areas;
    Display* d = dpy_.get();
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
    if (!res) return areas;
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* oi = XRRGetOutputInfo(d, res, res->outputs[i]);
      if (!oi) continue;
      // An output without a CRTC is connected to no picture area, so it is left out and OutputArea
      // answers false for it.
      if (oi->crtc != None) {
        if (XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, oi->crtc)) {
          if (ci->width > 0 && ci->height > 0) {
            areas.emplace_back(Upper(std::string(oi->name, oi->nameLen)),
                               Rect{ci->x, ci->y, static_cast<int>(ci->width), static_cast<int>(ci->height)});
          }
          XRRFreeCrtcInfo(ci);
        }
      }
      XRRFreeOutputInfo(oi);
    }
    XRRFreeScreenResources(res);
    return areas;
  }

  std::unique_ptr<Display, DisplayCloser> dpy_;
  int minKeycode_ = 8, maxKeycode_ = 255;
  bool outputs_ = false;   // RandR 1.2
  bool monitors_ = false;  // RandR 1.5
  int eventBase_ = 0, errorBase_ = 0;
  // Layout answers until the server reports a change; empty when not asked since.
  std::optional<Rect> box_;
  std::optional<std::vector<std::pair<std::string, Rect>>> areas_;
};

}  // namespace

std::unique_ptr<XInput> XInput::Open(const std::string& display, std::string* why) {
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!dpy) {
    *why = "cannot open the X display \"" + (display.empty() ? std::string("$DISPLAY") : display) + "\"";
    return nullptr;
  }
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    // No XTestInput owns the connection yet, so it must be closed by hand.
    XCloseDisplay(dpy);
    *why = "the X server has no XTEST";
    return nullptr;
  }
  return std::make_unique<XTestInput>(dpy);
}

int AxisToPixel(uint32_t value, int origin, int span) {
  if (span <= 0) return origin;
  value = std::min<uint32_t>(value, 32767);
  // Adding half the divisor rounds to nearest: 16383 on a span of 1920 gives 62943487 / 65534 =
  // 960. The product is 64-bit because large spans would overflow an int.
  const int64_t p = (static_cast<int64_t>(value) * span * 2 + 32767) / (2 * 32767);
  return origin + static_cast<int>(std::min<int64_t>(p, span - 1));
}

}  // namespace nxvdrbus
