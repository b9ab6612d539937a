// The hidden window: its event loop (platform/msgloop), the window procedure, and the check
// of the virtual display driver at the end of start-up.
#include "zelnorcore_msgwnd.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "dbgout/dbgout.h"
#include "msgloop/lockkeys.h"
#include "msgloop/msgloop.h"
#include "zelnorcore_display.h"
#include "zelnorcore_event.h"
#include "zelnorcore_global.h"
#include "zelnorcore_noti.h"
#include "zelnorcore_processor.h"
#include "zelnorcore_vdisplay.h"

namespace msgloop = zelnor::platform::msgloop;

namespace {

// The loop of the window that exists now. The loop object belongs to the thread in
// ZelnorCore_MsgLoop; others reach it only under this mutex (a leaf: nothing else is taken
// while it is held, and the loop's Close and Post do not wait).
std::mutex windowMutex;
std::condition_variable windowGone;
msgloop::MessageLoop* currentLoop = nullptr;
bool loopBodyActive = false;
// A close asked for before the window existed: the thread closes it as soon as it does.
bool closeRequested = false;
// The USB feed was asked for before the window existed: switched on as soon as it does.
bool usbRequested = false;

constexpr int kDestroyWaitMs = 500;
constexpr int kLoopWaitMs = 3600 * 1000;  // one wake an hour while the window lives

bool IsOpen(intptr_t handle) { return handle != 0 && handle != NXVDRDISP_INVALID_HANDLE; }

uint8_t VirtualExtendSetting() {
  std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
  return Global.UserSetting.ZelnorVirtualExtend;
}

// The tray program is told what the extend mode now allows, after the control device was
// opened or closed. The record comes from malloc and passes to the notification queue.
void RaiseExtendModeOption() {
  auto* mode = static_cast<GET_EXTEND_MODE*>(std::malloc(sizeof(GET_EXTEND_MODE)));
  if (mode == nullptr) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"Failed to malloc(GET_EXTEND_MODE)");
    return;
  }
  *mode = GET_EXTEND_MODE{};
  ZelnorCore_Display_GetExtendMode(VirtualExtendSetting(), mode);
  mode->bChangeToVddm = 0;
  mode->bNoExistVirtualDisplay = 0;
  ZelnorCore_Notification_SendNoti(mode);
}

// Any device change other than a USB arrival or removal: follow the virtual display adapter
// with the control device.
void OnDevNodesChanged() {
  if (ZelnorCore_Display_IsDisplayDriverAvailable()) {
    if (IsOpen(Global.DeviceHandle)) return;
    const intptr_t handle = NXVDRDispOpenDevice();
    if (!IsOpen(handle)) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"NXVDRDispOpenDevice fail");
      return;
    }
    Global.DeviceHandle = handle;
  } else {
    const intptr_t handle = Global.DeviceHandle;
    const int dispError = NXVDRDispCloseDevice(handle);
    if (dispError != 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"NXVDRDispCloseDevice fail. dispError : %d", dispError);
      return;
    }
    // Only the handle just closed; another thread may have put a new one in its place.
    intptr_t expected = handle;
    Global.DeviceHandle.compare_exchange_strong(expected, 0);
  }
  RaiseExtendModeOption();
}

void OnDeviceChange(uintptr_t wParam) {
  DBGOUT(DBG_GENERAL, DBG_TRACE, L"Received WM_DEVICECHANGE(0x%04x)", static_cast<unsigned>(wParam));
  if (wParam == msgloop::DBT_DEVICEARRIVAL || wParam == msgloop::DBT_DEVICEREMOVECOMPLETE) {
    DBGOUT(DBG_GENERAL, DBG_INFO, L"[ADB][KORA-131] 1-1) Windows System Callback. USB Device attach or detach.");
    if (Global.DeviceChangeEvent) {
      DBGOUT(DBG_GENERAL, DBG_VERB, L"ZelnorCore_Event_WakeupSignal >> Global.DeviceChangeEvent");
      ZelnorCore_Event_WakeupSignal(Global.DeviceChangeEvent.get());
      DBGOUT(DBG_GENERAL, DBG_VERB, L"ZelnorCore_Event_WakeupSignal << Global.DeviceChangeEvent");
    }
    return;
  }
  OnDevNodesChanged();
}

