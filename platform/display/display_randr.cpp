// Real backend of display: X11 RandR. Each active output with a CRTC is a display; RandR 1.5
// monitors without an output (how the virtual display shows on a desktop without a free
// output) are displays too. A virtual display host's adapter whose monitor is off is listed
// detached, found by the selection its host owns.
//
// Both connections are guarded (common/x11_guard.h). Each call's requests run inside an error
// trap: an X error fails that call (logged once). A lost server fails the calls with kDisplayError;
// the dead connection is dropped and a later call opens a new one, and the change thread waits
// for the server to come back and then reports a change.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <dbgout/dbgout.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/x11_guard.h"
#include "common/x11_util.h"
#include "display/display.h"

namespace zelnor::platform {
namespace {

// One display found on the X server, before numbering.
struct Found {
  std::string output;
  std::string monitor;
  DisplayRect root;  // on the root window
  bool primary = false;
  int32_t preferredWidth = 0, preferredHeight = 0;
};

// One RandR monitor as read from the server.
struct MonitorRead {
  std::string name;
  std::vector<RROutput> outputs;
  DisplayRect root;
  bool primary = false;
  bool operator==(const MonitorRead&) const = default;
};

// A registry-key form that stays the same for the same output: Windows keeps one key per
// adapter output, and the core uses its tail as the monitor name.
std::string DeviceKeyFor(const std::string& name) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char guid[64];
  std::snprintf(guid, sizeof guid, "{%08X-%04X-%04X-%04X-%012llX}",
                static_cast<unsigned>(h >> 32), static_cast<unsigned>((h >> 16) & 0xFFFF),
                static_cast<unsigned>(h & 0xFFFF), static_cast<unsigned>((h >> 48) ^ 0x5A5A),
                static_cast<unsigned long long>((h * 31) & 0xFFFFFFFFFFFFull));
  return std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\") + guid +
         "\\0000";
}

// The outputs this system switched on without a monitor (the extend mode's), kept on the root
// window so that every process and provider on the server sees them: a DUMMY output reports
// itself connected once it is on, so nothing else tells them from a monitor.
constexpr const char* kExtendOutputsProperty = "_ZELNOR_EXTEND_OUTPUTS";
constexpr int kErrorGenFailure = 31;         // ERROR_GEN_FAILURE
constexpr int kErrorInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
constexpr int kErrorNotSupported = 50;       // ERROR_NOT_SUPPORTED

std::set<std::string> ReadExtendOutputs(::Display* dpy) {
  std::set<std::string> out;
  Atom prop = XInternAtom(dpy, kExtendOutputsProperty, False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), prop, 0, 4096, False, XA_STRING, &type, &format, &n, &after,
                         &data) != Success) {
    return out;
  }
  XPtr<char> owned(reinterpret_cast<char*>(data));
  if (type != XA_STRING || format != 8 || !data) return out;
  std::string text(reinterpret_cast<const char*>(data), n);
  std::stringstream ss(text);
  std::string name;
  while (std::getline(ss, name, ',')) {
    if (!name.empty()) out.insert(name);
  }
  return out;
}

