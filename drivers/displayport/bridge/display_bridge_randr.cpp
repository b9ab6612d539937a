// The display bridge on an X server through RandR 1.5: an output of the dummy driver when one
// is free, else a monitor without an output over a widened screen.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <dbgout/dbgout.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/x11_util.h"
#include "display/display.h"
#include "display_bridge.h"

namespace zelnor::displayport {
namespace {

using platform::MmAt96Dpi;
using platform::XDisplayPtr;
using platform::XPtr;

// X errors of our own requests are caught per thread while a trap is set; any other error is
// logged instead of ending the process (Xlib's default), since a host must outlive a refused
// mode.
struct ErrorTrap {
  bool active = false;
  int error = 0;
};
thread_local ErrorTrap t_trap;

int OnXError(::Display*, XErrorEvent* ev) {
  if (t_trap.active) {
    if (t_trap.error == 0) t_trap.error = ev->error_code;
    return 0;
  }
  DBGOUT(DBG_DISP, DBG_ERR, L"X error %d (request %d.%d)", ev->error_code, ev->request_code, ev->minor_code);
  return 0;
}

// Sets the trap for this scope; Finish syncs and returns the first error (0: none).
class TrapScope {
 public:
  explicit TrapScope(::Display* dpy) : dpy_(dpy) {
    t_trap.active = true;
    t_trap.error = 0;
  }
  ~TrapScope() {
    if (t_trap.active) Finish();
  }
  int Finish() {
    XSync(dpy_, False);
    t_trap.active = false;
    return t_trap.error;
  }

 private:
  ::Display* dpy_;
};

void InstallErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(OnXError); });
}

