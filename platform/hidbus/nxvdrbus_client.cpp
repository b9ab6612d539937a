// The bus library's exports: each call is one request to "\\.\NXVDRBUS".
#include <dbgout/dbgout.h>
#include <nxvdrbus/nxvdrbus.h>

#include <exception>

#include "devio/devio.h"

namespace devio = zelnor::platform::devio;

namespace {

int Send(const char* fn, intptr_t handle, uint32_t code, const void* data, uint32_t len) {
  if (!data) {
    DBGOUT_FN(DBG_HID, DBG_ERR, fn, L"null record");
    return -static_cast<int>(devio::kErrorInvalidParameter);
  }
  try {
    if (devio::DeviceIoControl(handle, code, data, len, nullptr, 0, nullptr)) return 0;
    const uint32_t err = devio::LastError();
    DBGOUT_FN(DBG_HID, DBG_ERR, fn, L"handle %lld: error %u", static_cast<long long>(handle), err);
    return err ? -static_cast<int>(err) : -static_cast<int>(devio::kErrorGenFailure);
  } catch (const std::exception& e) {
    DBGOUT_FN(DBG_HID, DBG_ERR, fn, L"%S", e.what());
    return -static_cast<int>(devio::kErrorNotEnoughMemory);
  }
}

}  // namespace

extern "C" {

intptr_t NXVDRBusOpenDevice(void) {
  try {
    const devio::DevHandle h = devio::Open(NXVDRBUS_DEVICE_NAME);
    if (h == devio::kInvalidDevHandle) {
      DBGOUT(DBG_HID, DBG_ERR, L"cannot open %S: error %u", NXVDRBUS_DEVICE_NAME, devio::LastError());
      return -1;
    }
    return h;
  } catch (const std::exception& e) {
    DBGOUT(DBG_HID, DBG_ERR, L"%S", e.what());
    return -1;
  }
}

int NXVDRBusCloseDevice(intptr_t handle) {
  try {
    if (devio::Close(handle)) return 0;
    const uint32_t err = devio::LastError();
    DBGOUT(DBG_HID, DBG_ERR, L"handle %lld: error %u", static_cast<long long>(handle), err);
    return -static_cast<int>(err ? err : devio::kErrorGenFailure);
  } catch (const std::exception& e) {
    DBGOUT(DBG_HID, DBG_ERR, L"%S", e.what());
    return -static_cast<int>(devio::kErrorGenFailure);
  }
}

int NXVDRBusSetKeyboardData(intptr_t handle, const NXVDRBUS_KEYBOARD_DATA* data) {
  return Send(__func__, handle, NXVDRBUS_IOCTL_SET_KEYBOARD, data, sizeof *data);
}

int NXVDRBusSetAPMouseData(intptr_t handle, const NXVDRBUS_APMOUSE_DATA* data) {
  return Send(__func__, handle, NXVDRBUS_IOCTL_SET_APMOUSE, data, sizeof *data);
}

int NXVDRBusSetRPMouseData(intptr_t handle, const NXVDRBUS_RPMOUSE_DATA* data) {
  return Send(__func__, handle, NXVDRBUS_IOCTL_SET_RPMOUSE, data, sizeof *data);
}

int NXVDRBusSetTouchData(intptr_t handle, const NXVDRBUS_TOUCH_DATA* data) {
  return Send(__func__, handle, NXVDRBUS_IOCTL_SET_TOUCH, data, sizeof *data);
}

int NXVDRBusSetTouchDevice(intptr_t handle, const NXVDRBUS_TOUCH_DEVICE* data) {
  return Send(__func__, handle, NXVDRBUS_IOCTL_SET_TOUCH_DEVICE, data, sizeof *data);
}

}  // extern "C"
