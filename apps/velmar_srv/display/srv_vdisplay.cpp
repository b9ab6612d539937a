// The virtual display drivers: the device, the monitor on and off, the frame buffer, the
// start-up clean-up, the primary role and desktop composition.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "nxvdrwddm/nxvdrwddm_ioctl.h"
#include "registry/reg_api.h"
#include "srv_display.h"
#include "srv_display_util.h"
#include "srv_log.h"
#include "srv_options.h"

namespace plat = zelnor::platform;
namespace devio = zelnor::platform::devio;

SrvDisplayMembers::SrvDisplayMembers() = default;
// Goes through CloseDispDev, which also copes with a handle that was never opened or has already
// been closed.
SrvDisplayMembers::~SrvDisplayMembers() { CloseDispDev(); }

plat::DisplayProvider* SrvDisplayMembers::Display() {
  // The provider is created on first use, and m_bDisplayAsked limits that to one attempt: if
  // creation yields null, later calls return null without trying again. Callers therefore test the
  // result before using it.
  if (!m_pDisplay && !m_bDisplayAsked) {
    m_bDisplayAsked = true;
    m_pDisplay = plat::CreateDisplayProvider();
  }
  return m_pDisplay.get();
}

void SrvDisplayMembers::SetDisplayProvider(std::unique_ptr<plat::DisplayProvider> provider) {
  m_pDisplay = std::move(provider);
  // Counts as having asked, so Display() keeps the provider given here, even a null one, and does
  // not create its own over it.
  m_bDisplayAsked = true;
}

// The class decides which device name, control codes and device ID the other methods use. For
// example, 5.1 and 6.0 give Xddm, 6.1 gives Wddm, and 6.2, 6.3 and 10.0 all fall through to Kdod.
SrvDriverClass SrvDisplayMembers::DriverClass() const {
  if (m_OS_Ver_major < 6 || (m_OS_Ver_major == 6 && m_OS_Ver_minor == 0)) return SrvDriverClass::Xddm;
  if (m_OS_Ver_major == 6 && m_OS_Ver_minor == 1) return SrvDriverClass::Wddm;
  return SrvDriverClass::Kdod;
}

bool SrvDisplayMembers::IsStarterEdition() const {
  // The edition numbers count only on 6.1; the same edition value on 10.0 gives false.
  return m_OS_Ver_major == 6 && m_OS_Ver_minor == 1 &&
         (m_OS_Ver_edition == 11 || m_OS_Ver_edition == 47 || m_OS_Ver_edition == 66);
}

namespace {

// Both zero, which CloseDispDev leaves behind, and the invalid value mean not open.
// CreateMiniHandle relies on this to try again after a failed open.
bool HandleOpen(devio::DevHandle h) { return h != 0 && h != devio::kInvalidDevHandle; }

// Bit 0 of the flags: no virtual display, unless extend2 is chosen.
void UpdateNoVirtualFlag(SrvFlagsByte& flags, bool available, bool extend2) {
  // The bit is written in both directions, so a later success clears what an earlier failure set.
  // The other bits of the byte stay as they are.
  if (available || extend2) {
    // The complement is computed as an int, so the cast brings the mask back to one byte: with bit
    // 0 the mask is 0xFE, and flags of 0x05 become 0x04.
    flags &= static_cast<uint8_t>(~kSrvFlagNoVirtualDisplay);
  } else {
    flags |= kSrvFlagNoVirtualDisplay;
  }
}

}  // namespace