struct LockKey {
  uint32_t bit;
  int virtualKey;
  const wchar_t* on;
  const wchar_t* off;
};
constexpr LockKey kLockKeys[] = {
    {msgloop::kLockCaps, 20, L"capslock on", L"capslock off"},
    {msgloop::kLockNum, 144, L"numlock on", L"numlock off"},
    {msgloop::kLockScroll, 145, L"scrolllock on", L"scrolllock off"},
};

// wParam: the lock bits that changed; lParam: the lock bits on after the change.
void OnLockKeysChanged(uintptr_t wParam, intptr_t lParam) {
  bool lockChanged = false;
  for (const LockKey& key : kLockKeys) {
    if ((wParam & key.bit) == 0) continue;
    DBGOUT(DBG_HID, DBG_VERB, L"Received WM_INPUT %d.", key.virtualKey);
    lockChanged = true;
  }
  if (!lockChanged) return;

  // The state now, as the tablets will get it; the change's own report when it cannot be read.
  uint32_t state = static_cast<uint32_t>(lParam);
  uint32_t now = 0;
  const int ret = msgloop::GetLockKeys(&now);
  DBGOUT(DBG_HID, DBG_ERR, L"ret_getKeyState: %d", ret);
  if (ret == 0) state = now;
  for (const LockKey& key : kLockKeys) DBGOUT(DBG_HID, DBG_VERB, L"%s", (state & key.bit) ? key.on : key.off);
  ZelnorCore_HID_SendNotification();
}

}  // namespace

intptr_t WndProc(uintptr_t window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  (void)window;
  // The loop itself destroys the window and ends on WM_CLOSE, whatever the core's state, so a
  // close always ends the thread (also while asleep or after a failed start-up).
  if (msg == msgloop::WM_CLOSE || msg == msgloop::WM_DESTROY) return 0;
  // Not started or asleep: display, device and lock-key changes are not acted upon.
  if (Global.ZelnorCoreState != 1 || Global.fSleep != 0) {
    DBGOUT(DBG_GENERAL, DBG_VERB, L"message 0x%04x not acted on. ZelnorCoreState : %d, fSleep : %d",
           static_cast<unsigned>(msg), static_cast<int>(Global.ZelnorCoreState.load()),
           static_cast<int>(Global.fSleep.load()));
    return 0;
  }
  try {
    switch (msg) {
      case msgloop::WM_DISPLAYCHANGE:
        DBGOUT(DBG_DISP, DBG_TRACE, L"Received WM_DISPLAYCHANGE.");
        ZelnorCore_Display_DispChanged(1);
        break;
      case msgloop::WM_INPUT:
        OnLockKeysChanged(wParam, lParam);
        break;
      case msgloop::WM_DEVICECHANGE:
        OnDeviceChange(wParam);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"message 0x%04x: exception: %S", static_cast<unsigned>(msg), e.what());
  }
  return 0;
}

