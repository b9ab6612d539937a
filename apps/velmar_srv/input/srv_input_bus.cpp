// The bus device and the touch collection's binding.
#include <dbgout/dbgout.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "devio/devio.h"
#include "display/display.h"
#include "hidbus/hidbus.h"
#include "process/process.h"
#include "srv_input.h"
#include "srv_log.h"
#include "zelnor/utf16.h"

namespace {

namespace devio = zelnor::platform::devio;
namespace hidbus = zelnor::platform::hidbus;
namespace process = zelnor::platform::process;

// Copies at most 256 units of text into a record field; the rest stays zero.
void CopyField(NXVDRBUS_WCHAR (&field)[512], const std::u16string& text) {
  // Writes no terminator: the caller must have zeroed the record, and the cap of 256 in a field of
  // 512 leaves zeros after the text.
  std::copy_n(text.begin(), std::min<size_t>(text.size(), 256), field);
}

bool SameName(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads b for the whole length of a. The casts
  // to unsigned char keep toupper defined for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// QVGetTouchDeviceInterfaceStr.
bool TouchDeviceText(std::u16string* out) {
  std::string text;
  const int r = hidbus::TouchInterfaceText(&text);
  if (r == 0) {
    *out = zelnor::Utf8ToUtf16(text);
    return true;
  }
  if (r == -ENOENT)
    WriteLog(L"[CVelmar_SrvDlg::QVGetTouchDeviceInterfaceStr] [QVGetTouchDeviceInterfaceStr]ERROR : enumerate all "
             L"hid device interfaces.\n");
  else
    WriteLog(L"[CVelmar_SrvDlg::QVGetTouchDeviceInterfaceStr] [QVGetTouchDeviceInterfaceStr]ERROR : "
             L"SetupDiGetClassDevs error.\n");
  // On failure *out is untouched, so the caller's string stays empty.
  return false;
}

// QVGetMonitorDeviceHandle: the monitor at the top-left corner of the display named gdiName.
intptr_t MonitorOfDisplay(const zelnor::platform::DisplaySnapshot& displays, const std::string& gdiName) {
  for (const zelnor::platform::DisplayAdapter& a : displays.adapters) {
    // Detached displays are skipped even if the name matches, and case is ignored, so
    // "\\.\display2" finds "\\.\DISPLAY2".
    if (!(a.stateFlags & zelnor::platform::kDisplayAttachedToDesktop) || !SameName(a.deviceName, gdiName)) continue;
    // The first match decides. A display's top-left corner counts as its own: with a second
    // display starting at x 1920, the point (1920, 0) gives the second monitor.
    return hidbus::MonitorFromPoint(displays, a.mode.x, a.mode.y);
  }
  return 0;
}

// QVCloseProcess: ends our own "wisptis.exe".
void CloseTouchHelperProcess() {
  for (const pid_t pid : process::FindProcesses("wisptis.exe", "")) {
    // A process that cannot be ended is passed over without a line, and the others are still
    // tried.
    if (process::Kill(pid) != 0) continue;
    WriteLog(L"[CVelmar_SrvDlg::QVCloseProcess] [QVCloseProcess]found and terminated.!\n");
    DBGOUT(DBG_HID, DBG_TRACE, L"found and terminated!");
  }
}

}  // namespace

// The caller owns the returned handle and has to close it.
intptr_t SrvOpenBusDevice() {
  std::string path;
  // An error does not return here; an empty path skips the open and ends in the same failure
  // branch as a failed open.
  if (const int r = hidbus::BusInterfacePath(&path); r != 0)
    DBGOUT(DBG_HID, DBG_ERR, L"SetupDiEnumDeviceInterfaces error (%d)", r);
  const devio::DevHandle handle = path.empty() ? devio::kInvalidDevHandle : devio::Open(path);
  if (handle == devio::kInvalidDevHandle) {
    WriteLog(L"[CVelmar_SrvDlg::Open_BusDev] [Open_BusDev]ERROR : tszDevicePath = %S.\n", path.c_str());
    return -1;
  }
  return handle;
}

bool SrvSendBusReport(intptr_t bus, uint32_t code, const void* report, uint32_t size) {
  // The report is the input buffer and no output is asked for, so success or failure is all that
  // comes back.
  return devio::DeviceIoControl(bus, code, report, size, nullptr, 0, nullptr);
}

int SrvSetTouchDisp(intptr_t bus, const zelnor::platform::DisplaySnapshot& displays, const std::string& gdiName,
                    bool win8) {
  if (bus == -1) {
    WriteLog(L"[CVelmar_SrvDlg::Set_Touch_Disp] m_hBusDev : %p\n", reinterpret_cast<void*>(bus));
    return 0;
  }
  std::u16string monitorPath, touchText;
  // Without a monitor path there is nothing to bind to, so an unknown display or one without an
  // output ends with 0 and nothing sent.
  if (!hidbus::DisplayMonitorInterfacePath(displays, gdiName, &monitorPath)) return 0;
  // The result is not tested: without the text the binding goes on with TouchInterface all zero.
  TouchDeviceText(&touchText);
  NXVDRBUS_TOUCH_DEVICE record;
  // CopyField relies on this for the terminators and the unused rest of both fields.
  std::memset(&record, 0, sizeof record);
  CopyField(record.TouchInterface, touchText);
  CopyField(record.MonitorInterface, monitorPath);

  if (win8) {
    WriteLog(L"[CVelmar_SrvDlg::Set_Touch_Disp] [Set_Touch_Disp] win8~; using different method...\n");
    const intptr_t monitor = MonitorOfDisplay(displays, gdiName);
    // 0 means that no attached display has the name or that no monitor was found at its corner.
    if (monitor == 0) {
      WriteLog(L"[CVelmar_SrvDlg::Set_Touch_Disp] QVGetMonitorDeviceHandle, hMonitor: %p\n", nullptr);
      return 0;
    }
    const int result = hidbus::MapTouchToMonitor(bus, hidbus::TouchRawInputHandle(), monitor, record);
    if (result == 1) WriteLog(L"[CVelmar_SrvDlg::Set_Touch_Disp] mapping success\n");
    // Handed on as it came; only 1 is logged as a success.
    return result;
  }
  const bool sent = SrvSendBusReport(bus, NXVDRBUS_IOCTL_SET_TOUCH_DEVICE, record);
  WriteLog(L"[CVelmar_SrvDlg::Set_Touch_Disp] SetTouchDevice IOCTL, fRet:%d\n", sent ? 1 : 0);
  // Returns before the helper process is touched, so "wisptis.exe" is ended only once the bus has
  // taken the new record.
  if (!sent) {
    WriteLog(L"[CVelmar_SrvDlg::Set_Touch_Disp] failed to set touch device\n");
    return 0;
  }
  CloseTouchHelperProcess();
  return 1;
}

namespace {

// The routine's name goes into the line twice, once for each bracketed prefix.
bool BusPresent(intptr_t bus, const wchar_t* routine) {
  if (bus != -1) return true;
  WriteLog(L"[CVelmar_SrvDlg::%s] [%s]ERROR : Device not found.\n", routine, routine);
  return false;
}

}  // namespace

void SrvApMouseInput(intptr_t bus, SrvInputView& view, std::span<const uint8_t> payload) {
  // Tested before the report is built, so without a bus the payload is not read and the stored
  // total size does not change.
  if (!BusPresent(bus, L"AP_Mouse_Input")) return;
  // An empty report means that the input was dropped, and nothing is sent.
  if (const auto report = SrvApMouseReport(view, payload)) SrvSendBusReport(bus, NXVDRBUS_IOCTL_SET_APMOUSE, *report);
}

void SrvRpMouseInput(intptr_t bus, std::span<const uint8_t> payload) {
  if (!BusPresent(bus, L"RP_Mouse_Input")) return;
  if (const auto report = SrvRpMouseReport(payload)) SrvSendBusReport(bus, NXVDRBUS_IOCTL_SET_RPMOUSE, *report);
}

void SrvKeyboardInput(intptr_t bus, std::span<const uint8_t> payload) {
  if (!BusPresent(bus, L"Keyboard_Input")) return;
  if (const auto report = SrvKeyboardReport(payload)) SrvSendBusReport(bus, NXVDRBUS_IOCTL_SET_KEYBOARD, *report);
}

void SrvMultiTouchInput(intptr_t bus, SrvInputView& view, std::span<const uint8_t> payload, int* touchScreenIndex,
                        const SrvTouchBinder& bind) {
  // Without a bus the binder is not called and *touchScreenIndex keeps its value.
  if (!BusPresent(bus, L"Multi_Touch_Input")) return;
  // Any binding happens while the report is built, so it is done before the first touch for that
  // screen goes out.
  if (const auto report = SrvTouchReport(view, payload, touchScreenIndex, bind))
    SrvSendBusReport(bus, NXVDRBUS_IOCTL_SET_TOUCH, *report);
}

void SrvKeysUp(intptr_t bus) {
  if (!BusPresent(bus, L"SetNull_Keyboard_Input")) return;
  // Uses the same code as ordinary key input, so this report replaces the last key state: after
  // one with Ctrl, Shift and two keys held, all of them are up.
  SrvSendBusReport(bus, NXVDRBUS_IOCTL_SET_KEYBOARD, VelmarKeysUpReport());
}