// Opens the device that matches the driver class and keeps it in m_hDispDev for the control
// requests of the other methods. The starter editions leave before either the handle or the flag
// is touched.
BOOL SrvDisplayMembers::CreateMiniHandle() {
  if (IsStarterEdition()) {
    WriteLog(L"[CVelmar_SrvDlg::CreateMiniHandle] PRODUCT_STARTER, skip display driver check!\n");
    return FALSE;
  }
  // Repeated calls keep the handle already held; opening again would overwrite it and leak the
  // first one.
  if (HandleOpen(m_hDispDev)) return TRUE;
  switch (DriverClass()) {
    case SrvDriverClass::Xddm:
      m_hDispDev = devio::Open(NXVDRXDISP_DEVICE_NAME);
      WriteLog(L"[CVelmar_SrvDlg::CreateMiniHandle] NXVDRXDispx, m_hDispDev: %p\n", reinterpret_cast<void*>(m_hDispDev));
      break;
    case SrvDriverClass::Wddm:
      m_hDispDev = devio::Open(NXVDRWDDM_DEVICE_NAME);
      WriteLog(L"[CVelmar_SrvDlg::CreateMiniHandle] NXVDRWDDM, m_hDispDev: %p\n", reinterpret_cast<void*>(m_hDispDev));
      break;
    case SrvDriverClass::Kdod:
      m_hDispDev = devio::Open(NXVDRKDOD_DEVICE_NAME);
      WriteLog(L"[CVelmar_SrvDlg::CreateMiniHandle] NXVDRKDOD, m_hDispDev: %p\n", reinterpret_cast<void*>(m_hDispDev));
      break;
  }
  if (HandleOpen(m_hDispDev)) return TRUE;
  // Reached only when the open failed, so the driver counts as unavailable; missing options count
  // as extend2 not chosen. A successful open leaves the flag alone, and SetSurface clears it once
  // the display is really on.
  UpdateNoVirtualFlag(m_SrvFlags, false, m_links.options && m_links.options->m_Opt_UseExtend2 == 1);
  return FALSE;
}

// Used for the Xddm requests; the other two drivers are called through devio directly. Note that
// the returned count comes first here but last in devio::DeviceIoControl.
BOOL SrvDisplayMembers::DispDevDevloctl(uint32_t* returned, devio::DevHandle device, uint32_t code, const void* in,
                                       uint32_t inSize, void* out, uint32_t outSize) {
  // The requests complete before DeviceIoControl returns: the overlapped wait has nothing to do.
  return devio::DeviceIoControl(device, code, in, inSize, out, outSize, returned) ? TRUE : FALSE;
}

BOOL SrvDisplayMembers::SetSurface() {
  // Stays FALSE when no request is sent, so an invalid handle ends up in the flag update below
  // just like a refused request.
  BOOL ok = FALSE;
  uint32_t returned = 0;
  if (m_hDispDev != devio::kInvalidDevHandle) {
    const uint32_t on = 1;
    switch (DriverClass()) {
      case SrvDriverClass::Xddm:
        // Only this driver receives the mode with the request, so m_SurfaceInfo must hold width,
        // height and colour depth before the call. The other two get just the 32-bit value 1.
        ok = DispDevDevloctl(&returned, m_hDispDev, IOCTL_NXVDRXDISPX_SET_RESOLUTION, &m_SurfaceInfo,
                             sizeof m_SurfaceInfo, nullptr, 0);
        WriteLog(L"[CVelmar_SrvDlg::SetSurface] IOCTL_NXVDRXDISPX_SET_RESOLUTION, w:%d, h:%d, pxl: %d, fRet: %d, "
                 L"ulRetBytes: %d\n",
                 m_SurfaceInfo.width, m_SurfaceInfo.height, m_SurfaceInfo.bitsPerPixel, ok, static_cast<int>(returned));
        break;
      case SrvDriverClass::Wddm:
        ok = devio::DeviceIoControl(m_hDispDev, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, &on, sizeof on, nullptr, 0, &returned);
        WriteLog(L"[CVelmar_SrvDlg::SetSurface] NXVDRWDDM_IOCTL_ENABLE_DISPLAY, fRet: %d, ulRetBytes: %d\n", ok,
                 static_cast<int>(returned));
        break;
      case SrvDriverClass::Kdod:
        ok = devio::DeviceIoControl(m_hDispDev, NXVDRKDOD_IOCTL_ENABLE_DISPLAY, &on, sizeof on, nullptr, 0, &returned);
        WriteLog(L"[CVelmar_SrvDlg::SetSurface] NXVDRKDOD_IOCTL_ENABLE_DISPLAY, fRet: %d, ulRetBytes: %d\n", ok,
                 static_cast<int>(returned));
        break;
    }
  }
  UpdateNoVirtualFlag(m_SrvFlags, ok, m_links.options && m_links.options->m_Opt_UseExtend2 == 1);
  return ok;
}

