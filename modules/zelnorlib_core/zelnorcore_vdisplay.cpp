// The extra monitor: the virtual display and the extend mode, and the display-configuration queries.
#include "zelnorcore_vdisplay.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dbgout/dbgout.h"
#include "devtree/devtree.h"
#include "hidbus/hidbus.h"
#include "registry/registry.h"
#include "sysinfo/sysinfo.h"
#include "zelnorcore.h"
#include "zelnorcore_display.h"
#include "zelnorcore_event.h"
#include "zelnorcore_error.h"
#include "zelnorcore_vdisplay_helpers.h"

namespace plat = zelnor::platform;
namespace devtree = zelnor::platform::devtree;
using plat::DisplayConfigFunction;
using plat::DisplayConfigPath;

namespace {

// The key is opened below CurrentUser, so the first connection is tracked for each Windows user
// and not for the whole machine.
constexpr const char* kFirstConnectKey = "SOFTWARE\\Quorvel\\NOT USED";
constexpr const char* kResetPrimaryValue = "reset_primary";
// The low digit picks the topology and the other two bits are shared: 0x800 + 0x80 + 0x4 gives
// 0x884. Windows picks the paths itself for these topology flags, so SetTopology passes none.
constexpr uint32_t kFlagsExtend = plat::kSdcTopologyExtend | plat::kSdcApply | plat::kSdcPathPersistIfRequired;      // 0x884
constexpr uint32_t kFlagsInternal = plat::kSdcTopologyInternal | plat::kSdcApply | plat::kSdcPathPersistIfRequired;  // 0x881
// Unlike the two above, this needs a full path list from the caller, which
// QVCCDRotateVirtualExtendDisplay supplies.
constexpr uint32_t kFlagsSupplied = plat::kSdcUseSuppliedDisplayConfig | plat::kSdcApply;                              // 0xA0
// Request numbers for ConfigDeviceInfo, equal to the Windows DISPLAYCONFIG_DEVICE_INFO types for
// source name, target name and preferred mode.
constexpr int kRequestSourceName = 1, kRequestTargetName = 2, kRequestPreferredMode = 3;

// Runs f with the display service, created on first use; fallback when there is none. The
// provider's mutex is innermost: f takes no lock of ours.
template <class F, class R>
R WithProvider(F f, R fallback) {
  // Held until f returns, so f must not call WithProvider or a function that uses it. Code that
  // needs several steps ends one call before it starts the next, as the rotation does.
  std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
  if (!Global.DisplayProvider) Global.DisplayProvider = plat::CreateDisplayProvider();
  // A failed creation leaves the pointer empty, so the next call tries again.
  if (!Global.DisplayProvider) {
    DBGOUT(DBG_DISP, DBG_ERR, L"no display provider");
    return fallback;
  }
  // The result is converted to the type of the fallback, so the fallback passed by the caller
  // fixes what f may return.
  return f(*Global.DisplayProvider);
}

bool Has(plat::DisplayProvider& p, DisplayConfigFunction fn) { return p.HasConfigFunction(fn); }

// Composition cannot be switched on X; the call stays for its log line.
void EnableComposition(int on) {
  const bool present = WithProvider([](plat::DisplayProvider& p) { return Has(p, DisplayConfigFunction::Dwm); }, false);
  if (!present) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"dwmapi not available");
    return;
  }
  DBGOUT(DBG_DISP, DBG_TRACE, L"DwmEnableComposition(%d), hr: %08x", on, 0u);
}

// Gives 0 on success. A missing provider and a missing set function both give -1, so callers can
// only tell success from failure.
int SetTopology(uint32_t flags) {
  return WithProvider(
      [flags](plat::DisplayProvider& p) {
        if (!Has(p, DisplayConfigFunction::Set)) return -1;
        return p.SetConfigTopology(flags);
      },
      -1);
}