// Output names the bridge may switch on: the dummy driver's, whose outputs stand ready unplugged.
int DummyIndex(const std::string& name) {
  if (name.size() < 6 || name.compare(0, 5, "DUMMY") != 0) return -1;
  int n = 0;
  for (size_t i = 5; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || n > 1000) return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

const char* RotationName(Rotation r) {
  switch (r) {
    case Rotation::Identity: return "";
    case Rotation::Rotate90: return " rotated 90";
    case Rotation::Rotate180: return " rotated 180";
    case Rotation::Rotate270: return " rotated 270";
  }
  return " rotated ?";
}

class NullBridge final : public DisplayBridge {
 public:
  bool HasDisplay() const override { return false; }
  void Connected(uint32_t width, uint32_t height, Rotation rotation) override {
    DBGOUT(DBG_DISP, DBG_INFO, L"no X server: the virtual monitor (%ux%u%S) is not shown", width, height,
           RotationName(rotation));
  }
  void ModeChanged(uint32_t width, uint32_t height, Rotation rotation) override {
    Connected(width, height, rotation);
  }
  void Disconnected() override {}
  void SetModeRequester(ModeRequester*) override {}
  BridgeState State() const override { return {}; }
  int LastResult() const override { return 0; }
  void Stop() override {}
};

class RandrBridge final : public DisplayBridge {
 public:
  RandrBridge(std::string name, XDisplayPtr dpy, XDisplayPtr evDpy, int evBase, int stopFd, BridgeMethod method,
              std::string monitorName, std::function<void(const ModeRequestOutcome&)> requestDone)
      : name_(std::move(name)), monitorName_(std::move(monitorName)), dpy_(std::move(dpy)), evDpy_(std::move(evDpy)),
        evBase_(evBase), stopFd_(stopFd), method_(method), requestDone_(std::move(requestDone)) {
    ClaimAdapter();
    thread_ = std::thread([this] { WatchLoop(); });
  }
  ~RandrBridge() override {
    Stop();
    if (stopFd_ >= 0) close(stopFd_);
  }

  bool HasDisplay() const override { return true; }
  void Connected(uint32_t width, uint32_t height, Rotation rotation) override {
    Show(width, height, rotation, "Connected");
  }
  void ModeChanged(uint32_t width, uint32_t height, Rotation rotation) override {
    Show(width, height, rotation, "ModeChanged");
  }
  void Disconnected() override;
  void SetModeRequester(ModeRequester* requester) override;
  BridgeState State() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }
  int LastResult() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return lastResult_;
  }
  void Stop() override;

 private:
  int Show(uint32_t width, uint32_t height, Rotation rotation, const char* why);
  int ShowOnOutputLocked(int w, int h);
  int ShowAsMonitorLocked(int w, int h);
  int HideLocked();
  bool FindFreeOutputLocked(XRRScreenResources* res, RROutput* out, RRCrtc* crtc, std::string* name);
  RRMode FindOrAddModeLocked(XRRScreenResources* res, RROutput out, int w, int h);
  int SetMonitorLocked(RROutput out, int x, int y, int w, int h);
  void DeleteMonitorLocked();
  // The screen's current size, and the smallest that holds every CRTC (and extra, when set).
  void RootSizeLocked(int* w, int* h);
  void NeededSizeLocked(XRRScreenResources* res, RRCrtc skip, int* w, int* h);
  int ResizeLocked(int w, int h);
  // Gives back what the bridge grew: the size it found, or what the CRTCs need now.
  void ShrinkLocked(int extraW, int extraH);
  // The size of the bridge's output right now; false when it is off.
  bool OutputSizeLocked(int* w, int* h);

  // The adapter's selection: owned from the start until Stop, so that the display service
  // lists the adapter also while its monitor is off.
  void ClaimAdapter();
  void ReleaseAdapterLocked();

  void WatchLoop();
  void CheckRequest();

  const std::string name_;
  const std::string monitorName_;  // the RandR monitor's
  mutable std::mutex mu_;  // guards dpy_ and everything below; taken with no other bridge lock
  XDisplayPtr dpy_;
  BridgeState state_;
  int lastResult_ = 0;
  RROutput output_ = None;
  RRCrtc crtc_ = None;
  Window owner_ = None;  // owns the adapter's selection
  int baseW_ = 0, baseH_ = 0;  // the screen before the bridge grew it
  // The last size passed to the requester and not yet answered by a commit: passed once.
  int requestedW_ = 0, requestedH_ = 0;

  XDisplayPtr evDpy_;  // the watcher's own connection
  const int evBase_;
  const int stopFd_;
  const BridgeMethod method_;
  const std::function<void(const ModeRequestOutcome&)> requestDone_;
  std::thread thread_;
  std::mutex stopMu_;

  std::mutex requesterMu_;  // guards requester_
  std::mutex callMu_;       // held while the requester runs
  ModeRequester* requester_ = nullptr;
};

void RandrBridge::RootSizeLocked(int* w, int* h) {
  // From the server: Xlib's copy only follows the events of this connection.
  Window rootRet;
  int gx = 0, gy = 0;
  unsigned gw = 0, gh = 0, border = 0, depth = 0;
  XGetGeometry(dpy_.get(), DefaultRootWindow(dpy_.get()), &rootRet, &gx, &gy, &gw, &gh, &border, &depth);
  *w = static_cast<int>(gw);
  *h = static_cast<int>(gh);
}

void RandrBridge::NeededSizeLocked(XRRScreenResources* res, RRCrtc skip, int* w, int* h) {
  *w = *h = 0;
  for (int i = 0; i < res->ncrtc; ++i) {
    if (res->crtcs[i] == skip) continue;
    XPtr<XRRCrtcInfo> ci(XRRGetCrtcInfo(dpy_.get(), res, res->crtcs[i]));
    if (!ci || ci->mode == None) continue;
    *w = std::max(*w, ci->x + static_cast<int>(ci->width));
    *h = std::max(*h, ci->y + static_cast<int>(ci->height));
  }
}

