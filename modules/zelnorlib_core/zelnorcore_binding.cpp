// Binding a tablet to a display of the list (the resolution request) and the server-status
// notification.
#include <cstring>

#include "zelnorcore.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_client.h"
#include "zelnorcore_display.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_processor.h"
#include "zelnorcore_send.h"
#include "zelnorcore_uirequest.h"
#include "zelnorcore_error.h"

namespace {

// Copies up to max units and stops at the first zero, so a name that fills its whole field needs
// no terminator. The result serves the log line below.
std::wstring Wide(const char16_t* text, size_t max) {
  std::wstring out;
  for (size_t i = 0; i < max && text[i]; ++i) out.push_back(text[i]);
  return out;
}

// Returns a copy, so UserSettingMutex is held just for the read. The caller already holds
// Global.DisplayLock, which fixes the order of the two locks.
uint8_t ScreenModeSetting() {
  std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
  return Global.UserSetting.ScreenMode;
}

// Accepts the total-screen index or a position in the display list. With two displays listed, 0
// and 1 pass and 2 is refused, unless it is the total-screen index. The list lock is released
// before the comparison, so the caller still has to check what ZelnorCore_Display_Find returns.
bool IsMonitorIndexValid(uint16_t index) {
  size_t listed;
  {
    std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
    listed = Global.DisplayList.size();
  }
  if (index == ZELNOR_TOTAL_SCREEN_INDEX) return true;
  if (index >= ZELNOR_DISPLAY_LOOKUP_LIMIT || index >= listed) {
    DbgOut(DBG_DISP | DBG_SOCKET, DBG_ERR, "ZelnorCore_Socket_IsMonitorIndexValid", __LINE__, 0,
           L"Unknown Monitor Index. Global.SystemInfo.DisplayList.size() : %d,  resolutionInfo->monitorIndex : %d",
           static_cast<int>(listed), index);
    return false;
  }
  return true;
}

}  // namespace

