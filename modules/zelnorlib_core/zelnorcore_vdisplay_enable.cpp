// Enabling the extra monitor and finding it in the display list: an object library of its own,
// which the UI requests' tests replace with fakes of these three.
#include <chrono>
#include <thread>
#include <vector>

#include "dbgout/dbgout.h"
#include "zelnorcore.h"
#include "zelnorcore_display.h"
#include "zelnorcore_error.h"
#include "zelnorcore_vdisplay.h"
#include "zelnorcore_vdisplay_helpers.h"

namespace {

// 50 tries with 100 ms after each give about 5 seconds of waiting, plus the time the searches
// take.
constexpr int kFindTries = 50;
constexpr int kFindIntervalMs = 100;

}  // namespace

bool ZelnorCore_Display_IsEnabledVirtualDisplay() {
  // Read before the display lock is taken, so one value holds for the whole search.
  const uint8_t virtualExtend = Settings().ZelnorVirtualExtend;
  bool found = false;
  {
    std::lock_guard<RankedMutex> displayLock(Global.DisplayLock);
    size_t entries = 0;
    const std::vector<DispInfoPtr> displays = RealDisplays(&entries);
    for (const DispInfoPtr& d : displays) {
      DBGOUT(DBG_DISP, DBG_TRACE, L"Disp Enum. MonitorName : %S, Width : %d, Height : %d, Index : %d",
             Narrow(d->MonitorName).c_str(), d->Width, d->Height, d->MonitorIndex);
    }
    for (const DispInfoPtr& d : displays) {
      // With the setting at 1 only a virtual display counts. Otherwise an extend display counts
      // too, and IsVext gets the entry count less one: 2 entries give 1, the case in which it asks
      // the display configuration.
      if (virtualExtend == 1) {
        if (ZelnorCore_Display_IsVddm(d)) {
          DBGOUT(DBG_DISP, DBG_TRACE, L"Extension Monitor Enabled when VDDM_ON. MonitorName : %S", Narrow(d->MonitorName).c_str());
          found = true;
          break;
        }
      } else if (ZelnorCore_Display_IsVddm(d) || ZelnorCore_Display_IsVext(d, static_cast<int>(entries) - 1)) {
        DBGOUT(DBG_DISP, DBG_TRACE, L"Extension Monitor Enabled when VDDM_OFF. MonitorName : %S", Narrow(d->MonitorName).c_str());
        found = true;
        break;
      }
    }
  }
  DBGOUT(DBG_DISP, DBG_TRACE, L"ZelnorCore_Display_IsEnabledVirtualDisplay ============= RETURN %d =========<<", found ? 1 : 0);
  return found;
}

int ZelnorCore_Display_FindVirtualDisplay() {
  DBGOUT(DBG_DISP, DBG_TRACE, L"Duration : %d, RetryCount : %d. Start searching.", kFindIntervalMs, kFindTries);
  for (int retry = 0; retry < kFindTries; ++retry) {
    if (ZelnorCore_Display_IsEnabledVirtualDisplay()) {
      DBGOUT(DBG_DISP, DBG_TRACE, L"ZelnorCore_Display_IsEnabledVirtualDisplay return true(Extend screen is Created). RetryCount : %d",
             retry);
      return 0;
    }
    // The display lock is free during this pause, since each search takes and releases it. The
    // display-change handling needs that gap to bring the new monitor into the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(kFindIntervalMs));
  }
  DBGOUT(DBG_DISP, DBG_ERR, L"Can't find Extension Display.");
  DBGOUT(DBG_DISP, DBG_ERR, L"Failed to find virtual display");
  return ZELNOR_ERROR_GENERAL;
}

int ZelnorCore_Display_EnableVirtualDisplay(uint16_t width, uint16_t height) {
  // One copy serves the whole call, so a setting changed meanwhile cannot mix two modes.
  const ZELNOR_USER_SETTING settings = Settings();
  // If the extra monitor already exists, creation is skipped and only the resolution and the list
  // are brought up to date.
  if (!ZelnorCore_Display_IsEnabledVirtualDisplay()) {
    GET_EXTEND_MODE mode{};
    ZelnorCore_Display_GetExtendMode(settings.ZelnorVirtualExtend, &mode);
    // The extend mode is tried only when it is possible and the user has not asked for the virtual
    // display. If it fails, the virtual display is the fallback.
    const bool tryVext = mode.bPossibleVExtDisplay == 1 && settings.ZelnorVirtualExtend == 0;
    DBGOUT(DBG_DISP, DBG_TRACE,
           L"Try to enable Virtual Display (FEATURE VEXT? %d, possibleVext? %d, virtualExtend? %S. so, try %S). Width : %d, Height : %d",
           1, mode.bPossibleVExtDisplay, settings.ZelnorVirtualExtend ? "VDDM ON" : "VDDM OFF",
           tryVext ? "VEXT, VDDM(fallback)" : "VDDM", width, height);
    bool extended = false;
    if (tryVext) {
      if (ZelnorCore_Display_ProcessVExtDisplay(1) == 1) {
        // Set only after the switch succeeded, because DisableVirtualDisplay and EndVExtDisplay
        // use it to choose how to undo this.
        Global.bVExtDisplayEnabled = 1;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        extended = true;
      } else {
        DBGOUT(DBG_DISP, DBG_WARN, L"ZelnorCore_Display_ProcessVExtDisplay failed. try to use VDDM (NXVDRDispEnable)");
      }
    } else {
      DBGOUT(DBG_DISP, DBG_TRACE, L"Do not try VEXT (Skipped), but try VDDM.");
    }
    if (!extended) {
      // Cleared before the device is enabled, so the resolution step below and a later disable
      // treat the monitor as a virtual display.
      Global.bVExtDisplayEnabled = 0;
      const int err = NXVDRDispEnable(Global.DeviceHandle);
      if (err != 0) {
        DBGOUT(DBG_DISP, DBG_WARN, L"NXVDRDispEnable fail. Error Code : %d", err);
        // Leaves before the resolution change and the list update, as no monitor was added.
        return ZelnorCore_Convert_NXVDRDISP_ERROR_to_ZELNOR_ERROR(err);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  if (Global.bVExtDisplayEnabled == 1) {
    DBGOUT(DBG_DISP, DBG_WARN, L"bVExtDisplayEnabled == TRUE, no need to change resolution");
  } else {
    const int err = NXVDRDispChangeRes(Global.DeviceHandle, width, height, settings.Hidpi);
    // A refused resolution is only logged; the monitor exists, so the call still returns 0.
    if (err != 0)
      DBGOUT(DBG_DISP, DBG_ERR, L"NXVDRDispChangeRes fail. Width : %d, Height : %d, Error Code : %d", width, height, err);
    else
      DBGOUT(DBG_DISP, DBG_TRACE, L"NXVDRDispChangeRes Success. Width : %d, Height : %d, Error Code : %d", width, height, err);
    ZelnorCore_Display_PrintDispInfo();
  }
  // Runs for both kinds of monitor. It takes the display lock itself, which the search above has
  // released by now.
  ZelnorCore_Display_DispChanged(0);
  return 0;
}