// Matches without regard to case and anywhere in the id, because an instance id carries more text
// after the hardware name: "acpi\nxvdrkdod\1" becomes upper case and then contains
// "ACPI\NXVDRKDOD".
bool NamesVirtualDisplayAdapter(const std::string& instanceId) {
  static const char* const kAdapters[] = {"ACPI\\NXVDRKDOD", "ACPI\\NXVDRXDisp", "ACPI\\NXVDRWDDM"};
  std::string id = instanceId;
  // The parameter is unsigned char because std::toupper is undefined for the negative values a
  // plain char can hold.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const char* adapter : kAdapters) {
    std::string name = adapter;
    // The table has mixed-case names such as NXVDRXDisp, so they must be raised as well or they
    // would never be found in the raised id.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (id.find(name) != std::string::npos) return true;
  }
  return false;
}

// Serves the log only. A type without a name gives nullptr, which the caller logs as unknown; the
// number itself is still handed on.
const char* EditionName(uint32_t type) {
  switch (type) {
    case 1: return "Ultimate Edition";
    case 2: return "Home Basic Edition";
    case 3: return "Home Premium Edition";
    case 4: return "Enterprise Edition";
    case 6: return "Business Edition";
    case 11: return "Starter Edition";
    case 48: return "Professional";
    default: return nullptr;
  }
}

}  // namespace

// Only 0 to -7 have the same meaning on both sides. A result of -3 passes unchanged, while -8 or a
// positive 5 becomes ZELNOR_ERROR_GENERAL.
int ZelnorCore_Convert_NXVDRDISP_ERROR_to_ZELNOR_ERROR(int dispError) {
  if (dispError <= 0 && dispError >= -7) return dispError;
  DBGOUT(DBG_DISP, DBG_WARN, L"Failed to convert NXVDRDISP_ERROR(%d). return default error. (%d)", dispError, ZELNOR_ERROR_GENERAL);
  return ZELNOR_ERROR_GENERAL;
}

// Each output pointer may be null. The edition is 0 when the system offers no product information,
// so 0 means unknown here.
void ZelnorCore_Display_getWindowsOSVersion(uint32_t* major, uint32_t* minor, uint32_t* edition) {
  uint32_t ma = 0, mi = 0;
  queryOsVersion(&ma, &mi);
  uint32_t ed = 0;
  const plat::WinVersionProfile profile = plat::GetSysInfo().Version();
  if (!profile.hasProductInfo) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ERROR: OS does not support GetProductInfo function, set edition to UNDEFINED");
  } else {
    ed = profile.productInfo;
    if (const char* name = EditionName(ed))
      DBGOUT(DBG_DISP, DBG_TRACE, L"%S", name);
    else
      DBGOUT(DBG_DISP, DBG_WARN, L"Unknown OS Type.");
  }
  DBGOUT(DBG_DISP, DBG_TRACE, L"m_OS_Ver_major: %lu, m_OS_Ver_minor: %lu, m_OS_Ver_edition: %d", static_cast<unsigned long>(ma),
         static_cast<unsigned long>(mi), static_cast<int>(ed));
  if (major) *major = ma;
  if (minor) *minor = mi;
  if (edition) *edition = ed;
}

bool ZelnorCore_Display_IsSupportedOSUseVExtDisplay() {
  uint32_t major = 0, minor = 0, edition = 0;
  ZelnorCore_Display_getWindowsOSVersion(&major, &minor, &edition);
  // All three parts must match for a refusal. An unknown edition (0) therefore counts as
  // supported, and so does any edition on another Windows version.
  if (major == 6 && minor == 1 && (edition == 11 || edition == 47 || edition == 66)) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"windows 7 starter does not support extend2");
    return false;
  }
  return true;
}