void WriteExtendOutputs(::Display* dpy, const std::set<std::string>& names) {
  Atom prop = XInternAtom(dpy, kExtendOutputsProperty, False);
  if (names.empty()) {
    XDeleteProperty(dpy, DefaultRootWindow(dpy), prop);
    return;
  }
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ",") + n;
  XChangeProperty(dpy, DefaultRootWindow(dpy), prop, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

// The virtual display drivers whose host owns their adapter's selection on this server.
std::vector<std::string> HostedVirtualAdapters(::Display* dpy) {
  std::vector<std::string> out;
  for (const char* monitor : kVirtualMonitorNames) {
    const Atom selection = XInternAtom(dpy, VirtualAdapterSelection(monitor).c_str(), False);
    if (XGetSelectionOwner(dpy, selection) != None) out.push_back(monitor);
  }
  return out;
}

int32_t RotationToConfig(Rotation r) {
  if (r & RR_Rotate_90) return 2;
  if (r & RR_Rotate_180) return 3;
  if (r & RR_Rotate_270) return 4;
  return 1;
}

Rotation RotationFromConfig(int32_t r) {
  switch (r) {
    case 2: return RR_Rotate_90;
    case 3: return RR_Rotate_180;
    case 4: return RR_Rotate_270;
    default: return RR_Rotate_0;
  }
}

// A stable, nonzero stand-in for a monitor's EDID ids (the dummy outputs carry no EDID).
uint16_t EdidIdFor(const std::string& name, uint16_t salt) {
  uint32_t h = 2166136261u ^ salt;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return static_cast<uint16_t>((h & 0x7FFF) | 1);
}

// A stable stand-in for the adapter's LUID: one adapter per X server.
uint32_t AdapterIdFor(const std::string& display) {
  uint32_t h = 2166136261u;
  for (unsigned char c : display) h = (h ^ c) * 16777619u;
  return h | 1;
}

std::string AtomName(::Display* dpy, Atom atom) {
  if (atom == None) return {};
  XPtr<char> name(XGetAtomName(dpy, atom));
  return name ? std::string(name.get()) : std::string();
}

// The output a display's device name (the snapshot's numbering) stands for; any other name is
// taken as an output's. kDisplayNotSupported (logged under what) for a monitor without one.
int OutputOf(const DisplaySnapshot& snap, const std::string& name, const char* what, std::string* output) {
  *output = name;
  for (const DisplayAdapter& a : snap.adapters) {
    if (a.deviceName != name) continue;
    if (a.outputName.empty()) {
      DBGOUT(DBG_DISP, DBG_WARN, L"%S: %S (%S) has no output", what, name.c_str(), a.monitorName.c_str());
      return kDisplayNotSupported;
    }
    *output = a.outputName;
  }
  return 0;
}

class RandrDisplayProvider final : public DisplayProvider {
 public:
  RandrDisplayProvider(std::string name, GuardedXDisplay dpy, bool hasMonitors)
      : name_(std::move(name)), dpy_(std::move(dpy)), hasMonitors_(hasMonitors) {}
  ~RandrDisplayProvider() override { StopChanges(); }

  int Snapshot(DisplaySnapshot* out) override;
  int SetMode(const std::string& name, const DisplayModeRequest& mode) override;
  // Only off: switching on (with the preferred mode) is not supported yet.
  int SetOutputEnabled(const std::string& name, bool enabled) override;
  int SetPrimary(const std::string& name) override;
  int OnChange(std::function<void()> cb) override;
  void StopChanges() override;

  bool HasConfigFunction(DisplayConfigFunction) override { return true; }
  int ConfigBufferSizes(bool activeOnly, uint32_t* paths, uint32_t* modes) override;
  int ConfigDeviceInfo(const DisplayConfigPath&, int) override { return 0; }
  int QueryConfig(bool activeOnly, std::vector<DisplayConfigPath>* out) override;
  int SetConfigTopology(uint32_t flags) override;
  int SetConfigPaths(const std::vector<DisplayConfigPath>& paths, uint32_t flags) override;
  int ResetDisplaySettings() override {
    // X keeps no separate stored layout to go back to: the current one is the stored one.
    DBGOUT(DBG_DISP, DBG_TRACE, L"no stored display settings on %S; nothing to re-apply", name_.c_str());
    return 0;
  }

 private:
  int ExtendLocked();
  int InternalLocked();
  // Outputs that carry the virtual display's monitor: the bridge's, never touched here.
  std::set<RROutput> VirtualOutputsLocked();
  // Grows (never shrinks) the screen to hold w x h; shrink: fits it to the CRTCs in use.
  void FitScreenLocked(int needW, int needH, bool shrink);
  int CollectLocked(std::vector<Found>* found);
  int CollectOnceLocked(const std::vector<MonitorRead>& monitors, std::vector<Found>* found);
  // Every monitor, active or not; none without the extension.
  void ReadMonitorsLocked(std::vector<MonitorRead>* out);
  int SetModeLocked(const std::string& output, const DisplayModeRequest& mode, int32_t primaryRootX,
                    int32_t primaryRootY);
  int QueryConfigLocked(bool activeOnly, const std::map<std::string, std::string>& deviceOf,
                        std::vector<DisplayConfigPath>* out);
  int SetConfigPathsLocked(const std::vector<DisplayConfigPath>& paths);
  // The screen's resources as they are now; null (logged) when the server gives none.
  XPtr<XRRScreenResources> ResourcesLocked();
  // The connection, opened again when the last one was lost; null (logged) when the server
  // cannot be reached.
  ::Display* ConnectionLocked();
  // Runs one call's requests (group, given the connection) under mu_ and an error trap: the
  // group's result, or xErrorResult when it made an X error, or kDisplayError when the server
  // cannot be reached or was lost on the way.
  template <typename F>
  int RunLocked(const char* what, int xErrorResult, F&& group);
  void ChangeLoop();
  // Whether StopChanges asked the change thread to end; waits up to ms for it.
  bool StopAsked(int ms);
  // After a lost connection: waits for the server and opens the change connection again.
  // False when asked to stop first.
  bool ReopenChanges();

  const std::string name_;
  std::mutex mu_;  // leaf; guards dpy_
  GuardedXDisplay dpy_;
  const bool hasMonitors_;

  // Change thread: its own connection, woken for stop through stopFd_. lifeMu_ guards its start
  // and stop; it is a different mutex from mu_ because the callback may take a snapshot while
  // StopChanges waits for it.
  std::mutex lifeMu_;
  std::thread thread_;
  GuardedXDisplay evDpy_;
  int evBase_ = 0;
  int stopFd_ = -1;
  std::mutex cbMu_;  // leaf; guards cb_ (the call itself runs outside it)
  std::shared_ptr<std::function<void()>> cb_;
};

::Display* RandrDisplayProvider::ConnectionLocked() {
  if (dpy_.Lost()) dpy_.Close();
  if (!dpy_) {
    if (!dpy_.Open(name_.c_str(), DBG_DISP)) {
      DBGOUT(DBG_DISP, DBG_ERR, L"cannot open display %S", name_.c_str());
      return nullptr;
    }
    DBGOUT(DBG_DISP, DBG_INFO, L"display %S opened again", name_.c_str());
  }
  return dpy_.get();
}

template <typename F>
int RandrDisplayProvider::RunLocked(const char* what, int xErrorResult, F&& group) {
  ::Display* dpy = ConnectionLocked();
  if (!dpy) return kDisplayError;
  int rc;
  {
    XErrorTrap trap(dpy);
    rc = group(dpy);
    if (!dpy_.Lost() && trap.Sync() != 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"%S on %S: X error %d (request %d.%d)", what, name_.c_str(), trap.Error(),
             trap.Request(), trap.MinorRequest());
      rc = xErrorResult;
    }
  }
  if (!dpy_.Lost()) return rc;
  dpy_.Close();  // the next call opens a new one
  return kDisplayError;
}

XPtr<XRRScreenResources> RandrDisplayProvider::ResourcesLocked() {
  XPtr<XRRScreenResources> res(XRRGetScreenResourcesCurrent(dpy_.get(), DefaultRootWindow(dpy_.get())));
  if (!res) DBGOUT(DBG_DISP, DBG_ERR, L"no screen resources on %S", name_.c_str());
  return res;
}

int RandrDisplayProvider::CollectLocked(std::vector<Found>* found) {
  // The monitors are read before the outputs and again after: a virtual display's monitor set
  // or deleted in between would leave its lit output without its name, a display of its own.
  // Inactive monitors count too: the virtual display's monitor is named before its output
  // lights and goes only once the output is dark.
  std::vector<MonitorRead> before;
  ReadMonitorsLocked(&before);
  for (int attempt = 0;; ++attempt) {
    found->clear();
    if (int rc = CollectOnceLocked(before, found); rc != 0) return rc;
    std::vector<MonitorRead> after;
    ReadMonitorsLocked(&after);
    if (after == before || attempt == 3) return 0;
    before = std::move(after);
  }
}