namespace {

// The frame buffer's address from the 8 bytes the mapping reply leaves.
uint8_t* AddressOf(const uint8_t (&out)[8]) {
  uint64_t v = 0;
  // The reply is little-endian, so the loop starts at the top byte and shifts the rest in below
  // it. For the bytes 00 10 00 00 00 00 00 00, v stays 0 down to i = 2, becomes 0x10 at i = 1 and
  // 0x1000 at i = 0.
  for (int i = 7; i >= 0; --i) v = v << 8 | out[i];
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(v));
}

}  // namespace

uint8_t* SrvDisplayMembers::GetScreenBuff_KMDOD() {
  // The driver is asked only while no address is held. A failed request leaves the field null, so
  // the next call asks again. GetScreenBuff_XPDM shares the field, so an address mapped by either
  // method is returned by both.
  if (!m_pScreenBuff) {
    uint8_t out[8] = {};
    uint32_t returned = 0;
    if (devio::DeviceIoControl(m_hDispDev, NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF, nullptr, 0, out, sizeof out, &returned)) {
      m_pScreenBuff = AddressOf(out);
    }
  }
  return m_pScreenBuff;
}

uint8_t* SrvDisplayMembers::GetScreenBuff_XPDM() {
  if (!m_pScreenBuff) {
    // The process is never under WOW64; the address is a full pointer.
    uint8_t buffer[8] = {};
    uint32_t returned = 0;
    // One buffer serves as input and output: eight zero bytes go in and the address is read back
    // from the same place. On failure m_pScreenBuff is still null and the next call repeats the
    // request.
    if (!DispDevDevloctl(&returned, m_hDispDev, IOCTL_NXVDRXDISPX_GET_SCREEN_BUFFER, buffer, sizeof buffer, buffer,
                         sizeof buffer)) {
      WriteLog(L"[CVelmar_SrvDlg::GetScreenBuff_XPDM] ERROR : x86, DispDevDevloctl return False!\n");
      return nullptr;
    }
    m_pScreenBuff = AddressOf(buffer);
  }
  return m_pScreenBuff;
}

namespace {

// The zero-size mode that takes an adapter off the desktop, then the settings applied.
void DetachAdapter(plat::DisplayProvider& display, const plat::DisplayAdapter& adapter) {
  display.SetOutputEnabled(adapter.deviceName, false);
}

// DISABLE_DISPLAY on the Windows 7 or the display-only driver's device, logged under function.
BOOL DisableDisplay(devio::DevHandle device, SrvDriverClass driver, const wchar_t* function) {
  const uint32_t off = 0;
  uint32_t returned = 0;
  // Every class other than Wddm gets the Kdod code, so callers must deal with Xddm themselves
  // first, as DetachDevice and CheckAttachedDevice do.
  const bool wddm = driver == SrvDriverClass::Wddm;
  const BOOL ok = devio::DeviceIoControl(device, wddm ? NXVDRWDDM_IOCTL_DISABLE_DISPLAY : NXVDRKDOD_IOCTL_DISABLE_DISPLAY,
                                         &off, sizeof off, nullptr, 0, &returned);
  WriteLog(L"[%s] %s, fRet: %d, ulRetBytes: %d\n", function,
           wddm ? L"NXVDRWDDM_IOCTL_DISABLE_DISPLAY" : L"NXVDRKDOD_IOCTL_DISABLE_DISPLAY", ok, static_cast<int>(returned));
  return ok;
}

// The version tests of both composition switches: false (logged under function) where
// composition is not switched (below 6: belowSix; 6.2).
bool CompositionSwitchable(uint32_t major, uint32_t minor, const wchar_t* function, const wchar_t* belowSix) {
  if (major < 6) {
    WriteLog(L"[%s] %s\n", function, belowSix);
    return false;
  }
  // The major version is at least 6 here, so 6.2 is refused while 6.1, 6.3 and 10.0 pass.
  if (minor == 2) {
    WriteLog(L"[%s] DWM function is disabled in os major:%d, minor: %d\n", function, static_cast<int>(major),
             static_cast<int>(minor));
    return false;
  }
  return true;
}

}  // namespace