// Answers true when the extend mode could be switched on (a single display) or already is on. A
// virtual display found first in the list makes it false, since the extra monitor then exists in
// the other form.
bool ZelnorCore_Display_IsPossibleUseVExtDisplay() {
  int32_t count = 0, mode = -1;
  const int err = QVCCDCheckTopologyMode(&count, &mode);
  DBGOUT(DBG_DISP, DBG_TRACE, L"[ZelnorCore_Display_IsPossibleUseVExtDisplay] QVCCDCheckTopologyMode, activePathsCnt: %d, topologyMode: %d",
         count, mode);
  if (err != 0) {
    DBGOUT(DBG_DISP, DBG_WARN, L"QVCCDCheckTopologyMode fail. Return value : %d", err);
    return false;
  }
  // Mode 0 means at most one active path, the only state from which ProcessVExtDisplay(1) will
  // extend, so the list need not be searched.
  if (mode == 0) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"[ZelnorCore_Display_IsPossibleUseVExtDisplay] Current topologyMode: %d", mode);
    return true;
  }
  // Taken only after the topology query. IsVext may still enter the provider below, which keeps
  // the order: display lock first, provider mutex innermost.
  std::lock_guard<RankedMutex> displayLock(Global.DisplayLock);
  for (const DispInfoPtr& d : RealDisplays(nullptr)) {
    // Tested before IsVext, and the first display that fits either test decides. If none does, the
    // second screen is an ordinary monitor and the answer is false.
    if (ZelnorCore_Display_IsVddm(d)) {
      DBGOUT(DBG_DISP, DBG_TRACE, L"[ZelnorCore_Display_IsPossibleUseExtend2] Virtual extension monitor enabled. MonitorName : %S",
             Narrow(d->MonitorName).c_str());
      return false;
    }
    if (ZelnorCore_Display_IsVext(d, count)) {
      DBGOUT(DBG_DISP, DBG_TRACE, L"[ZelnorCore_Display_IsPossibleUseExtend2] Extension monitor Enabled. MonitorName : %S",
             Narrow(d->MonitorName).c_str());
      return true;
    }
  }
  return false;
}

// Reads the current topology first and switches only from a fitting state: on needs mode 0, off
// needs mode 1 or 2. An unknown mode (-1) is refused both ways, and so is a request for the state
// already in force, which also gives 0.
int ZelnorCore_Display_ProcessVExtDisplay(int on) {
  int32_t count = 0, mode = -1;
  const int err = QVCCDCheckTopologyMode(&count, &mode);
  DBGOUT(DBG_DISP, DBG_TRACE, L"QVCCDCheckTopologyMode, activePathsCnt: %d, topologyMode: %d", count, mode);
  if (err != 0) {
    DBGOUT(DBG_DISP, DBG_WARN, L"QVCCDCheckTopologyMode fail. Return value : %d", err);
    return 0;
  }
  if (on == 1) {
    if (mode != 0) return 0;
    const int ret = SetTopology(kFlagsExtend);
    DBGOUT(DBG_DISP, DBG_TRACE, L"QVCCDSetTopologyMode, QVCCD_TOPOLOGY_EXTEND, ret: %d", ret);
    if (ret != 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"QVCCDSetTopologyMode failed. last error : %d", ret);
      return 0;
    }
    EnableComposition(0);
    return 1;
  }
  // Both clone (1) and extend (2) are accepted, so the internal display is also restored after the
  // user has changed from extending to cloning.
  if (mode != 1 && mode != 2) return 0;
  const int ret = SetTopology(kFlagsInternal);
  DBGOUT(DBG_DISP, DBG_TRACE, L"QVCCDSetTopologyMode, QVCCD_TOPOLOGY_INTERNAL, ret: %d", ret);
  // Runs whatever the switch returned; the result below depends on the topology call alone.
  EnableComposition(1);
  return ret == 0 ? 1 : 0;
}

bool ZelnorCore_Display_IsVddm(const DispInfoPtr& display) {
  if (!display) {
    DBGOUT(DBG_DISP, DBG_ERR, L"DispInfo NULL.");
    return false;
  }
  // The name's bytes with every zero byte dropped, as a narrow string.
  std::string narrow;
  // Splits each unit into low and high byte, so two layouts give the same text: a wide name with
  // 0x0041 yields "A", and a name packed two characters to a unit with 0x4341 yields "AC".
  for (char16_t c : display->MonitorName) {
    const auto lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
    if (lo) narrow.push_back(lo);
    if (hi) narrow.push_back(hi);
  }
  // Unlike the device tree check in NamesVirtualDisplayAdapter, this comparison respects case.
  for (const char* name : {"ACPI\\NXVDRXDisp", "ACPI\\NXVDRKDOD", "ACPI\\NXVDRWDDM"})
    if (narrow.find(name) != std::string::npos) return true;
  return false;
}