void RandrDisplayProvider::ReadMonitorsLocked(std::vector<MonitorRead>* out) {
  out->clear();
  if (!hasMonitors_) return;
  ::Display* dpy = dpy_.get();
  int n = 0;
  XPtr<XRRMonitorInfo> info(XRRGetMonitors(dpy, DefaultRootWindow(dpy), False, &n));
  for (int i = 0; info && i < n; ++i) {
    const XRRMonitorInfo& m = info.get()[i];
    out->push_back({AtomName(dpy, m.name), std::vector<RROutput>(m.outputs, m.outputs + m.noutput),
                    DisplayRect{m.x, m.y, m.width, m.height}, m.primary != 0});
  }
}

int RandrDisplayProvider::CollectOnceLocked(const std::vector<MonitorRead>& monitors, std::vector<Found>* found) {
  ::Display* dpy = dpy_.get();
  Window root = DefaultRootWindow(dpy);
  XPtr<XRRScreenResources> res = ResourcesLocked();
  if (!res) return kDisplayError;
  RROutput primary = XRRGetOutputPrimary(dpy, root);

  for (int i = 0; i < res->noutput; ++i) {
    RROutput out = res->outputs[i];
    XPtr<XRROutputInfo> oi(XRRGetOutputInfo(dpy, res.get(), out));
    if (!oi || oi->crtc == None) continue;
    XPtr<XRRCrtcInfo> ci(XRRGetCrtcInfo(dpy, res.get(), oi->crtc));
    if (!ci || ci->mode == None || ci->width == 0 || ci->height == 0) continue;
    Found f;
    f.output.assign(oi->name, oi->nameLen);
    f.root = {ci->x, ci->y, static_cast<int32_t>(ci->width), static_cast<int32_t>(ci->height)};
    f.primary = out == primary;
    f.preferredWidth = f.root.width;
    f.preferredHeight = f.root.height;
    if (oi->npreferred > 0 && oi->nmode > 0) {
      for (int m = 0; m < res->nmode; ++m) {
        if (res->modes[m].id == oi->modes[0]) {
          f.preferredWidth = static_cast<int32_t>(res->modes[m].width);
          f.preferredHeight = static_cast<int32_t>(res->modes[m].height);
        }
      }
    }
    for (const MonitorRead& m : monitors) {
      if (std::find(m.outputs.begin(), m.outputs.end(), out) != m.outputs.end()) f.monitor = m.name;
    }
    if (f.monitor.empty()) f.monitor = f.output;
    found->push_back(std::move(f));
  }
  // A monitor without outputs (always active) is a display of its own.
  for (const MonitorRead& m : monitors) {
    if (!m.outputs.empty()) continue;
    Found f;
    f.monitor = m.name;
    f.root = m.root;
    f.primary = m.primary;
    f.preferredWidth = f.root.width;
    f.preferredHeight = f.root.height;
    found->push_back(std::move(f));
  }
  return 0;
}

int RandrDisplayProvider::Snapshot(DisplaySnapshot* out) {
  if (!out) return kDisplayBadArgument;
  std::vector<Found> found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    int rc = RunLocked("Snapshot", kDisplayError, [&](::Display*) { return CollectLocked(&found); });
    if (rc != 0) return rc;
  }
  DisplaySnapshot snap;
  if (!found.empty()) {
    // One primary, first; the rest keep output order. With none marked, the first output.
    auto p = std::find_if(found.begin(), found.end(), [](const Found& f) { return f.primary; });
    if (p == found.end()) p = found.begin();
    std::rotate(found.begin(), p, p + 1);
    snap.primaryRootX = found[0].root.x;
    snap.primaryRootY = found[0].root.y;
  }
  std::set<std::string> ours;
  std::vector<std::string> hosted;  // virtual display drivers whose host serves the adapter
  {
    std::lock_guard<std::mutex> lock(mu_);
    int rc = RunLocked("Snapshot", kDisplayError, [&](::Display* dpy) {
      ours = ReadExtendOutputs(dpy);
      hosted = HostedVirtualAdapters(dpy);
      return 0;
    });
    if (rc != 0) return rc;
  }
  for (size_t i = 0; i < found.size(); ++i) {
    const Found& f = found[i];
    DisplayAdapter a;
    a.monitorAttached = f.output.empty() || ours.count(f.output) == 0;
    a.deviceName = "\\\\.\\DISPLAY" + std::to_string(i + 1);
    a.outputName = f.output;
    a.monitorName = f.monitor;
    const char* virtualId = VirtualAdapterIdOf(f.monitor);
    a.isVirtual = virtualId != nullptr;
    a.deviceId = a.isVirtual ? std::string(virtualId) : "RANDR\\" + (f.output.empty() ? f.monitor : f.output);
    a.deviceKey = DeviceKeyFor(f.output.empty() ? f.monitor : f.output);
    a.deviceString = a.isVirtual ? "Virtual Display" : "RandR " + f.output;
    a.stateFlags = kDisplayAttachedToDesktop | (i == 0 ? kDisplayPrimaryDevice : 0);
    a.mode = {f.root.x - snap.primaryRootX, f.root.y - snap.primaryRootY, f.root.width,
              f.root.height};
    a.monitor = a.mode;  // X does not scale the desktop per monitor
    a.scalingPercent = 100;
    a.target.found = true;
    a.target.preferredWidth = f.preferredWidth;
    a.target.preferredHeight = f.preferredHeight;
    snap.adapters.push_back(std::move(a));
  }
  // A served adapter whose monitor is off stays listed, detached, after the attached displays.
  for (const std::string& monitor : hosted) {
    if (std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.monitor == monitor; })) continue;
    DisplayAdapter a;
    a.deviceName = "\\\\.\\DISPLAY" + std::to_string(snap.adapters.size() + 1);
    a.monitorName = monitor;
    a.deviceId = VirtualAdapterIdOf(monitor);
    a.deviceKey = DeviceKeyFor(monitor);
    a.deviceString = "Virtual Display";
    a.isVirtual = true;
    snap.adapters.push_back(std::move(a));
  }
  *out = std::move(snap);
  return 0;
}