// Handles a client's resolution request in one of two ways. If the bound display already has the
// requested size and only the screen mode differs, the mode is stored, applied and announced.
// Otherwise the display is resized where that is possible, and the client is then bound to it.
int ZelnorCore_Socket_SetDispInfoToClientContext(const RESOLUTION_INFO& request, const ClientPtr& client) {
  RESOLUTION_INFO resolution;
  std::memcpy(&resolution, &request, sizeof resolution);
  // A unique_lock, because the lock has to be given up while the display changes its resolution.
  std::unique_lock<RankedMutex> lock(Global.DisplayLock);
  DBGOUT(DBG_DISP | DBG_SOCKET, DBG_TRACE, L"Received ResolutionInfo. monitorIndex : %d, width : %d, height : %d, imgQuality : %d",
         resolution.monitorIndex, resolution.width, resolution.height, resolution.imgQuality);
  if (!IsMonitorIndexValid(resolution.monitorIndex)) return ZELNOR_ERROR_UNKNOWN_MONITOR_INDEX;
  DispInfoPtr display = ZelnorCore_Display_Find(resolution.monitorIndex);
  if (!display) {
    DBGOUT(DBG_DISP | DBG_SOCKET, DBG_ERR, L"ZelnorCore_Display_Find fail. resolutionInfo->monitorIndex : %d", resolution.monitorIndex);
    return ZELNOR_ERROR_GENERAL;
  }
  // With a bound 1920x1080 display and a stored mode of 1, a request for 1920x1080 with mode 2
  // takes the short path below. The same request with mode 1 skips both blocks and just has its
  // quality applied at the end.
  const DispInfoPtr bound = client->DispInfo.load();
  // Only the screen mode changes.
  if (display == bound && display->Width == resolution.width && display->Height == resolution.height &&
      resolution.imgQuality != ScreenModeSetting()) {
    {
      // Keeps the client's stored request in step with the new mode, so later readers of
      // RequestClientInfo see it.
      std::lock_guard<RankedMutex> infoLock(client->DeviceInfoMutex);
      uint8_t* stored = reinterpret_cast<uint8_t*>(client->RequestClientInfo.get()) + offsetof(REQUEST_CLIENT_INFO, resolution) +
                        offsetof(RESOLUTION_INFO, imgQuality);
      *stored = resolution.imgQuality;
    }
    // Applied first: the tray program reads the stored mode as soon as the notification
    // arrives, and stores what it read.
    ZelnorCore_Display_ResetImgQuality(display, resolution.imgQuality);
    // The mode is already applied by now, so a failed notification returns its error without
    // undoing the change.
    const int err = ZelnorCore_Notification_SendNoti(client->ClientID, ZELNOR_NOTI_TYPE_INITIALIZE,
                                                     ZELNOR_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED);
    if (err < 0) {
      DBGOUT(DBG_DISP | DBG_SOCKET, DBG_ERR, L"ZelnorCore_Notification_SendNoti failed.");
      return err;
    }
    return 0;
  }
  if (display->Width != resolution.width || display->Height != resolution.height) {
    const int extendMode = QVCCDIsVirtualExtendDisplay(display->DeviceName);
    DBGOUT(DBG_DISP | DBG_SOCKET, DBG_TRACE, L"DisplayDeviceName : %s, QVCCDIsVirtualExtendDisplay return : %d",
           Wide(display->DeviceName, ZELNOR_DEVICE_NAME_CHARS).c_str(), extendMode);
    // A display that can't be resized is no error: the request goes on and binds the client to it
    // at its present size.
    if (!ZelnorCore_Display_IsVddm(display) && !extendMode) {
      DBGOUT(DBG_DISP | DBG_SOCKET, DBG_ERR, L"mirror resolution change is not supported yet");
    } else if (ZelnorCore_Cursor_IsSecureDesktop()) {
      DBGOUT(DBG_DISP | DBG_SOCKET, DBG_TRACE, L"SecureDesktop Mode. So ignore set resolution. Send Noti Srv Currnet Resolution");
      resolution.width = display->Width;
      resolution.height = display->Height;
    } else {
      {
        // Both flags are cleared, each under its own lock, before the thread is woken, so that it
        // finds them already at zero when it runs.
        std::lock_guard<RankedMutex> runLock(display->RunLock);
        display->isContinue = 0;
      }
      {
        std::lock_guard<RankedMutex> resetLock(display->ResetLock);
        display->bReset = 0;
      }
      ZelnorCore_Display_WakeThread(display);
      // Waiting for the display change with DisplayLock held would block everyone else who needs
      // it for that whole time.
      lock.unlock();
      ZelnorCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(display, extendMode, resolution.width,
                                                                                      resolution.height);
      lock.lock();
    }
  }
  // Looked up again because the display list may have changed while the lock was released; the
  // earlier pointer may no longer be the listed one.
  display = ZelnorCore_Display_Find(resolution.monitorIndex);
  if (!display) {
    DBGOUT(DBG_DISP | DBG_SOCKET, DBG_ERR, L"ZelnorCore_Display_Find fail. resolutionInfo->monitorIndex : %d", resolution.monitorIndex);
    return ZELNOR_ERROR_GENERAL;
  }
  // Compares objects, not indexes: a display that was recreated under the same index counts as a
  // new one and is bound again.
  if (display != client->DispInfo.load()) {
    if (const DispInfoPtr old = client->DispInfo.load())
      DBGOUT(DBG_DISP | DBG_SOCKET, DBG_TRACE, L"Mirror Screen Changed. monitor %d -> monitor %d", old->MonitorIndex, display->MonitorIndex);
    else
      DBGOUT(DBG_DISP | DBG_SOCKET, DBG_TRACE, L"First SetResolution(in Initialize). dispInfo->MonitorIndex : %d", display->MonitorIndex);
    client->DispInfo.store(display);
    ZelnorCore_Display_ClearUnchangedCount(display);
  }
  ZelnorCore_Display_ResetImgQuality(display, resolution.imgQuality);
  return 0;
}

// Sends the status notification to the selected client. A header that can't be built and a failed
// send both come back as ZELNOR_ERROR_GENERAL; the log tells them apart.
int ZelnorCore_Socket_SendNoti_SrvStatusChanged() {
  uint8_t* packet = ZelnorCore_Socket_GetVelmarHeader(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_STATUS_CHANGED, 0);
  if (!packet) {
    DBGOUT(DBG_DISP | DBG_SOCKET, DBG_ERR, L"ZelnorCore_Socket_GetVelmarHeader fail.");
    return ZELNOR_ERROR_GENERAL;
  }
  // Takes ownership so that the packet goes back to the pool on each return below. The send is
  // synchronous, so the buffer is no longer needed once it returns.
  PoolBuffer owned(packet);
  if (ZelnorCore_Socket_SendPacket_Sync_ToSelectedClient(packet) < 0) {
    DBGOUT(DBG_DISP | DBG_SOCKET, DBG_ERR, L"ZelnorCore_Socket_SendPacket_Sync_ToSelectedClient fail.");
    return ZELNOR_ERROR_GENERAL;
  }
  DBGOUT(DBG_DISP | DBG_SOCKET, DBG_INFO, L"Success Send packet (VELMAR_NOTIFICATION_SRV_STATUS_CHANGED).");
  return 0;
}