DispInfoPtr ZelnorCore_Display_FindVddm() {
  // Takes the list mutex itself, not the display lock. The returned shared pointer keeps the entry
  // alive after the mutex is released, even if the list is rebuilt meanwhile.
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  for (const DispInfoPtr& d : Global.DisplayList)
    if (ZelnorCore_Display_IsVddm(d)) return d;
  return nullptr;
}

bool ZelnorCore_Display_GetDeviceInterface(const char16_t* deviceName, std::u16string* out) {
  if (!deviceName || !out) return false;
  // The snapshot is a local copy filled under the provider's mutex, so the search below runs
  // without that mutex.
  plat::DisplaySnapshot snap;
  const int err = WithProvider([&snap](plat::DisplayProvider& p) { return p.Snapshot(&snap); }, -1);
  if (err != 0) return false;
  const std::string name = Narrow(deviceName);
  for (const plat::DisplayAdapter& a : snap.adapters) {
    if (a.deviceName != name) continue;
    // An adapter without a monitor has no monitor interface. IsVext relies on this false to
    // recognise an output that was extended onto nothing.
    if (!a.monitorAttached) return false;
    // Displays without an output (the simulation's) go by their device name's number.
    std::string output = a.outputName;
    if (output.empty()) {
      // Takes everything from the first digit on, so "\\.\DISPLAY2" gives "DISPLAY2". A name
      // without digits gives plain "DISPLAY".
      const size_t digits = name.find_first_of("0123456789");
      output = "DISPLAY" + (digits == std::string::npos ? std::string() : name.substr(digits));
    }
    std::u16string path = zelnor::platform::hidbus::MonitorInterfacePath(output);
    // Limits the result to 1024 UTF-16 units.
    if (path.size() > 1024) path.resize(1024);
    *out = path;
    return true;
  }
  return false;
}

// Decides by elimination: a virtual display is never an extend display, one without a monitor
// interface is, and one with an interface is an ordinary monitor unless count is 1, when the
// display configuration is asked.
bool ZelnorCore_Display_IsVext(const DispInfoPtr& display, int count) {
  if (!display) return false;
  // Must come first, or a virtual display without a monitor interface would be taken for an extend
  // display by the next test.
  if (ZelnorCore_Display_IsVddm(display)) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"virtual display (not vext display), Monitorindex %d", display->MonitorIndex);
    return false;
  }
  std::u16string iface;
  if (!ZelnorCore_Display_GetDeviceInterface(display->DeviceName, &iface)) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"device interface not found. so, this is vext display. monitor name : %S",
           Narrow(display->MonitorName).c_str());
    return true;
  }
  if (count != 1) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"devinterface: %S, not vext display, Monitorindex %d", Narrow(iface.c_str()).c_str(),
           display->MonitorIndex);
    return false;
  }
  // This call counts the active paths itself and answers 0 when there is just one, so the count
  // passed in by the caller does not replace its own check.
  if (QVCCDIsVirtualExtendDisplay(display->DeviceName)) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"info: 1 display and it's vext display. Monitorindex %d", display->MonitorIndex);
    return true;
  }
  DBGOUT(DBG_DISP, DBG_TRACE, L"info: 1 display and it's not vext display. Monitorindex %d", display->MonitorIndex);
  return false;
}