int RandrDisplayProvider::SetMode(const std::string& name, const DisplayModeRequest& mode) {
  if (mode.width <= 0 || mode.height <= 0 || mode.width > 32767 || mode.height > 32767) {
    DBGOUT(DBG_DISP, DBG_ERR, L"bad mode %dx%d for %S", mode.width, mode.height, name.c_str());
    return kDisplayBadArgument;
  }
  // Device names follow the snapshot's numbering; anything else is an output name.
  DisplaySnapshot snap;
  int rc = Snapshot(&snap);
  if (rc != 0) return rc;
  std::string output;
  rc = OutputOf(snap, name, "SetMode", &output);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> lock(mu_);
  return RunLocked("SetMode", kDisplayError,
                   [&](::Display*) { return SetModeLocked(output, mode, snap.primaryRootX, snap.primaryRootY); });
}

int RandrDisplayProvider::SetOutputEnabled(const std::string& name, bool enabled) {
  if (enabled) {
    DBGOUT(DBG_DISP, DBG_WARN, L"switching an output on is not supported yet (%S)", name.c_str());
    return kDisplayNotSupported;
  }
  DisplaySnapshot snap;
  int rc = Snapshot(&snap);
  if (rc != 0) return rc;
  std::string output;
  rc = OutputOf(snap, name, "SetOutputEnabled", &output);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> lock(mu_);
  return RunLocked("SetOutputEnabled", kDisplayError, [&](::Display* dpy) {
    XPtr<XRRScreenResources> res = ResourcesLocked();
    if (!res) return kDisplayError;
    for (int i = 0; i < res->noutput; ++i) {
      XPtr<XRROutputInfo> info(XRRGetOutputInfo(dpy, res.get(), res->outputs[i]));
      if (!info || output != std::string(info->name, info->nameLen)) continue;
      if (info->crtc == None) return 0;  // already off
      XRRSetCrtcConfig(dpy, res.get(), info->crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
      FitScreenLocked(0, 0, true);  // no dead area left behind
      XSync(dpy, False);
      DBGOUT(DBG_DISP, DBG_TRACE, L"%S switched off", output.c_str());
      return 0;
    }
    DBGOUT(DBG_DISP, DBG_ERR, L"no output named by %S", name.c_str());
    return kDisplayNotFound;
  });
}

int RandrDisplayProvider::SetPrimary(const std::string& name) {
  DisplaySnapshot snap;
  if (int err = Snapshot(&snap); err != 0) return err;
  std::string output;
  for (const DisplayAdapter& a : snap.adapters) {
    if (a.deviceName == name || (!a.outputName.empty() && a.outputName == name)) output = a.outputName;
  }
  if (output.empty()) {
    DBGOUT(DBG_DISP, DBG_ERR, L"no output named by %S", name.c_str());
    return kDisplayNotFound;
  }
  std::lock_guard<std::mutex> lock(mu_);
  return RunLocked("SetPrimary", kDisplayError, [&](::Display* dpy) {
    XPtr<XRRScreenResources> res = ResourcesLocked();
    if (!res) return kDisplayError;
    for (int i = 0; i < res->noutput; ++i) {
      XPtr<XRROutputInfo> info(XRRGetOutputInfo(dpy, res.get(), res->outputs[i]));
      if (!info || output != std::string(info->name, info->nameLen)) continue;
      if (info->crtc == None) return kDisplayNotFound;
      XRRSetOutputPrimary(dpy, DefaultRootWindow(dpy), res->outputs[i]);
      XSync(dpy, False);
      return 0;
    }
    return kDisplayNotFound;
  });
}

int RandrDisplayProvider::SetModeLocked(const std::string& output, const DisplayModeRequest& mode,
                                        int32_t primaryRootX, int32_t primaryRootY) {
  ::Display* dpy = dpy_.get();
  Window root = DefaultRootWindow(dpy);
  XPtr<XRRScreenResources> res = ResourcesLocked();
  if (!res) return kDisplayError;
  RROutput out = None;
  XPtr<XRROutputInfo> oi;
  for (int i = 0; i < res->noutput && out == None; ++i) {
    XPtr<XRROutputInfo> info(XRRGetOutputInfo(dpy, res.get(), res->outputs[i]));
    if (info && output == std::string(info->name, info->nameLen)) {
      out = res->outputs[i];
      oi = std::move(info);
    }
  }
  if (out == None || oi->crtc == None) {
    DBGOUT(DBG_DISP, DBG_ERR, L"output %S is not there or not on", output.c_str());
    return kDisplayNotFound;
  }
  const RRCrtc crtc = oi->crtc;
  XPtr<XRRCrtcInfo> ci(XRRGetCrtcInfo(dpy, res.get(), crtc));
  if (!ci) return kDisplayError;

  int x = ci->x, y = ci->y;
  if (mode.setPosition) {
    x = mode.x + primaryRootX;
    y = mode.y + primaryRootY;
  }
  const bool turned = (ci->rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
  const int extentW = turned ? mode.height : mode.width;
  const int extentH = turned ? mode.width : mode.height;

  // The screen must hold every CRTC with this one's new rectangle.
  int needW = x + extentW, needH = y + extentH;
  for (int i = 0; i < res->ncrtc; ++i) {
    if (res->crtcs[i] == crtc) continue;
    XPtr<XRRCrtcInfo> other(XRRGetCrtcInfo(dpy, res.get(), res->crtcs[i]));
    if (!other || other->mode == None) continue;
    needW = std::max(needW, other->x + static_cast<int>(other->width));
    needH = std::max(needH, other->y + static_cast<int>(other->height));
  }
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  XRRGetScreenSizeRange(dpy, root, &minW, &minH, &maxW, &maxH);
  if (x < 0 || y < 0 || needW > maxW || needH > maxH) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%dx%d at %d,%d does not fit the screen (at most %dx%d)", mode.width,
           mode.height, x, y, maxW, maxH);
    return kDisplayBadArgument;
  }
  needW = std::max(needW, minW);
  needH = std::max(needH, minH);

  RRMode rrMode = FindOrAddMode(dpy, root, res.get(), out, oi.get(), mode.width, mode.height);
  if (rrMode == None) {
    DBGOUT(DBG_DISP, DBG_ERR, L"no mode %dx%d for %S", mode.width, mode.height, output.c_str());
    return kDisplayError;
  }

  // The root window's size from the server: Xlib's copy only follows events of this connection.
  Window rootRet;
  int gx, gy;
  unsigned gw = 0, gh = 0, border, depth;
  XGetGeometry(dpy, root, &rootRet, &gx, &gy, &gw, &gh, &border, &depth);
  auto resize = [&](int w, int h) {
    // Keep the screen at 96 dpi.
    XRRSetScreenSize(dpy, root, w, h, MmAt96Dpi(w), MmAt96Dpi(h));
  };
  const int curW = static_cast<int>(gw), curH = static_cast<int>(gh);
  if (needW > curW || needH > curH) resize(std::max(needW, curW), std::max(needH, curH));

  XRRSetCrtcConfig(dpy, res.get(), crtc, CurrentTime, x, y, rrMode, ci->rotation, ci->outputs, ci->noutput);
  // Re-read the CRTC from the server: the status above may come from a stale timestamp.
  XPtr<XRRScreenResources> after(XRRGetScreenResources(dpy, root));
  XPtr<XRRCrtcInfo> now(after ? XRRGetCrtcInfo(dpy, after.get(), crtc) : nullptr);
  if (!now || now->x != x || now->y != y || static_cast<int>(now->width) != extentW ||
      static_cast<int>(now->height) != extentH) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S did not take %dx%d at %d,%d", output.c_str(), mode.width, mode.height, x, y);
    XSync(dpy, False);
    return kDisplayError;
  }
  if (needW < curW || needH < curH) resize(needW, needH);  // no dead area left behind
  XSync(dpy, False);
  DBGOUT(DBG_DISP, DBG_TRACE, L"%S set to %dx%d at %d,%d", output.c_str(), mode.width, mode.height, x, y);
  return 0;
}


