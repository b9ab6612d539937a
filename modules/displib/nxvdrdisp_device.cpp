// The control device: open, close, plug the virtual monitor in and out, map the frame buffer.
#include <dbgout/dbgout.h>

#include <atomic>
#include <cstdint>

#include "devio/devio.h"
#include "nxvdrdisp_internal.h"
#include "nxvdrwddm/nxvdrdisp.h"
#include "sysinfo/sysinfo.h"

namespace devio = zelnor::platform::devio;

namespace nxvdrdisp {

bool IsWindows8OrLater() { return zelnor::platform::GetSysInfo().IsAtLeast(6, 2, 0, 0); }

const char* DeviceName() { return IsWindows8OrLater() ? NXVDRKDOD_DEVICE_NAME : NXVDRWDDM_DEVICE_NAME; }

const wchar_t* DeviceNodeName() { return IsWindows8OrLater() ? L"ACPI\\NXVDRKDOD" : L"ACPI\\NXVDRWDDM"; }

}  // namespace nxvdrdisp

namespace {

// The frame buffer's address in this process: 0 until the first successful mapping, then
// kept for the library's life. devio keeps the mapping itself for the process's life, so the
// cached value never dangles, whichever handle asked first.
std::atomic<uintptr_t> g_screenBuffer{0};

int SendState(intptr_t handle, uint32_t code, uint32_t state, const char* function, const wchar_t* what) {
  uint32_t returned = 0;
  if (!devio::DeviceIoControl(handle, code, &state, sizeof state, nullptr, 0, &returned)) {
    DBGOUT_FN(DBG_GENERAL, DBG_ERR, function, L"IOCTL (%s) failed. lastError %d", what,
              static_cast<int>(devio::LastError()));
    return NXVDRDISP_ERR_IOCTL;
  }
  return NXVDRDISP_OK;
}

}  // namespace

extern "C" {

intptr_t NXVDRDispOpenDevice(void) {
  try {
    intptr_t h = devio::Open(nxvdrdisp::DeviceName());
    if (h == devio::kInvalidDevHandle) {
      uint32_t lastError = devio::LastError();
      nxvdrdisp::LogDeviceNodeStatus(nxvdrdisp::DeviceNodeName());
      DBGOUT(DBG_GENERAL, DBG_ERR, L"CreateFile failed. lastError %d", static_cast<int>(lastError));
      return NXVDRDISP_INVALID_HANDLE;
    }
    return h;
  } catch (...) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"CreateFile failed. lastError %d", static_cast<int>(devio::kErrorNotEnoughMemory));
    return NXVDRDISP_INVALID_HANDLE;
  }
}

int NXVDRDispCloseDevice(intptr_t handle) {
  if (handle == NXVDRDISP_INVALID_HANDLE) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"hDevice is INVALID HANDLE");
    return NXVDRDISP_ERR_INVALID_HANDLE;
  }
  if (!devio::Close(handle)) {
    DBGOUT(DBG_GENERAL, DBG_WARN, L"Close Handle(%d) failed.", static_cast<int>(handle));
    return NXVDRDISP_ERR_GENERAL;
  }
  return NXVDRDISP_OK;
}

int NXVDRDispEnable(intptr_t handle) {
  try {
    return SendState(handle, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, 1, __func__, L"EnableDisp");
  } catch (...) {
    return NXVDRDISP_ERR_IOCTL;
  }
}

int NXVDRDispDisable(intptr_t handle) {
  try {
    return SendState(handle, NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0, __func__, L"DisableDisp");
  } catch (...) {
    return NXVDRDISP_ERR_IOCTL;
  }
}

uintptr_t NXVDRDispMapScreenBuff_KDOD(intptr_t handle) {
  uintptr_t cached = g_screenBuffer.load(std::memory_order_acquire);
  if (cached != 0) return cached;
  uint8_t out[8] = {};
  uint32_t returned = 0;
  bool ok = false;
  try {
    ok = devio::DeviceIoControl(handle, NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF, nullptr, 0, out, sizeof out, &returned);
  } catch (...) {
    devio::SetLastError(devio::kErrorNotEnoughMemory);
  }
  if (!ok || returned < sizeof out) {
    if (ok) devio::SetLastError(devio::kErrorInsufficientBuffer);
    DBGOUT(DBG_GENERAL, DBG_ERR, L"IOCTL (BuffMap) failed. lastError %d", static_cast<int>(devio::LastError()));
    return 0;
  }
  // The whole pointer: on a 64-bit build the first 32-bit value alone would be half an address.
  uint64_t address = 0;
  for (int i = 7; i >= 0; --i) address = (address << 8) | out[i];
  uintptr_t expected = 0;
  // Two first callers may race; both get the value that was kept.
  if (!g_screenBuffer.compare_exchange_strong(expected, static_cast<uintptr_t>(address), std::memory_order_acq_rel)) {
    return expected;
  }
  return static_cast<uintptr_t>(address);
}

}  // extern "C"