int ZelnorCore_Display_DisableVirtualDisplay() {
  DBGOUT(DBG_DISP, DBG_VERB, L"ZelnorCore_Display_DisableVirtualDisplay ==========>>>>>>>>>>");
  int result = 0;
  // The flag records how the monitor was switched on and so selects the way back: the topology for
  // the extend mode, the display control library for the virtual display.
  if (Global.bVExtDisplayEnabled == 1) {
    if (ZelnorCore_Display_ProcessVExtDisplay(0) == 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Display_ProcessVExtDisplay fail.");
      result = ZELNOR_ERROR_GENERAL;
    }
    // Cleared even when the switch failed, so a repeated call takes the library's branch. The
    // failure survives only in the result.
    Global.bVExtDisplayEnabled = 0;
  } else {
    const int err = NXVDRDispDisable(Global.DeviceHandle);
    if (err != 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"NXVDRDispDisable fail. Error Code : %d", err);
      result = ZELNOR_ERROR_GENERAL;
    }
  }
  // Settings are re-applied before the display-change handling, so the handling works on the
  // restored state. Neither step alters the result.
  ZelnorCore_Display_ResetDisplaySettings();
  ZelnorCore_Display_DispChanged(0);
  DBGOUT(DBG_DISP, DBG_VERB, L"ZelnorCore_Display_DisableVirtualDisplay ==========<<<<<<<<<<");
  return result;
}

// Gives -1 without a provider, otherwise the provider's own result. A failure is logged here, so
// callers may ignore it.
int ZelnorCore_Display_ResetDisplaySettings() {
  const int err = WithProvider([](plat::DisplayProvider& p) { return p.ResetDisplaySettings(); }, -1);
  if (err != 0) DBGOUT(DBG_DISP, DBG_ERR, L"ChangeDisplaySettings(CDS_RESET_EX) fail. ret: %d", err);
  return err;
}

void ZelnorCore_Display_EndVExtDisplay() {
  // Does nothing for a virtual display and nothing on a second call. Unlike DisableVirtualDisplay,
  // it neither re-applies the settings nor rebuilds the list.
  if (Global.bVExtDisplayEnabled != 1) return;
  if (ZelnorCore_Display_ProcessVExtDisplay(0) == 0) DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Display_ProcessVExtDisplay fail.");
  Global.bVExtDisplayEnabled = 0;
}

int ZelnorCore_Display_NXVDRDispCleanUp() {
  // Works on one copy of the handle, so disabling, closing and clearing all concern the same
  // device even if the global changes meanwhile.
  const intptr_t handle = Global.DeviceHandle;
  if (handle == 0) return 0;
  // The monitor is detached while the handle is still open. If either step fails, the global keeps
  // the handle and the clean-up can be called again.
  if (NXVDRDispDisable(handle) != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"NXVDRDispDisable fail. DeviceHandle : %d", static_cast<int>(handle));
    return ZELNOR_ERROR_GENERAL;
  }
  if (NXVDRDispCloseDevice(handle) != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"NXVDRDispCloseDevice fail. DeviceHandle : %d", static_cast<int>(handle));
    return ZELNOR_ERROR_GENERAL;
  }
  intptr_t expected = handle;
  // Clears the global only if it still holds the handle just closed. If 5 was closed and another
  // thread has since stored 7, the 7 stays.
  Global.DeviceHandle.compare_exchange_strong(expected, 0);
  return 0;
}

bool ZelnorCore_Display_IsDisplayDriverAvailable() {
  std::vector<devtree::DevNode> nodes;
  const int err = devtree::List(&nodes);
  // A failed listing and a listing without a match both end in false; the error in the log line
  // tells them apart.
  if (err == 0) {
    for (const devtree::DevNode& node : nodes) {
      if (!NamesVirtualDisplayAdapter(node.instanceId)) continue;
      uint32_t status = 0, problem = 0;
      // Only a started adapter without a problem is one that display enumeration would list.
      if (devtree::GetDevNodeStatus(node, &status, &problem) != devtree::kCrSuccess) continue;
      if ((status & devtree::kDnStarted) != 0 && (status & devtree::kDnHasProblem) == 0) return true;
    }
  }
  DBGOUT(DBG_DISP, DBG_TRACE, L"EnumDisplayDevices(idx %d) ret: %d, lastError: 0x%08x", static_cast<int>(nodes.size()), 0,
         static_cast<unsigned>(-err));
  return false;
}