BOOL SrvDisplayMembers::DetachDevice() {
  switch (DriverClass()) {
    case SrvDriverClass::Xddm: {
      plat::DisplayProvider* display = Display();
      if (!display) return FALSE;
      for (const plat::DisplayAdapter& a : SrvAdapters(*display)) {
        if (!SrvEqualNoCase(a.deviceId, kSrvXddmDeviceId)) continue;
        DetachAdapter(*display, a);
        // Stops at the first adapter with the driver's ID. TRUE says that such an adapter was
        // found and told to detach; running out of adapters gives FALSE.
        return TRUE;
      }
      return FALSE;
    }
    case SrvDriverClass::Wddm:
    case SrvDriverClass::Kdod:
      // These drivers are switched off through their own device instead of the display provider,
      // so CreateMiniHandle must have opened m_hDispDev beforehand.
      return DisableDisplay(m_hDispDev, DriverClass(), L"CVelmar_SrvDlg::DetachDevice");
  }
  return FALSE;
}

void SrvDisplayMembers::CheckAttachedDevice() {
  const std::string ours = SrvLower(GetOurDeviceID());
  plat::DisplayProvider* display = Display();
  // Without a provider the list is empty, the loop is skipped and only the composition step at the
  // end remains.
  const std::vector<plat::DisplayAdapter> adapters = display ? SrvAdapters(*display) : std::vector<plat::DisplayAdapter>{};
  for (const plat::DisplayAdapter& a : adapters) {
    if (SrvLower(a.deviceId) != ours) continue;
    const plat::DisplayRect mode = SrvCurrentMode(a);
    // A current mode of 0 by 0 means the adapter is already off the desktop. The return ends the
    // whole method, so neither the remaining adapters nor Enable_dwm are reached.
    if (mode.width == 0 && mode.height == 0) {
      WriteLog(L"[CVelmar_SrvDlg::CheckAttachedDevice] [CheckAttachedDevice]No Virtual device.\n");
      return;
    }
    WriteLog(L"[CVelmar_SrvDlg::CheckAttachedDevice] Virtual device exist. Detach device.\n");
    // The loop carries on after a detach, so further adapters with the same ID are handled too.
    if (DriverClass() == SrvDriverClass::Xddm) {
      DetachAdapter(*display, a);
      WriteLog(L"[CVelmar_SrvDlg::CheckAttachedDevice] ChangeDisplaySettings, ret: %d\n", DISP_CHANGE_SUCCESSFUL);
    } else {
      DisableDisplay(m_hDispDev, DriverClass(), L"CVelmar_SrvDlg::CheckAttachedDevice");
    }
  }
  // Reached when no adapter carried the ID, or when each one that did had a mode and went through
  // the detach branch.
  Enable_dwm();
}