int RandrDisplayProvider::ConfigBufferSizes(bool activeOnly, uint32_t* paths, uint32_t* modes) {
  if (!paths || !modes) return kErrorInvalidParameter;
  std::vector<DisplayConfigPath> all;
  int rc = QueryConfig(activeOnly, &all);
  if (rc != 0) return rc;
  *paths = static_cast<uint32_t>(all.size());
  *modes = *paths * 2;
  return 0;
}

int RandrDisplayProvider::QueryConfig(bool activeOnly, std::vector<DisplayConfigPath>* out) {
  if (!out) return kErrorInvalidParameter;
  // Source names follow the snapshot's numbering.
  DisplaySnapshot snap;
  if (Snapshot(&snap) != 0) return kDisplayError;
  std::map<std::string, std::string> deviceOf;
  for (const DisplayAdapter& a : snap.adapters)
    if (!a.outputName.empty()) deviceOf[a.outputName] = a.deviceName;

  std::lock_guard<std::mutex> lock(mu_);
  return RunLocked("QueryConfig", kErrorGenFailure,
                   [&](::Display*) { return QueryConfigLocked(activeOnly, deviceOf, out); });
}

int RandrDisplayProvider::QueryConfigLocked(bool activeOnly, const std::map<std::string, std::string>& deviceOf,
                                            std::vector<DisplayConfigPath>* out) {
  ::Display* dpy = dpy_.get();
  XPtr<XRRScreenResources> res = ResourcesLocked();
  if (!res) return kDisplayError;
  const std::set<std::string> ours = ReadExtendOutputs(dpy);
  // CRTCs showing something: the sources in use. An inactive path names the first free CRTC
  // its output could take, the source a switch-on would use.
  std::set<RRCrtc> busy;
  for (int c = 0; c < res->ncrtc; ++c) {
    XPtr<XRRCrtcInfo> ci(XRRGetCrtcInfo(dpy, res.get(), res->crtcs[c]));
    if (ci && ci->mode != None) busy.insert(res->crtcs[c]);
  }
  const uint32_t adapterId = AdapterIdFor(name_);
  const std::string adapterPath = "\\\\?\\X11#RANDR#" + name_ + "#0#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}";
  out->clear();
  for (int i = 0; i < res->noutput; ++i) {
    XPtr<XRROutputInfo> oi(XRRGetOutputInfo(dpy, res.get(), res->outputs[i]));
    if (!oi) continue;
    DisplayConfigPath p;
    p.targetId = static_cast<uint32_t>(i);
    p.outputName.assign(oi->name, oi->nameLen);
    for (int m = 0; m < res->nmode && oi->nmode > 0; ++m) {
      if (res->modes[m].id == oi->modes[0]) {
        p.preferredWidth = static_cast<int32_t>(res->modes[m].width);
        p.preferredHeight = static_cast<int32_t>(res->modes[m].height);
      }
    }
    XPtr<XRRCrtcInfo> ci(oi->crtc != None ? XRRGetCrtcInfo(dpy, res.get(), oi->crtc) : nullptr);
    p.active = ci && ci->mode != None && ci->width > 0 && ci->height > 0;
    if (!p.active && activeOnly) continue;
    p.adapterIdLow = adapterId;
    p.adapterDevicePath = adapterPath;
    p.connectorInstance = p.targetId;
    p.targetAvailable = oi->connection == RR_Connected;
    const bool monitorless = !p.active || ours.count(p.outputName) != 0;
    p.outputTechnology = 4;  // DVI, the dummy driver's outputs
    if (monitorless) {
      p.targetStatusFlags = p.active ? (kTargetInUse | kTargetForcible) : kTargetForcible;
      p.targetNameFlags = 0;
    } else {
      p.targetStatusFlags = kTargetInUse;
      p.targetNameFlags = kTargetNameEdidIdsValid;
      p.edidManufactureId = EdidIdFor(p.outputName, 1);
      p.edidProductCodeId = EdidIdFor(p.outputName, 2);
      // No EDID to read a name from: the output's name stands in.
      p.monitorFriendlyName = p.outputName;
      char id[16];
      std::snprintf(id, sizeof id, "ZLX%04X", p.edidProductCodeId);
      p.monitorDevicePath = "\\\\?\\DISPLAY#" + std::string(id) + "#" + p.outputName +
                            "#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
    }
    if (p.active) {
      for (int c = 0; c < res->ncrtc; ++c)
        if (res->crtcs[c] == oi->crtc) p.sourceId = static_cast<uint32_t>(c);
      auto dev = deviceOf.find(p.outputName);
      if (dev != deviceOf.end()) p.sourceName = dev->second;
      p.rotation = RotationToConfig(ci->rotation);
      p.width = static_cast<int32_t>(ci->width);
      p.height = static_cast<int32_t>(ci->height);
      for (int m = 0; m < res->nmode; ++m) {
        if (res->modes[m].id != ci->mode) continue;
        const XRRModeInfo& mi = res->modes[m];
        p.refreshNumerator = static_cast<uint32_t>(mi.dotClock);
        p.refreshDenominator = mi.hTotal * mi.vTotal;
        p.scanLineOrdering = (mi.modeFlags & RR_Interlace) ? 2 : 1;
      }
      if (p.preferredWidth == 0) {
        p.preferredWidth = p.width;
        p.preferredHeight = p.height;
      }
    } else {
      for (int k = 0; k < oi->ncrtc; ++k) {
        if (busy.count(oi->crtcs[k])) continue;
        for (int c = 0; c < res->ncrtc; ++c)
          if (res->crtcs[c] == oi->crtcs[k]) p.sourceId = static_cast<uint32_t>(c);
        break;
      }
    }
    out->push_back(std::move(p));
  }
  for (size_t i = 0; i < out->size(); ++i) {
    DisplayConfigPath& p = (*out)[i];
    p.pathFlags = p.active ? kPathActive : 0;
    p.targetModeInfoIdx = p.active ? static_cast<uint32_t>(2 * i + 1) : kModeIdxInvalid;
    const bool inUse = p.sourceId < static_cast<uint32_t>(res->ncrtc) && busy.count(res->crtcs[p.sourceId]) != 0;
    p.sourceStatusFlags = inUse ? kSourceInUse : 0;
    for (size_t k = 0; k < out->size(); ++k) {
      if ((*out)[k].active && (*out)[k].sourceId == p.sourceId) {
        p.sourceModeInfoIdx = static_cast<uint32_t>(2 * k);
        break;
      }
    }
  }
  return 0;
}