int ZelnorCore_Display_IsFirstConnect() {
  plat::Registry& reg = plat::GetRegistry();
  // Creating a key that already exists opens it, so this also succeeds on later connections. The
  // value below, not the key, marks the first one.
  const plat::RegStatus created = reg.CreateKey(plat::RegRoot::CurrentUser, kFirstConnectKey);
  if (created != plat::RegStatus::Ok) {
    DBGOUT(DBG_DISP, DBG_ERR, L"RegCreateKeyEx fail. status : %d", static_cast<int>(created));
    return 0;
  }
  if (reg.GetDword(plat::RegRoot::CurrentUser, kFirstConnectKey, kResetPrimaryValue)) return 0;
  // Moving the primary away from the virtual display stays off: at this point of the
  // enumeration the list is empty, so no virtual display would be found to move it from.
  if (reg.SetDword(plat::RegRoot::CurrentUser, kFirstConnectKey, kResetPrimaryValue, 1) != plat::RegStatus::Ok) {
    DBGOUT(DBG_DISP, DBG_ERR, L"RegSetValueEx(reset_primary) fail");
    return 0;
  }
  // Reached only once the value is stored, so the next call finds it and returns 0. A failed write
  // returns 0 above, and a later call tries again.
  return 1;
}

int ZelnorCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(const DispInfoPtr& display,
                                                                                      int extendMode, uint16_t width,
                                                                                      uint16_t height) {
  if (!display || !Global.DisplayChangeEvent) {
    DBGOUT(DBG_DISP, DBG_ERR, L"no display or no DisplayChangeEvent");
    return ZELNOR_ERROR_GENERAL;
  }
  // A signal left from an earlier display change would end the wait before this change is seen.
  ZelnorCore_Event_Reset(Global.DisplayChangeEvent.get());
  // In extend mode width and height only choose the rotation: 1920 x 1080 gives 1, 1080 x 1920
  // gives 2, and equal sides give 2 as well. The display keeps its own resolution.
  if (extendMode) {
    QVCCDRotateVirtualExtendDisplay(display->DeviceName, height < width ? 1 : 2);
  } else {
    const uint8_t hidpi = Settings().Hidpi;
    const int err = NXVDRDispChangeRes(Global.DeviceHandle, width, height, hidpi);
    // The error is only logged. The wait below decides the outcome, so a refused change normally
    // shows up as a time-out.
    if (err != 0)
      DBGOUT(DBG_DISP, DBG_WARN, L"NXVDRDispChangeRes, error: %d, width: %d, height:%d, hidpi: %d", err, width, height, hidpi);
  }
  // The event does not say which change was handled, so any display change within the time ends
  // the wait with success.
  const int waited = ZelnorCore_Event_WaitSignalFor(Global.DisplayChangeEvent.get(), kDisplayChangeWaitMs);
  if (waited != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"no display change within %d ms (%d). width: %d, height: %d", kDisplayChangeWaitMs, waited, width,
           height);
    return ZELNOR_ERROR_GENERAL;
  }
  return 0;
}