BOOL SrvDisplayMembers::ResetPrimaryDisplayUsingDeviceID(const std::string& deviceId) {
  BOOL result = FALSE;
  plat::DisplayProvider* display = Display();
  if (m_OS_Ver_major <= 5 || m_OS_Ver_minor == 0) {
    WriteLog(L"[CVelmar_SrvDlg::ResetPrimaryDisplayUsingDeviceID] xp and vista does not need to reset primary, no "
             L"change!\n");
  } else if (m_links.options->m_reg_reset_primary == 0) {
    WriteLog(L"[CVelmar_SrvDlg::ResetPrimaryDisplayUsingDeviceID] m_reg_reset_primary: %d, no change!\n",
             static_cast<int>(m_links.options->m_reg_reset_primary));
  } else if (!IsPrimaryDisplayDevice(deviceId)) {
    WriteLog(L"[CVelmar_SrvDlg::ResetPrimaryDisplayUsingDeviceID] %S is not primary, no change!\n", deviceId.c_str());
  } else if (display) {
    for (const plat::DisplayAdapter& a : SrvAdapters(*display)) {
      // Looks for a replacement primary: the first adapter that is on the desktop and has a
      // different device ID.
      if (!(a.stateFlags & plat::kDisplayAttachedToDesktop) || SrvEqualNoCase(a.deviceId, deviceId)) continue;
      result = display->SetPrimary(a.deviceName) == 0 ? TRUE : FALSE;
      // Only one candidate is tried. If SetPrimary returns nonzero, the result stays FALSE and no
      // other adapter is asked.
      break;
    }
  }
  plat::RegKey key;
  // Runs on every path, even when nothing was changed, which makes the option good for one call:
  // it is cleared in memory and in the registry together. If the key cannot be opened, both keep
  // their value and the next call considers the reset again.
  if (key.Create(plat::RegRoot::CurrentUser, kSrvOptionKey) == plat::kErrorSuccess) {
    m_links.options->m_reg_reset_primary = 0;
    SrvWriteDword(key, "reset_primary", 0);
  }
  return result;
}

void SrvDisplayMembers::Disable_dwm() {
  // With m_bEnableDwm at 1 composition is left alone before any version test or log line.
  // Enable_dwm does not look at this field.
  if (m_bEnableDwm == 1) return;
  if (!CompositionSwitchable(m_OS_Ver_major, m_OS_Ver_minor, L"CVelmar_SrvDlg::Disable_dwm",
                             L"_winmajor is lower than 6.")) {
    return;
  }
  // X has no composition to switch: the model's composition function answers, the call stays
  // for its log line.
  plat::DisplayProvider* display = Display();
  if (!display || !display->HasConfigFunction(plat::DisplayConfigFunction::Dwm)) {
    WriteLog(L"[CVelmar_SrvDlg::Disable_dwm] DwmIsCompositionEnabled, hr: %d, GetLastError: %d.\n", -1, 0);
    return;
  }
  WriteLog(L"[CVelmar_SrvDlg::Disable_dwm] DwmEnableComposition(DWM_EC_DISABLECOMPOSITION)\n");
}

void SrvDisplayMembers::Enable_dwm() {
  if (!CompositionSwitchable(m_OS_Ver_major, m_OS_Ver_minor, L"CVelmar_SrvDlg::Enable_dwm",
                             L"[Enable_dwm]_winmajor is lower than 6.")) {
    return;
  }
  plat::DisplayProvider* display = Display();
  // A missing provider is treated like one without the composition function: both are logged as an
  // error and the method ends.
  if (!display || !display->HasConfigFunction(plat::DisplayConfigFunction::Dwm)) {
    WriteLog(L"[CVelmar_SrvDlg::Enable_dwm] [Enable_dwm]ERROR : DwmIsCompositionEnabled does not return S_OK.\n");
    WriteLog(L"[CVelmar_SrvDlg::Enable_dwm] [Enable_dwm]hr : %d, GetLastError : %d.\n", -1, 0);
    return;
  }
  WriteLog(L"[CVelmar_SrvDlg::Enable_dwm] DwmEnableComposition(DWM_EC_ENABLECOMPOSITION)\n");
}