int RandrBridge::ResizeLocked(int w, int h) {
  ::Display* dpy = dpy_.get();
  Window root = DefaultRootWindow(dpy);
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  XRRGetScreenSizeRange(dpy, root, &minW, &minH, &maxW, &maxH);
  w = std::max(w, minW);
  h = std::max(h, minH);
  if (w > maxW || h > maxH) {
    DBGOUT(DBG_DISP, DBG_ERR, L"a screen of %dx%d is larger than %S allows (%dx%d)", w, h, name_.c_str(), maxW, maxH);
    return kBridgeBadArgument;
  }
  int curW = 0, curH = 0;
  RootSizeLocked(&curW, &curH);
  if (curW == w && curH == h) return 0;
  TrapScope trap(dpy);
  XRRSetScreenSize(dpy, root, w, h, MmAt96Dpi(w), MmAt96Dpi(h));
  int err = trap.Finish();
  if (err != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"the screen did not take %dx%d (X error %d)", w, h, err);
    return kBridgeError;
  }
  return 0;
}

void RandrBridge::ShrinkLocked(int extraW, int extraH) {
  XPtr<XRRScreenResources> res(XRRGetScreenResourcesCurrent(dpy_.get(), DefaultRootWindow(dpy_.get())));
  if (!res) return;
  int needW = 0, needH = 0;
  NeededSizeLocked(res.get(), None, &needW, &needH);
  int w = std::max({needW, baseW_, extraW}), h = std::max({needH, baseH_, extraH});
  int curW = 0, curH = 0;
  RootSizeLocked(&curW, &curH);
  if (w < curW || h < curH) ResizeLocked(std::min(w, curW), std::min(h, curH));
}

bool RandrBridge::FindFreeOutputLocked(XRRScreenResources* res, RROutput* out, RRCrtc* crtc, std::string* name) {
  ::Display* dpy = dpy_.get();
  // CRTCs that drive nothing now.
  std::vector<RRCrtc> idle;
  for (int i = 0; i < res->ncrtc; ++i) {
    XPtr<XRRCrtcInfo> ci(XRRGetCrtcInfo(dpy, res, res->crtcs[i]));
    if (ci && ci->mode == None && ci->noutput == 0) idle.push_back(res->crtcs[i]);
  }
  int best = -1;
  for (int i = 0; i < res->noutput; ++i) {
    XPtr<XRROutputInfo> oi(XRRGetOutputInfo(dpy, res, res->outputs[i]));
    if (!oi || oi->crtc != None) continue;
    std::string n(oi->name, oi->nameLen);
    int index = DummyIndex(n);
    if (index <= best) continue;
    for (int c = 0; c < oi->ncrtc; ++c) {
      if (std::find(idle.begin(), idle.end(), oi->crtcs[c]) == idle.end()) continue;
      best = index;
      *out = res->outputs[i];
      *crtc = oi->crtcs[c];
      *name = n;
      break;
    }
  }
  return best >= 0;
}

RRMode RandrBridge::FindOrAddModeLocked(XRRScreenResources* res, RROutput out, int w, int h) {
  ::Display* dpy = dpy_.get();
  XPtr<XRROutputInfo> oi(XRRGetOutputInfo(dpy, res, out));
  if (!oi) return None;
  TrapScope trap(dpy);
  RRMode mode = platform::FindOrAddMode(dpy, DefaultRootWindow(dpy), res, out, oi.get(), w, h);
  int err = trap.Finish();
  if (mode == None || err != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"no mode %dx%d (X error %d)", w, h, err);
    return None;
  }
  return mode;
}