// Modes: 0 for at most one active path, 1 for clone, 2 for extend, -1 for unknown. The count is
// written only when paths were read, so callers set it beforehand.
int QVCCDCheckTopologyMode(int32_t* activePathsCnt, int32_t* topologyMode) {
  int32_t ignoredCount = 0, ignoredMode = 0;
  if (!activePathsCnt) activePathsCnt = &ignoredCount;
  if (!topologyMode) topologyMode = &ignoredMode;
  // A fallback of its own, because the lambda can return -1 too. It lets the end of the function
  // see that the lambda never ran and set the mode to -1 there.
  constexpr int kNoProvider = -0x7FFF;
  const int result = WithProvider(
      [&](plat::DisplayProvider& p) {
        if (!Has(p, DisplayConfigFunction::GetBufferSizes)) {
          *topologyMode = -1;
          return -1;
        }
        uint32_t paths = 0, modes = 0;
        int err = p.ConfigBufferSizes(true, &paths, &modes);
        if (err != 0) {
          *topologyMode = -1;
          return err;
        }
        // Here and after a failed query both outputs keep the caller's values. The callers in
        // these files start with 0 and -1, which reads as unknown.
        if (!Has(p, DisplayConfigFunction::Query)) return -1;
        std::vector<DisplayConfigPath> active;
        err = p.QueryConfig(true, &active);
        if (err != 0) return err;
        if (active.empty()) {
          *topologyMode = -1;
          return 0;
        }
        int32_t n = 0;
        for (const DisplayConfigPath& path : active) n += path.active ? 1 : 0;
        *activePathsCnt = n;
        // Zero counted paths are treated like one, as a single display.
        if (n <= 1) {
          *topologyMode = 0;
        } else {
          bool clone = false;
          // Two paths fed by the same source show the same picture. Source ids 0, 0 give clone and
          // 0, 1 give extend; only neighbouring paths are compared.
          for (size_t i = 1; i < active.size(); ++i) clone = clone || active[i].sourceId == active[i - 1].sourceId;
          *topologyMode = clone ? 1 : 2;
        }
        return 0;
      },
      kNoProvider);
  if (result != kNoProvider) return result;
  *topologyMode = -1;
  return -1;
}

// Each output pointer may be null, and nothing is written unless a path of the named display is
// found.
bool QVCCDGetDisplayTargetInfo(const char16_t* deviceName, int32_t* scaling, int32_t* outputTechnology,
                               int32_t* preferredWidth, int32_t* preferredHeight) {
  if (!deviceName) return false;
  const std::string name = Narrow(deviceName);
  return WithProvider(
      [&](plat::DisplayProvider& p) {
        if (!Has(p, DisplayConfigFunction::GetBufferSizes) || !Has(p, DisplayConfigFunction::Query) ||
            !Has(p, DisplayConfigFunction::GetDeviceInfo))
          return false;
        std::vector<DisplayConfigPath> active;
        if (p.QueryConfig(true, &active) != 0) return false;
        for (const DisplayConfigPath& path : active) {
          // The preferred mode is optional: if this request fails, the path can still match and
          // the preferred size is reported as 0 x 0. The two name requests on the next line are
          // required, and a path failing either is skipped.
          const bool preferred = p.ConfigDeviceInfo(path, kRequestPreferredMode) == 0;
          if (p.ConfigDeviceInfo(path, kRequestSourceName) != 0 || p.ConfigDeviceInfo(path, kRequestTargetName) != 0) continue;
          if (path.sourceName != name) continue;
          if (scaling) *scaling = path.scaling;
          if (outputTechnology) *outputTechnology = path.outputTechnology;
          if (preferredWidth) *preferredWidth = preferred ? path.preferredWidth : 0;
          if (preferredHeight) *preferredHeight = preferred ? path.preferredHeight : 0;
          return true;
        }
        return false;
      },
      false);
}

int QVCCDIsVirtualExtendDisplay(const char16_t* deviceName) {
  if (!deviceName) return 0;
  int32_t count = 0, mode = -1;
  const int err = QVCCDCheckTopologyMode(&count, &mode);
  // A lone display cannot be the extra one, and in clone mode no separate desktop exists. If the
  // topology query failed with another count, the paths are still examined.
  if (count == 1 || (err == 0 && mode == 1)) return 0;
  const std::string name = Narrow(deviceName);
  return WithProvider(
      [&](plat::DisplayProvider& p) {
        if (!Has(p, DisplayConfigFunction::Query) || !Has(p, DisplayConfigFunction::GetDeviceInfo)) return 0;
        std::vector<DisplayConfigPath> active;
        if (p.QueryConfig(true, &active) != 0) return 0;
        for (const DisplayConfigPath& path : active) {
          if (p.ConfigDeviceInfo(path, kRequestSourceName) != 0 || p.ConfigDeviceInfo(path, kRequestTargetName) != 0) continue;
          // All conditions must hold: the named source, a target that can be forced on without a
          // detected monitor, and no EDID identity, neither flagged valid nor as maker or product
          // number. A real monitor normally reports its EDID and drops out.
          if (path.sourceName == name && (path.targetStatusFlags & plat::kTargetForcible) != 0 &&
              (path.targetNameFlags & plat::kTargetNameEdidIdsValid) == 0 && path.edidManufactureId == 0 &&
              path.edidProductCodeId == 0)
            return 1;
        }
        return 0;
      },
      0);
}