void ZelnorCore_MsgLoop(void* moduleInstance, std::atomic<uintptr_t>* windowHandle) {
  (void)moduleInstance;
  if (windowHandle == nullptr) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"windowHandle is null");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(windowMutex);
    loopBodyActive = true;
  }
  // The USB feed stays off until the USB side registers for it (ZelnorCore_MsgWnd_WatchUsb).
  msgloop::Options options;
  options.watchUsb = false;
  std::unique_ptr<msgloop::MessageLoop> loop = msgloop::CreateMessageLoop(options);
  const uintptr_t window = reinterpret_cast<uintptr_t>(loop.get());
  const int err = loop->Start([window](uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    return WndProc(window, msg, wParam, lParam);
  });
  if (err < 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"CreateWindow fail. Error Code : %d", err);
    std::lock_guard<std::mutex> lock(windowMutex);
    loopBodyActive = false;
    closeRequested = false;
    windowGone.notify_all();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(windowMutex);
    currentLoop = loop.get();
    windowHandle->store(window);
    if (closeRequested) loop->Close();
    if (usbRequested && loop->WatchUsb() < 0) DBGOUT(DBG_GENERAL, DBG_ERR, L"USB device feed cannot be switched on");
    usbRequested = false;
  }
  DBGOUT(DBG_GENERAL, DBG_TRACE, L"MsgWnd created (X %d, USB %d, device tree %d)", loop->WatchesX() ? 1 : 0,
         loop->WatchesUsb() ? 1 : 0, loop->WatchesDevTree() ? 1 : 0);

  // Served until WM_CLOSE; the loop's thread runs the procedure, this one only waits for it. The
  // loop's end wakes the wait: the bound only keeps each wait finite, nothing is looked at.
  while (loop->Wait(kLoopWaitMs) == -ETIMEDOUT) {
  }

  {
    std::lock_guard<std::mutex> lock(windowMutex);
    currentLoop = nullptr;
    windowHandle->store(0);
    closeRequested = false;
    usbRequested = false;
    loopBodyActive = false;
    windowGone.notify_all();
  }
  DBGOUT(DBG_GENERAL, DBG_TRACE, L"MsgWnd destroyed");
}

void ZelnorCore_DestroyMsgWnd() {
  std::unique_lock<std::mutex> lock(windowMutex);
  if (currentLoop != nullptr) {
    currentLoop->Close();
  } else if (Global.MsgLoopThread.Running()) {
    closeRequested = true;
  } else {
    return;
  }
  // As a sent WM_CLOSE would: back once the procedure has seen it, or after 500 ms.
  if (!windowGone.wait_for(lock, std::chrono::milliseconds(kDestroyWaitMs), [] { return !loopBodyActive; }))
    DBGOUT(DBG_GENERAL, DBG_ERR, L"MsgWnd not closed after %d ms", kDestroyWaitMs);
}

int ZelnorCore_PostMsgWnd(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  std::lock_guard<std::mutex> lock(windowMutex);
  if (currentLoop == nullptr) return -ESHUTDOWN;
  return currentLoop->Post(msg, wParam, lParam);
}

void ZelnorCore_CheckWDDM() {
  if (ZelnorCore_Display_IsDisplayDriverAvailable() && IsOpen(Global.DeviceHandle)) return;
  DBGOUT(DBG_GENERAL, DBG_TRACE, L"[ZelnorCore_SetVddmExtendOpt] Global.DeviceHandle : %d",
         static_cast<int>(Global.DeviceHandle.load()));
  // malloc: the tray program releases the record with free.
  auto* mode = static_cast<GET_EXTEND_MODE*>(std::malloc(sizeof(GET_EXTEND_MODE)));
  if (mode == nullptr) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"Failed to malloc(GET_EXTEND_MODE)");
    return;
  }
  mode->bPossibleVExtDisplay = 0;
  mode->bCantUseVddm = 1;
  mode->bChangeToVddm = 0;
  mode->bNoExistVirtualDisplay = 0;
  ZelnorCore_Notification_SendNoti(mode);
}

int ZelnorCore_MsgWnd_WatchUsb() {
  std::lock_guard<std::mutex> lock(windowMutex);
  if (currentLoop != nullptr) {
    const int err = currentLoop->WatchUsb();
    // A loop that is closing takes no feed; the next window starts without one.
    return err == -ESHUTDOWN ? 0 : err;
  }
  // The window is still being made: its thread switches the feed on once it exists.
  if (loopBodyActive) usbRequested = true;
  return 0;
}

bool ZelnorCore_MsgWnd_WatchesDisplayChanges() {
  std::lock_guard<std::mutex> lock(windowMutex);
  return currentLoop != nullptr && currentLoop->WatchesX();
}