int RandrBridge::SetMonitorLocked(RROutput out, int x, int y, int w, int h) {
  ::Display* dpy = dpy_.get();
  XRRMonitorInfo* mon = XRRAllocateMonitor(dpy, out != None ? 1 : 0);
  if (!mon) return kBridgeError;
  mon->name = XInternAtom(dpy, monitorName_.c_str(), False);
  mon->primary = False;
  mon->automatic = False;
  if (out != None) {
    // A zero geometry makes the monitor follow its output's CRTC.
    mon->outputs[0] = out;
  } else {
    mon->x = x;
    mon->y = y;
    mon->width = w;
    mon->height = h;
    mon->mwidth = MmAt96Dpi(w);
    mon->mheight = MmAt96Dpi(h);
  }
  {
    // The server refuses to replace a monitor of the same name with another geometry.
    TrapScope gone(dpy);
    XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), mon->name);
  }
  TrapScope trap(dpy);
  XRRSetMonitor(dpy, DefaultRootWindow(dpy), mon);
  int err = trap.Finish();
  XFree(mon);
  if (err != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"the monitor %S was refused (X error %d)", monitorName_.c_str(), err);
    return kBridgeError;
  }
  return 0;
}

void RandrBridge::DeleteMonitorLocked() {
  ::Display* dpy = dpy_.get();
  TrapScope trap(dpy);
  XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, monitorName_.c_str(), False));
  int err = trap.Finish();
  if (err != 0) DBGOUT(DBG_DISP, DBG_WARN, L"the monitor %S was already gone (X error %d)", monitorName_.c_str(), err);
}

bool RandrBridge::OutputSizeLocked(int* w, int* h) {
  ::Display* dpy = dpy_.get();
  XPtr<XRRScreenResources> res(XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy)));
  if (!res) return false;
  XPtr<XRROutputInfo> oi(XRRGetOutputInfo(dpy, res.get(), output_));
  if (!oi || oi->crtc == None) return false;
  XPtr<XRRCrtcInfo> ci(XRRGetCrtcInfo(dpy, res.get(), oi->crtc));
  if (!ci || ci->mode == None) return false;
  *w = static_cast<int>(ci->width);
  *h = static_cast<int>(ci->height);
  return true;
}

int RandrBridge::Show(uint32_t width, uint32_t height, Rotation rotation, const char* why) {
  std::lock_guard<std::mutex> lock(mu_);
  if (width == 0 || height == 0 || width > 32767 || height > 32767) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: bad mode %ux%u", why, width, height);
    return lastResult_ = kBridgeBadArgument;
  }
  // The sizes come with the rotation applied: the RandR mode has them as they are.
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  requestedW_ = requestedH_ = 0;  // a commit answers any request
  int rc;
  if (state_.shown) {
    rc = state_.withOutput ? ShowOnOutputLocked(w, h) : ShowAsMonitorLocked(w, h);
  } else {
    int rootW = 0, rootH = 0;
    RootSizeLocked(&rootW, &rootH);
    baseW_ = rootW;
    baseH_ = rootH;
    rc = method_ == BridgeMethod::kMonitorOnly ? ShowAsMonitorLocked(w, h) : ShowOnOutputLocked(w, h);
    if (rc == kBridgeNoOutput && method_ == BridgeMethod::kAuto) {
      DBGOUT(DBG_DISP, DBG_INFO, L"no free output on %S: showing %S as a monitor over a wider screen", name_.c_str(),
             monitorName_.c_str());
      rc = ShowAsMonitorLocked(w, h);
    }
  }
  if (rc == 0) {
    DBGOUT(DBG_DISP, DBG_INFO, L"%S: %S %dx%d%S at %d,%d on %S", why, monitorName_.c_str(), w, h,
           RotationName(rotation), state_.x, state_.y, state_.withOutput ? state_.output.c_str() : "no output");
  } else {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: %S %dx%d could not be shown (%d)", why, monitorName_.c_str(), w, h, rc);
  }
  return lastResult_ = rc;
}