std::set<RROutput> RandrDisplayProvider::VirtualOutputsLocked() {
  std::set<RROutput> out;
  if (!hasMonitors_) return out;
  int n = 0;
  XPtr<XRRMonitorInfo> mons(XRRGetMonitors(dpy_.get(), DefaultRootWindow(dpy_.get()), True, &n));
  for (int i = 0; mons && i < n; ++i) {
    if (!VirtualAdapterIdOf(AtomName(dpy_.get(), mons.get()[i].name))) continue;
    for (int k = 0; k < mons.get()[i].noutput; ++k) out.insert(mons.get()[i].outputs[k]);
  }
  return out;
}

void RandrDisplayProvider::FitScreenLocked(int needW, int needH, bool shrink) {
  ::Display* dpy = dpy_.get();
  Window root = DefaultRootWindow(dpy);
  XPtr<XRRScreenResources> res(XRRGetScreenResources(dpy, root));
  if (!res) return;
  for (int i = 0; i < res->ncrtc; ++i) {
    XPtr<XRRCrtcInfo> c(XRRGetCrtcInfo(dpy, res.get(), res->crtcs[i]));
    if (!c || c->mode == None) continue;
    needW = std::max(needW, c->x + static_cast<int>(c->width));
    needH = std::max(needH, c->y + static_cast<int>(c->height));
  }
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  XRRGetScreenSizeRange(dpy, root, &minW, &minH, &maxW, &maxH);
  Window rootRet;
  int gx, gy;
  unsigned gw = 0, gh = 0, border, depth;
  XGetGeometry(dpy, root, &rootRet, &gx, &gy, &gw, &gh, &border, &depth);
  int w = shrink ? needW : std::max(needW, static_cast<int>(gw));
  int h = shrink ? needH : std::max(needH, static_cast<int>(gh));
  w = std::clamp(w, std::max(minW, 1), std::max(maxW, 1));
  h = std::clamp(h, std::max(minH, 1), std::max(maxH, 1));
  if (w != static_cast<int>(gw) || h != static_cast<int>(gh)) XRRSetScreenSize(dpy, root, w, h, MmAt96Dpi(w), MmAt96Dpi(h));
}

