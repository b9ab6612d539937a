// Sleep and wake of the core: the PC suspends or the console session goes away, and comes
// back. Sleep stops the tablets, the transports and the media threads and keeps the frame
// (notification thread, hidden window, device handles, timer and service procedure); wake
// starts again what sleep stopped. Both run on the caller's thread, inside the UI request.
#include "dbgout/dbgout.h"
#include "zelnorcore.h"
#include "zelnorcore_adb.h"
#include "zelnorcore_air.h"
#include "zelnorcore_chkconn.h"
#include "zelnorcore_client.h"
#include "zelnorcore_cursor.h"
#include "zelnorcore_display.h"
#include "zelnorcore_google.h"
#include "zelnorcore_itunes.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_sound.h"
#include "zelnorcore_uirequest.h"
#include "zelnorcore_vdisplay.h"

#define REQUEST_LOG(level, ...) DbgOut(DBG_GENERAL, (level), "ZelnorCore_UIRequest", __LINE__, 0, __VA_ARGS__)

namespace {

// The tablets, their transports and the media threads, up to the I/O services. Each step
// finds a part that is not running as it is and leaves it so.
void StopTabletsAndTransports() {
  ZelnorCore_SendCheckConnectionThread_Cleanup();
  ZelnorCore_Cursor_Cleanup();
  ZelnorCore_Display_ListCleanup();
  ZelnorCore_Adb_StopScan();
  ZelnorCore_Client_USBC_MonitoringThreadStopAll();
  ZelnorCore_iTunes_MuxdOpenThreadCleanUp();
  ZelnorCore_Air_CloseAcceptor();
  ZelnorCore_Air_BroadCast_Close();
  ZelnorCore_Socket_DisconnectAll();
  ZelnorCore_Socket_CloseAllConnections();
  ZelnorCore_Socket_DisconnectMuxdConnection();
}

void StopIoAndForgetClients() {
  ZelnorCore_StopIoServices();
  ZelnorCore_Socket_RemoveAllClientConnectionList();
  ZelnorCore_Client_RemoveAll();
}

}  // namespace

// This file is an object library of its own: the UI requests' tests link fakes of these two
// in its place.
int ZelnorCore_Sleep() {
  Global.fSleep = 1;
  REQUEST_LOG(DBG_TRACE, L"type: ZELNOR_UI_REQUEST_TYPE_SLEEP (%d)", ZELNOR_UI_REQUEST_TYPE_SLEEP);
  // From here on the packet parser drops packets and the hidden window acts on nothing.
  Global.ZelnorCoreState = 0;

  StopTabletsAndTransports();
  int result = 0;
  const int err = ZelnorCore_Display_DisableVirtualDisplay();
  if (err < 0) {
    REQUEST_LOG(DBG_ERR, L"ZelnorCore_Display_DisableVirtualDisplay fail. Error Code : %d", err);
    result = err;
  }
  // Switching the virtual display off runs the display-change handling, which builds the
  // display list again and starts its threads; asleep there is nobody to show them to.
  ZelnorCore_Display_ListCleanup();
  StopIoAndForgetClients();
  ZelnorLibGoogleLogout();
  ZelnorCore_WaitTunnelThreads();
  ZelnorCore_Sound_Cleanup();
  return result;
}

int ZelnorCore_Wake() {
  REQUEST_LOG(DBG_TRACE, L"type: ZELNOR_UI_REQUEST_TYPE_WAKE (%d)", ZELNOR_UI_REQUEST_TYPE_WAKE);
  if (!ZelnorCore_Adb_Restart()) REQUEST_LOG(DBG_WARN, L"ZelnorCore_Adb_Restart fail.");
  Global.fSleep = 0;
  if (Global.ZelnorCoreState != 0) {
    REQUEST_LOG(DBG_WARN, L"Global.ZelnorCoreState is not ready. Skip wake up. CoreState : %d",
                Global.ZelnorCoreState.load());
    return 0;
  }
  // Never started, or shut down: there is no frame for the tablets' side to run in.
  if (!ZelnorCore_FrameIsUp()) {
    REQUEST_LOG(DBG_WARN, L"the core is not started. Skip wake up.");
    return 0;
  }

  ZelnorCore_Display_UpdateDisplays();
  const int err = ZelnorCore_StartTabletSide("ZelnorCore_UIRequest", false);
  if (err < 0) {
    // Nothing half-started may run on while the core says stopped: the port I/O thread, the
    // acceptors and discovery would take tablets that nobody serves, and the next wake would
    // start a second port I/O thread. Back to asleep, so that the next wake tries again.
    Global.fSleep = 1;
    StopTabletsAndTransports();
    StopIoAndForgetClients();
    ZelnorCore_Sound_Cleanup();
    REQUEST_LOG(DBG_ERR, L"wake up failed, the core stays asleep. Error Code : %d", err);
    return err;
  }
  Global.ZelnorCoreState = 1;
  return 0;
}