int RandrBridge::ShowOnOutputLocked(int w, int h) {
  ::Display* dpy = dpy_.get();
  Window root = DefaultRootWindow(dpy);
  XPtr<XRRScreenResources> res(XRRGetScreenResources(dpy, root));
  if (!res) {
    DBGOUT(DBG_DISP, DBG_ERR, L"no screen resources on %S", name_.c_str());
    return kBridgeError;
  }
  const bool fresh = !state_.shown;
  RROutput out = output_;
  RRCrtc crtc = crtc_;
  std::string outName = state_.output;
  int x = state_.x, y = state_.y;
  if (fresh) {
    if (!FindFreeOutputLocked(res.get(), &out, &crtc, &outName)) return kBridgeNoOutput;
    // Right of the rightmost output, level with the primary.
    int needW = 0, needH = 0;
    NeededSizeLocked(res.get(), None, &needW, &needH);
    x = needW;
    y = 0;
    RROutput primary = XRRGetOutputPrimary(dpy, root);
    if (primary != None) {
      XPtr<XRROutputInfo> pi(XRRGetOutputInfo(dpy, res.get(), primary));
      XPtr<XRRCrtcInfo> pc(pi && pi->crtc != None ? XRRGetCrtcInfo(dpy, res.get(), pi->crtc) : nullptr);
      if (pc) y = pc->y;
    }
  }
  RRMode mode = FindOrAddModeLocked(res.get(), out, w, h);
  if (mode == None) return kBridgeError;

  int needW = 0, needH = 0, curW = 0, curH = 0;
  NeededSizeLocked(res.get(), crtc, &needW, &needH);
  RootSizeLocked(&curW, &curH);
  int rc = ResizeLocked(std::max({curW, needW, x + w}), std::max({curH, needH, y + h}));
  if (rc != 0) return rc;

  // The monitor names the output before the output lights, and goes only after it is dark: in
  // between, anyone reading the screen would take the output for a display of its own.
  if (fresh && SetMonitorLocked(out, 0, 0, 0, 0) != 0) {
    ShrinkLocked(0, 0);
    return kBridgeError;
  }
  Status st;
  {
    TrapScope trap(dpy);
    // The resources again: growing the screen may have moved the configuration's timestamp.
    res.reset(XRRGetScreenResources(dpy, root));
    st = res ? XRRSetCrtcConfig(dpy, res.get(), crtc, CurrentTime, x, y, mode, RR_Rotate_0, &out, 1) : BadAlloc;
    int err = trap.Finish();
    if (err != 0 && st == RRSetConfigSuccess) st = err;
  }
  int nowW = 0, nowH = 0;
  output_ = out;
  bool on = OutputSizeLocked(&nowW, &nowH);
  if (st != RRSetConfigSuccess || !on || nowW != w || nowH != h) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S did not take %dx%d at %d,%d (status %d)", outName.c_str(), w, h, x, y,
           static_cast<int>(st));
    if (fresh) {
      if (on) XRRSetCrtcConfig(dpy, res.get(), crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
      DeleteMonitorLocked();
      output_ = None;
      ShrinkLocked(0, 0);
    }
    return kBridgeError;
  }
  crtc_ = crtc;
  ShrinkLocked(0, 0);  // a smaller mode leaves no dead area behind
  state_.shown = true;
  state_.withOutput = true;
  state_.output = outName;
  state_.x = x;
  state_.y = y;
  state_.width = static_cast<uint32_t>(w);
  state_.height = static_cast<uint32_t>(h);
  return 0;
}

int RandrBridge::ShowAsMonitorLocked(int w, int h) {
  ::Display* dpy = dpy_.get();
  XPtr<XRRScreenResources> res(XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy)));
  if (!res) {
    DBGOUT(DBG_DISP, DBG_ERR, L"no screen resources on %S", name_.c_str());
    return kBridgeError;
  }
  // The new area starts where the screen ended before the bridge came.
  int needW = 0, needH = 0;
  NeededSizeLocked(res.get(), None, &needW, &needH);
  const int x = std::max(baseW_, needW), y = 0;
  int rc = ResizeLocked(x + w, std::max({baseH_, needH, h}));
  if (rc != 0) return rc;
  rc = SetMonitorLocked(None, x, y, w, h);
  if (rc != 0) {
    if (!state_.shown) ShrinkLocked(0, 0);
    return rc;
  }
  state_.shown = true;
  state_.withOutput = false;
  state_.output.clear();
  state_.x = x;
  state_.y = y;
  state_.width = static_cast<uint32_t>(w);
  state_.height = static_cast<uint32_t>(h);
  return 0;
}