int RandrDisplayProvider::ExtendLocked() {
  ::Display* dpy = dpy_.get();
  Window root = DefaultRootWindow(dpy);
  XPtr<XRRScreenResources> res = ResourcesLocked();
  if (!res) return kDisplayError;
  const RROutput primary = XRRGetOutputPrimary(dpy, root);
  const std::set<RROutput> bridge = VirtualOutputsLocked();

  // Where the primary is; without one, the first output that is on.
  int px = 0, py = 0, pw = 0;
  bool havePrimary = false;
  std::set<RRCrtc> busy;
  for (int i = 0; i < res->ncrtc; ++i) {
    XPtr<XRRCrtcInfo> c(XRRGetCrtcInfo(dpy, res.get(), res->crtcs[i]));
    if (c && (c->mode != None || c->noutput > 0)) busy.insert(res->crtcs[i]);
  }
  for (int i = 0; i < res->noutput && !havePrimary; ++i) {
    XPtr<XRROutputInfo> oi(XRRGetOutputInfo(dpy, res.get(), res->outputs[i]));
    if (!oi || oi->crtc == None) continue;
    if (primary != None && res->outputs[i] != primary) continue;
    XPtr<XRRCrtcInfo> c(XRRGetCrtcInfo(dpy, res.get(), oi->crtc));
    if (!c || c->mode == None) continue;
    px = c->x;
    py = c->y;
    pw = static_cast<int>(c->width);
    havePrimary = true;
  }
  if (!havePrimary) {
    DBGOUT(DBG_DISP, DBG_ERR, L"no primary output to extend from on %S", name_.c_str());
    return kErrorGenFailure;
  }

  // The lowest free DUMMYn from 1 up; the virtual display's bridge takes them from the top.
  struct Candidate {
    int number;
    int index;
  };
  std::vector<Candidate> candidates;
  for (int i = 0; i < res->noutput; ++i) {
    if (bridge.count(res->outputs[i]) || res->outputs[i] == primary) continue;
    XPtr<XRROutputInfo> oi(XRRGetOutputInfo(dpy, res.get(), res->outputs[i]));
    if (!oi || oi->crtc != None) continue;
    const std::string name(oi->name, oi->nameLen);
    if (name.rfind("DUMMY", 0) != 0) continue;
    const int number = std::atoi(name.c_str() + 5);
    if (number < 1) continue;
    candidates.push_back({number, i});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.number < b.number; });
  for (const Candidate& cand : candidates) {
    const RROutput out = res->outputs[cand.index];
    XPtr<XRROutputInfo> oi(XRRGetOutputInfo(dpy, res.get(), out));
    if (!oi) continue;
    RRCrtc crtc = None;
    for (int k = 0; k < oi->ncrtc && crtc == None; ++k)
      if (!busy.count(oi->crtcs[k])) crtc = oi->crtcs[k];
    if (crtc == None) continue;
    const std::string name(oi->name, oi->nameLen);
    RRMode mode = None;
    int w = 1024, h = 768;
    if (oi->nmode > 0) {
      for (int m = 0; m < res->nmode; ++m) {
        if (res->modes[m].id != oi->modes[0]) continue;
        mode = res->modes[m].id;
        w = static_cast<int>(res->modes[m].width);
        h = static_cast<int>(res->modes[m].height);
      }
    }
    if (mode == None) mode = FindOrAddMode(dpy, root, res.get(), out, oi.get(), w, h);
    if (mode == None) continue;
    const int x = px + pw, y = py;
    FitScreenLocked(x + w, y + h, false);
    RROutput outs[1] = {out};
    XRRSetCrtcConfig(dpy, res.get(), crtc, CurrentTime, x, y, mode, RR_Rotate_0, outs, 1);
    XPtr<XRRScreenResources> after(XRRGetScreenResources(dpy, root));
    XPtr<XRRCrtcInfo> now(after ? XRRGetCrtcInfo(dpy, after.get(), crtc) : nullptr);
    if (!now || now->mode == None || now->x != x || now->y != y) {
      DBGOUT(DBG_DISP, DBG_ERR, L"%S did not come on at %d,%d", name.c_str(), x, y);
      FitScreenLocked(0, 0, true);
      XSync(dpy, False);
      return kErrorGenFailure;
    }
    // Names of outputs switched off since (by anyone) are dropped: they are no longer ours.
    std::set<std::string> ours;
    for (const std::string& n : ReadExtendOutputs(dpy)) {
      for (int i = 0; i < after->noutput; ++i) {
        XPtr<XRROutputInfo> info(XRRGetOutputInfo(dpy, after.get(), after->outputs[i]));
        if (info && info->crtc != None && n == std::string(info->name, info->nameLen)) ours.insert(n);
      }
    }
    ours.insert(name);
    WriteExtendOutputs(dpy, ours);
    XSync(dpy, False);
    DBGOUT(DBG_DISP, DBG_TRACE, L"extend: %S on at %dx%d, %d,%d", name.c_str(), w, h, x, y);
    return 0;
  }
  DBGOUT(DBG_DISP, DBG_ERR, L"extend: no free output with a free CRTC on %S", name_.c_str());
  return kErrorGenFailure;
}

int RandrDisplayProvider::InternalLocked() {
  ::Display* dpy = dpy_.get();
  Window root = DefaultRootWindow(dpy);
  XPtr<XRRScreenResources> res = ResourcesLocked();
  if (!res) return kDisplayError;
  RROutput primary = XRRGetOutputPrimary(dpy, root);
  const std::set<RROutput> bridge = VirtualOutputsLocked();
  std::set<std::string> ours = ReadExtendOutputs(dpy);
  // Without a primary the first output that is on stays.
  if (primary == None) {
    for (int i = 0; i < res->noutput && primary == None; ++i) {
      XPtr<XRROutputInfo> oi(XRRGetOutputInfo(dpy, res.get(), res->outputs[i]));
      if (oi && oi->crtc != None) primary = res->outputs[i];
    }
  }
  RRCrtc keep = None;
  if (primary != None) {
    XPtr<XRROutputInfo> oi(XRRGetOutputInfo(dpy, res.get(), primary));
    if (oi) keep = oi->crtc;
  }
  for (int i = 0; i < res->noutput; ++i) {
    if (res->outputs[i] == primary || bridge.count(res->outputs[i])) continue;
    XPtr<XRROutputInfo> oi(XRRGetOutputInfo(dpy, res.get(), res->outputs[i]));
    if (!oi || oi->crtc == None || oi->crtc == keep) continue;
    XRRSetCrtcConfig(dpy, res.get(), oi->crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    ours.erase(std::string(oi->name, oi->nameLen));
    DBGOUT(DBG_DISP, DBG_TRACE, L"internal: %.*S off", oi->nameLen, oi->name);
  }
  WriteExtendOutputs(dpy, ours);
  FitScreenLocked(0, 0, true);
  XSync(dpy, False);
  return 0;
}

int RandrDisplayProvider::SetConfigTopology(uint32_t flags) {
  if ((flags & (kSdcTopologyExtend | kSdcTopologyInternal)) == 0) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> lock(mu_);
  return RunLocked("SetDisplayConfig", kErrorGenFailure,
                   [&](::Display*) { return (flags & kSdcTopologyExtend) ? ExtendLocked() : InternalLocked(); });
}

int RandrDisplayProvider::SetConfigPaths(const std::vector<DisplayConfigPath>& paths, uint32_t) {
  std::lock_guard<std::mutex> lock(mu_);
  return RunLocked("SetDisplayConfig", kErrorGenFailure, [&](::Display*) { return SetConfigPathsLocked(paths); });
}

int RandrDisplayProvider::SetConfigPathsLocked(const std::vector<DisplayConfigPath>& paths) {
  ::Display* dpy = dpy_.get();
  XPtr<XRRScreenResources> res = ResourcesLocked();
  if (!res) return kDisplayError;
  for (const DisplayConfigPath& p : paths) {
    if (p.targetId >= static_cast<uint32_t>(res->noutput) || p.rotation < 1 || p.rotation > 4)
      return kErrorInvalidParameter;
    const RROutput out = res->outputs[p.targetId];
    XPtr<XRROutputInfo> oi(XRRGetOutputInfo(dpy, res.get(), out));
    if (!oi || oi->crtc == None) return kErrorInvalidParameter;
    XPtr<XRRCrtcInfo> ci(XRRGetCrtcInfo(dpy, res.get(), oi->crtc));
    if (!ci || ci->mode == None) return kErrorInvalidParameter;
    const Rotation want = RotationFromConfig(p.rotation);
    if ((ci->rotation & 0xF) == want) continue;
    // A rotation the CRTC does not offer would be a protocol error.
    if ((ci->rotations & want) == 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"%.*S cannot rotate to %d", oi->nameLen, oi->name, p.rotation);
      return kErrorNotSupported;
    }
    int mw = 0, mh = 0;
    for (int m = 0; m < res->nmode; ++m) {
      if (res->modes[m].id == ci->mode) {
        mw = static_cast<int>(res->modes[m].width);
        mh = static_cast<int>(res->modes[m].height);
      }
    }
    const bool turned = (want & (RR_Rotate_90 | RR_Rotate_270)) != 0;
    FitScreenLocked(ci->x + (turned ? mh : mw), ci->y + (turned ? mw : mh), false);
    XRRSetCrtcConfig(dpy, res.get(), oi->crtc, CurrentTime, ci->x, ci->y, ci->mode, want, ci->outputs, ci->noutput);
  }
  FitScreenLocked(0, 0, true);
  XSync(dpy, False);
  return 0;
}