// All three pointers are required. The mode count is derived, not queried: each path has one
// source mode and one target mode, so 3 paths give 6. On failure both counts stay untouched.
int CCDQueryDisplayConfig(uint32_t* pathCount, std::vector<DisplayConfigPath>* paths, uint32_t* modeCount) {
  if (!pathCount || !paths || !modeCount) return -1;
  return WithProvider(
      [&](plat::DisplayProvider& p) {
        if (!Has(p, DisplayConfigFunction::Query)) return -1;
        const int err = p.QueryConfig(true, paths);
        if (err != 0) return err;
        *pathCount = static_cast<uint32_t>(paths->size());
        *modeCount = *pathCount * 2;
        return 0;
      },
      -1);
}

// Works in three separate provider calls: check the functions, read the paths, apply the changed
// paths. The middle one goes through CCDQueryDisplayConfig, which locks the provider itself and so
// cannot run inside another call.
void QVCCDRotateVirtualExtendDisplay(const char16_t* deviceName, int rotation) {
  if (!deviceName) return;
  const std::string name = Narrow(deviceName);
  // Separates a missing function, already logged in the lambda, from an error code. Either one
  // ends the rotation before anything is changed.
  bool present = true;
  int err = WithProvider(
      [&](plat::DisplayProvider& p) {
        if (!Has(p, DisplayConfigFunction::GetDeviceInfo)) {
          DBGOUT(DBG_UI, DBG_ERR, L"Failed to get DisplayConfigGetDeviceInfo addr");
          present = false;
          return 0;
        }
        if (!Has(p, DisplayConfigFunction::Set)) {
          DBGOUT(DBG_UI, DBG_ERR, L"Failed to get SetDisplayConfig addr");
          present = false;
          return 0;
        }
        uint32_t paths = 0, modes = 0;
        const int sizes = Has(p, DisplayConfigFunction::GetBufferSizes) ? p.ConfigBufferSizes(true, &paths, &modes) : -1;
        if (sizes != 0) DBGOUT(DBG_UI, DBG_ERR, L"CCDGetDisplayConfigBufferSizes error, ret: %d", sizes);
        return sizes;
      },
      -1);
  if (!present || err != 0) return;

  uint32_t pathCount = 0, modeCount = 0;
  std::vector<DisplayConfigPath> paths;
  err = CCDQueryDisplayConfig(&pathCount, &paths, &modeCount);
  if (err != 0) {
    DBGOUT(DBG_UI, DBG_ERR, L"QueryDisplayConfig error, ret: %d", err);
    return;
  }
  if (pathCount == 0) {
    DBGOUT(DBG_UI, DBG_ERR, L"pathInfoCnt: %d", static_cast<int>(pathCount));
    return;
  }
  err = WithProvider(
      [&](plat::DisplayProvider& p) {
        // Only paths of the named source get the new rotation, but the whole list is handed back,
        // because Windows takes a supplied configuration as complete and would switch off displays
        // left out of it.
        for (DisplayConfigPath& path : paths) {
          if (p.ConfigDeviceInfo(path, kRequestSourceName) != 0 || path.sourceName != name) continue;
          DBGOUT(DBG_UI, DBG_TRACE, L"Change rotate %d -> %d", path.rotation, rotation);
          // Changes the local copy only; the screen turns when SetConfigPaths applies the list.
          path.rotation = rotation;
        }
        return p.SetConfigPaths(paths, kFlagsSupplied);
      },
      -1);
  if (err != 0) DBGOUT(DBG_UI, DBG_ERR, L"SetDisplayConfig error, ret: %d", err);
}