int RandrBridge::HideLocked() {
  if (!state_.shown) return 0;
  ::Display* dpy = dpy_.get();
  if (state_.withOutput) {
    XPtr<XRRScreenResources> res(XRRGetScreenResources(dpy, DefaultRootWindow(dpy)));
    TrapScope trap(dpy);
    Status st = res ? XRRSetCrtcConfig(dpy, res.get(), crtc_, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0)
                    : BadAlloc;
    int err = trap.Finish();
    if (st != RRSetConfigSuccess || err != 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"%S could not be switched off (status %d, X error %d)", state_.output.c_str(),
             static_cast<int>(st), err);
    }
  }
  DeleteMonitorLocked();
  state_ = BridgeState{};
  output_ = crtc_ = None;
  requestedW_ = requestedH_ = 0;
  ShrinkLocked(0, 0);
  return 0;
}

void RandrBridge::Disconnected() {
  std::lock_guard<std::mutex> lock(mu_);
  lastResult_ = 0;
  if (!state_.shown) return;
  const std::string where = state_.withOutput ? state_.output : std::string("no output");
  lastResult_ = HideLocked();
  DBGOUT(DBG_DISP, DBG_INFO, L"Disconnected: %S on %S taken off", monitorName_.c_str(), where.c_str());
}

void RandrBridge::SetModeRequester(ModeRequester* requester) {
  {
    std::lock_guard<std::mutex> lock(requesterMu_);
    requester_ = requester;
  }
  std::lock_guard<std::mutex> wait(callMu_);  // a call of the old requester is over
}

void RandrBridge::Stop() {
  std::lock_guard<std::mutex> lock(stopMu_);
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(stopFd_, &one, sizeof one) < 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"cannot wake the bridge's watcher, errno %d", errno);
    }
    thread_.join();
  }
  std::lock_guard<std::mutex> state(mu_);
  if (state_.shown) {
    DBGOUT(DBG_DISP, DBG_INFO, L"stopping: %S taken off", monitorName_.c_str());
    HideLocked();
  }
  ReleaseAdapterLocked();
}

void RandrBridge::ClaimAdapter() {
  std::lock_guard<std::mutex> lock(mu_);
  ::Display* dpy = dpy_.get();
  const std::string selection = platform::VirtualAdapterSelection(monitorName_);
  TrapScope trap(dpy);
  owner_ = XCreateWindow(dpy, DefaultRootWindow(dpy), -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0,
                         nullptr);
  XSetSelectionOwner(dpy, XInternAtom(dpy, selection.c_str(), False), owner_, CurrentTime);
  const int err = trap.Finish();
  if (err != 0) DBGOUT(DBG_DISP, DBG_ERR, L"%S could not be owned (X error %d)", selection.c_str(), err);
}

void RandrBridge::ReleaseAdapterLocked() {
  if (owner_ == None) return;
  // The selection goes with its owner window; another host's stays.
  TrapScope trap(dpy_.get());
  XDestroyWindow(dpy_.get(), owner_);
  trap.Finish();
  owner_ = None;
}