int RandrDisplayProvider::OnChange(std::function<void()> cb) {
  if (!cb) return kDisplayBadArgument;
  {
    std::lock_guard<std::mutex> lock(cbMu_);
    cb_ = std::make_shared<std::function<void()>>(std::move(cb));
  }
  std::lock_guard<std::mutex> lock(lifeMu_);
  if (thread_.joinable()) return 0;
  GuardedXDisplay ev;
  if (!ev.Open(name_.c_str(), DBG_DISP)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"cannot open display %S for changes", name_.c_str());
    return kDisplayError;
  }
  int errBase = 0;
  if (!XRRQueryExtension(ev.get(), &evBase_, &errBase)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"no RandR on %S", name_.c_str());
    return kDisplayError;
  }
  SelectRandrChanges(ev.get());
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"eventfd failed, errno %d", errno);
    return kDisplayError;
  }
  evDpy_ = std::move(ev);
  stopFd_ = fd;
  try {
    thread_ = std::thread([this] { ChangeLoop(); });
  } catch (const std::exception& e) {
    DBGOUT(DBG_DISP, DBG_ERR, L"cannot start the change thread: %S", e.what());
    close(stopFd_);
    stopFd_ = -1;
    evDpy_.Close();
    return kDisplayError;
  }
  return 0;
}

void RandrDisplayProvider::StopChanges() {
  std::lock_guard<std::mutex> lock(lifeMu_);
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(stopFd_, &one, sizeof one) < 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"cannot wake the change thread, errno %d", errno);
    }
    thread_.join();
  }
  if (stopFd_ >= 0) close(stopFd_);
  stopFd_ = -1;
  evDpy_.Close();
  std::lock_guard<std::mutex> cbLock(cbMu_);
  cb_.reset();
}

void RandrDisplayProvider::ChangeLoop() {
  pthread_setname_np(pthread_self(), "DispChange");
  auto report = [this] {
    std::shared_ptr<std::function<void()>> cb;
    {
      std::lock_guard<std::mutex> lock(cbMu_);
      cb = cb_;
    }
    if (!cb) return;
    try {
      (*cb)();
    } catch (...) {
      DBGOUT(DBG_DISP, DBG_ERR, L"display change callback threw");
    }
  };
  for (;;) {
    WatchRandrChanges(evDpy_.get(), evBase_, stopFd_, name_, report);
    if (StopAsked(0) || !ReopenChanges()) return;
    // The server that came back may have another layout.
    report();
  }
}

bool RandrDisplayProvider::StopAsked(int ms) {
  pollfd pfd{stopFd_, POLLIN, 0};
  return poll(&pfd, 1, ms) > 0;
}

bool RandrDisplayProvider::ReopenChanges() {
  evDpy_.Close();
  for (;;) {
    if (StopAsked(1000)) return false;
    GuardedXDisplay ev;
    int errBase = 0;
    if (!ev.Open(name_.c_str(), DBG_DISP)) continue;
    if (!XRRQueryExtension(ev.get(), &evBase_, &errBase) || ev.Lost()) continue;
    SelectRandrChanges(ev.get());
    if (ev.Lost()) continue;
    evDpy_ = std::move(ev);
    DBGOUT(DBG_DISP, DBG_INFO, L"display %S is back; watching its changes again", name_.c_str());
    return true;
  }
}

}  // namespace

std::unique_ptr<DisplayProvider> CreateRandrDisplayProvider(const char* display) {
  const char* name = display ? display : std::getenv("DISPLAY");
  if (!name || !*name) {
    DBGOUT(DBG_DISP, DBG_ERR, L"no X display named");
    return nullptr;
  }
  GuardedXDisplay dpy;
  if (!dpy.Open(name, DBG_DISP)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"cannot open display %S", name);
    return nullptr;
  }
  int evBase = 0, errBase = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy.get(), &evBase, &errBase) ||
      !XRRQueryVersion(dpy.get(), &major, &minor) || major < 1 || (major == 1 && minor < 3)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"display %S has no RandR 1.3", name);
    return nullptr;
  }
  bool hasMonitors = major > 1 || minor >= 5;
  return std::make_unique<RandrDisplayProvider>(name, std::move(dpy), hasMonitors);
}

}  // namespace zelnor::platform