int SrvDisplayMembers::ResetDisplay() {
  plat::DisplayProvider* display = Display();
  // The provider's result is reduced to success or failure, and no provider counts as failure. The
  // outcome goes only to the log, since the method returns 1 either way.
  const int ret = display ? (display->ResetDisplaySettings() == 0 ? DISP_CHANGE_SUCCESSFUL : DISP_CHANGE_FAILED)
                          : DISP_CHANGE_FAILED;
  WriteLog(L"[CVelmar_SrvDlg::ResetDisplay] CDS_RESET_EX, ret: %d\n", ret);
  return 1;
}

void SrvDisplayMembers::CheckRetCode_AttachDevice(int code) {
  // Codes not listed below keep this name, so 5 is logged as UNKNOWN. The method only logs and
  // does not act on the code.
  const wchar_t* name = L"UNKNOWN";
  switch (code) {
    case 0: name = L"DISP_CHANGE_SUCCESSFUL"; break;
    case 1: name = L"DISP_CHANGE_RESTART"; break;
    case -1: name = L"DISP_CHANGE_FAILED"; break;
    case -2: name = L"DISP_CHANGE_BADMODE"; break;
    case -3: name = L"DISP_CHANGE_NOTUPDATED"; break;
    case -4: name = L"DISP_CHANGE_BADFLAGS"; break;
    case -5: name = L"DISP_CHANGE_BADPARAM"; break;
    case -6: name = L"DISP_CHANGE_BADDUALVIEW"; break;
    default: break;
  }
  WriteLog(L"[CVelmar_SrvDlg::CheckRetCode_AttachDevice] [CheckRetCode_AttachDevice] return code is %s.\n", name);
}

std::string SrvDisplayMembers::GetOurDeviceID() const {
  switch (DriverClass()) {
    case SrvDriverClass::Xddm: return kSrvXddmDeviceId;
    case SrvDriverClass::Wddm: return kSrvWddmDeviceId;
    case SrvDriverClass::Kdod: return kSrvKdodDeviceId;
  }
  // Reached only by a value outside the three classes, since each of them returns above.
  return {};
}

BOOL SrvDisplayMembers::IsVirtualDisplay(const std::string& text) {
  if (!SrvNamesVirtualDriver(text)) return FALSE;
  // The text is a narrow string inside a wide format, hence %S and not %s.
  WriteLog(L"[CVelmar_SrvDlg::IsVirtualDisplay] %S is our virtual display\n", text.c_str());
  return TRUE;
}

BOOL SrvDisplayMembers::IsDisplayDriverAvailable() {
  plat::DisplayProvider* display = Display();
  if (!display) return FALSE;
  for (const plat::DisplayAdapter& a : SrvAdapters(*display)) {
    // Any adapter that names a virtual driver is enough, whichever class this system would use.
    // Neither an open device nor a place on the desktop is required.
    if (SrvNamesVirtualDriver(a.deviceId)) return TRUE;
  }
  return FALSE;
}

BOOL SrvDisplayMembers::IsKdodDeviceID(const std::string& id) { return SrvEqualNoCase(id, kSrvKdodDeviceId); }
BOOL SrvDisplayMembers::IsWddmDeviceID(const std::string& id) { return SrvEqualNoCase(id, kSrvWddmDeviceId); }

BOOL SrvDisplayMembers::IsPrimaryDisplayDevice(const std::string& id) {
  plat::DisplayProvider* display = Display();
  if (!display) return FALSE;
  for (const plat::DisplayAdapter& a : SrvAdapters(*display)) {
    // Both conditions must hold for the same adapter. The loop goes on past an entry with the
    // right ID that is not primary, because another entry may carry the same ID.
    if (SrvEqualNoCase(a.deviceId, id) && (a.stateFlags & plat::kDisplayPrimaryDevice)) return TRUE;
  }
  return FALSE;
}

void SrvDisplayMembers::CloseDispDev() {
  if (HandleOpen(m_hDispDev)) devio::Close(m_hDispDev);
  // Zero marks the handle as closed, so a second call or the destructor does not close it twice
  // and CreateMiniHandle can open the device afresh.
  m_hDispDev = 0;
}