void RandrBridge::CheckRequest() {
  int w = 0, h = 0, shownW = 0, shownH = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!state_.shown || !state_.withOutput) return;
    if (!OutputSizeLocked(&w, &h)) return;  // switched off from outside: not a mode
    shownW = static_cast<int>(state_.width);
    shownH = static_cast<int>(state_.height);
    if (w == shownW && h == shownH) return;
    if (w == requestedW_ && h == requestedH_) return;  // already asked
    requestedW_ = w;
    requestedH_ = h;
  }
  DBGOUT(DBG_DISP, DBG_INFO, L"%dx%d set on the virtual output: asking for it", w, h);
  int rc = kBridgeError;
  {
    std::lock_guard<std::mutex> call(callMu_);
    ModeRequester* requester;
    {
      std::lock_guard<std::mutex> lock(requesterMu_);
      requester = requester_;
    }
    if (requester) rc = requester->ModeRequest(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  }
  ModeRequestOutcome outcome;
  outcome.requestedWidth = static_cast<uint32_t>(w);
  outcome.requestedHeight = static_cast<uint32_t>(h);
  outcome.result = rc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (rc != 0) {
      // Refused (or nobody to ask): the committed mode comes back.
      DBGOUT(DBG_DISP, DBG_WARN, L"%dx%d was refused (%d): back to %ux%u", w, h, rc, state_.width, state_.height);
      requestedW_ = requestedH_ = 0;
      if (state_.shown && state_.withOutput) {
        ShowOnOutputLocked(static_cast<int>(state_.width), static_cast<int>(state_.height));
      }
    }
    // An accepted request was committed, and so shown, before the requester returned.
    outcome.width = state_.width;
    outcome.height = state_.height;
  }
  // Only now: the server already shows the outcome (the set-back above is synced), so whoever
  // learns of it reads the decided mode and never the refused size.
  if (requestDone_) requestDone_(outcome);
}

void RandrBridge::WatchLoop() {
  pthread_setname_np(pthread_self(), "DispBridge");
  platform::WatchRandrChanges(evDpy_.get(), evBase_, stopFd_, name_, [this] { CheckRequest(); });
}

}  // namespace

std::unique_ptr<DisplayBridge> CreateDisplayBridge(const BridgeOptions& options) {
  const char* env = std::getenv("DISPLAY");
  const std::string name = !options.display.empty() ? options.display : (env ? env : "");
  if (name.empty()) {
    DBGOUT(DBG_DISP, DBG_WARN, L"no X server ($DISPLAY is not set): the virtual monitor will not be shown");
    return std::make_unique<NullBridge>();
  }
  XDisplayPtr dpy(XOpenDisplay(name.c_str()));
  XDisplayPtr evDpy(dpy ? XOpenDisplay(name.c_str()) : nullptr);
  if (!dpy || !evDpy) {
    DBGOUT(DBG_DISP, DBG_WARN, L"no X server at %S: the virtual monitor will not be shown", name.c_str());
    return std::make_unique<NullBridge>();
  }
  int evBase = 0, errBase = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy.get(), &evBase, &errBase) || !XRRQueryVersion(dpy.get(), &major, &minor) ||
      (major == 1 && minor < 5)) {
    DBGOUT(DBG_DISP, DBG_WARN, L"%S has no RandR 1.5 (%d.%d): the virtual monitor will not be shown", name.c_str(),
           major, minor);
    return std::make_unique<NullBridge>();
  }
  InstallErrorHandler();
  XRRQueryVersion(evDpy.get(), &major, &minor);
  platform::SelectRandrChanges(evDpy.get());
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"eventfd failed, errno %d", errno);
    return std::make_unique<NullBridge>();
  }
  try {
    return std::make_unique<RandrBridge>(name, std::move(dpy), std::move(evDpy), evBase, fd, options.method,
                                         options.monitorName.empty() ? kBridgeMonitorName : options.monitorName,
                                         options.requestDone);
  } catch (const std::exception& e) {
    DBGOUT(DBG_DISP, DBG_ERR, L"cannot start the bridge's watcher: %S", e.what());
    close(fd);
    return std::make_unique<NullBridge>();
  }
}

}  // namespace zelnor::displayport
