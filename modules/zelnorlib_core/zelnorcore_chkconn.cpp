// The check-connection thread: once a second, every admitted tablet that does not show the
// PC's screen gets a CHKCONNECTION request on its control connection, so an idle tablet's
// connection is seen to be alive (or found dead by the send).
#include <chrono>
#include <mutex>

#include "dbgout/dbgout.h"
#include "zelnorcore.h"
#include "zelnorcore_chkconn.h"
#include "zelnorcore_client.h"
#include "zelnorcore_global.h"
#include "zelnorcore_error.h"
#include "zelnorcore_event.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_send.h"

namespace {

constexpr auto kCheckInterval = std::chrono::milliseconds(1000);

// Ends the rest while no client is ready: one became ready, or the thread is to stop.
ZELNOR_EVENT& ReadyEvent() {
  static ZELNOR_EVENT* event = new ZELNOR_EVENT;  // never destroyed, like the thread's state
  return *event;
}

bool Running() {
  std::lock_guard<RankedMutex> lock(Global.SendCheckConnectionMutex);
  return Global.SendCheckConnectionThreadRun != 0;
}

// Whether any client was ready or connected.
bool SendToIdleClients() {
  bool any = false;
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  for (const ClientPtr& client : Global.ClientContextList) {
    const int32_t state = client->ClientState;
    if (state != CLIENT_STATE_READY && state != CLIENT_STATE_CONNECTED) continue;
    any = true;
    const ConnectionPtr connection = client->ClientNetworkType == CLIENT_NETWORK_GOOGLE
                                         ? client->TunnelStream[0].load()
                                         : client->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].load();
    if (!connection) {
      DBGOUT(DBG_SOCKET, DBG_ERR, L"skip send; control connection not found");
      continue;
    }
    if (client->ClientScreenPage == static_cast<int32_t>(VELMAR_SCREEN_DISPLAY_PAGE)) continue;
    uint8_t* packet = ZelnorCore_Socket_GetVelmarHeader(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CHKCONNECTION, 0);
    if (packet == nullptr || ZelnorCore_Socket_SendPacket_Async(packet, client, connection) < 0)
      DBGOUT(DBG_DISP, DBG_WARN, L"fail to call ZelnorCore_Socket_SendPacket");
  }
  return any;
}

}  // namespace

void ZelnorCore_Socket_SendReq_CheckConnection() {
  while (Running()) {
    // No admitted tablet: nothing to ask until one is, and whatever admits one wakes us (a
    // signal given before the wait is kept by the event).
    if (!SendToIdleClients() && ZelnorCore_Event_WaitSignalQuiet(&ReadyEvent()) >= 0) continue;
    // A pause that the clean-up cuts short; measured on the monotonic clock.
    std::unique_lock<RankedMutex> lock(Global.SendCheckConnectionMutex);
    Global.SendCheckConnectionWake.wait_for(lock, kCheckInterval,
                                            [] { return Global.SendCheckConnectionThreadRun == 0; });
  }
}

int ZelnorCore_SendCheckConnectionThread_Start() {
  ZelnorCore_SendCheckConnectionThread_Cleanup();
  {
    std::lock_guard<RankedMutex> lock(Global.SendCheckConnectionMutex);
    Global.SendCheckConnectionThreadRun = 1;
  }
  try {
    Global.SendCheckConnectionThread.Start("ZelnorChkConn", [] { ZelnorCore_Socket_SendReq_CheckConnection(); });
  } catch (const std::system_error& e) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"check-connection thread start fail: %S", e.what());
    std::lock_guard<RankedMutex> lock(Global.SendCheckConnectionMutex);
    Global.SendCheckConnectionThreadRun = 0;
    return ZELNOR_ERROR_GENERAL;
  }
  return 0;
}

void ZelnorCore_SendCheckConnectionThread_Cleanup() {
  if (!Global.SendCheckConnectionThread.Joinable()) {
    DBGOUT(DBG_SOCKET, DBG_INFO, L"Global.SendCheckConnectionThread is null.");
    return;
  }
  {
    std::lock_guard<RankedMutex> lock(Global.SendCheckConnectionMutex);
    Global.SendCheckConnectionThreadRun = 0;
  }
  Global.SendCheckConnectionWake.notify_all();
  ZelnorCore_Event_WakeupSignalQuiet(&ReadyEvent());
  Global.SendCheckConnectionThread.Join();
}

void ZelnorCore_SendCheckConnection_WakeForClient() { ZelnorCore_Event_WakeupSignalQuiet(&ReadyEvent()); }
