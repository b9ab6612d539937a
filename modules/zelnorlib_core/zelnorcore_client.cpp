// Client contexts: creation, the client list, state, device information, completeness.
#include "zelnorcore_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "zelnorcore.h"
#include "zelnorcore_chkconn.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_cursor.h"
#include "zelnorcore_display.h"
#include "zelnorcore_noti.h"
#include "zelnorcore_processor.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_uirequest.h"
#include "zelnorcore_error.h"
#include "zelnorcore_vdisplay.h"

// Runs on whichever thread drops the last ClientPtr, so a handler that still holds one delays the
// closing of these connections. Each slot is loaded into its own ConnectionPtr, which keeps the
// connection alive for the length of the delete call; empty slots are skipped.
_CLIENT_CONTEXT::~_CLIENT_CONTEXT() {
  DbgOut(DBG_CLIENT, DBG_TRACE, "ZelnorCore_Client_ClientContextDeleter", __LINE__, 0,
         L"ZelnorCore_Client_ClientContextDeleter %p", static_cast<void*>(this));
  for (auto& slot : ClientConnectionArray)
    if (ConnectionPtr connection = slot.load()) ZelnorCore_Socket_ConnectionDelete(connection.get(), false);
  if (ConnectionPtr usbc = USBCConnection.load()) ZelnorCore_Socket_ConnectionDelete(usbc.get(), false);
}

// Builds a context that is not in the client list yet; ZelnorCore_Client_Add puts it there. *out
// is written only on success, so after ZELNOR_ERROR_NO_MEMORY the caller's pointer is as it was
// and the half-built context has been released.
int ZelnorCore_Client_New(ClientPtr* out) {
  ClientPtr client;
  try {
    client = std::make_shared<_CLIENT_CONTEXT>();
  } catch (const std::bad_alloc&) {
    DBGOUT(DBG_CLIENT, DBG_ERR, L"ClientContext allocation fail");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  client->DeviceInfo.reset(new (std::nothrow) ZELNOR_UI_CLIENT_INFO{});
  if (!client->DeviceInfo) {
    DBGOUT(DBG_CLIENT, DBG_ERR, L"DeviceInfo allocation fail");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  client->RequestClientInfo.reset(new (std::nothrow) REQUEST_CLIENT_INFO{});
  if (!client->RequestClientInfo) {
    DBGOUT(DBG_CLIENT, DBG_ERR, L"RequestClientInfo allocation fail");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  {
    // The number is taken after the allocations, so a failed creation uses none up. If
    // NextClientID is 7, this client gets 7 and the next one 8.
    std::lock_guard<RankedMutex> lock(Global.NextClientIDMutex);
    client->ClientID = Global.NextClientID++;
  }
  client->DeviceInfo->ClientID = client->ClientID;
  *out = std::move(client);
  return 0;
}

// There is no check for duplicates: a context added twice has two entries, and one removal erases
// only the first of them.
void ZelnorCore_Client_Add(const ClientPtr& client) {
  if (!client) {
    DBGOUT(DBG_CLIENT, DBG_INFO, L"ClientContext is null");
    return;
  }
  {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    Global.ClientContextList.push_back(client);
  }
  // A context may have become ready before it was listed, when the threads woken by that change
  // could not find it in the list. They are therefore woken again here, after the list mutex is
  // released, because the check-connection thread takes that mutex as soon as it looks.
  if (client->ClientState >= CLIENT_STATE_READY) ZelnorCore_Client_NotifyReady();
}

namespace {

// Returns the first match in list order, or null. The predicate runs under the list mutex, so it
// must be short and must not lock the list itself. The returned pointer shares ownership: the
// context stays valid even if another thread removes it from the list right afterwards.
template <class Pred>
ClientPtr FindIf(Pred pred) {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  for (const ClientPtr& client : Global.ClientContextList)
    if (pred(*client)) return client;
  return nullptr;
}

std::string Upper(const std::string& text) {
  std::string out(text);
  // std::toupper is undefined for negative values other than EOF, and a plain char above 0x7F may
  // be negative, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Erases the context from the list; the caller holds the list mutex.
bool EraseLocked(const ClientPtr& client) {
  // Matches by pointer identity, not by ClientID. The argument must not be a reference to the
  // list's own element: erasing shifts the later elements down, and the callers still use the
  // pointer afterwards.
  auto& list = Global.ClientContextList;
  auto it = std::find(list.begin(), list.end(), client);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

ClientPtr ZelnorCore_Client_Find(int32_t clientId) {
  return FindIf([clientId](const _CLIENT_CONTEXT& c) { return c.ClientID == clientId; });
}

// The comparison ignores case, so "ab12" finds a client stored as "AB12". An empty ID is refused
// first, since it would match any client whose own USBDeviceID is empty.
ClientPtr ZelnorCore_Client_FindByUSBDeviceID(const std::string& usbDeviceId) {
  if (usbDeviceId.empty()) {
    DBGOUT(DBG_CLIENT, DBG_INFO, L"USBDeviceID is empty");
    return nullptr;
  }
  const std::string wanted = Upper(usbDeviceId);
  return FindIf([&wanted](const _CLIENT_CONTEXT& c) { return Upper(c.USBDeviceID) == wanted; });
}

// Looks only at ClientConnectionArray; a connection held in USBCConnection or TunnelStream is not
// found. Null is refused because it would compare equal to the first empty slot.
ClientPtr ZelnorCore_Client_Find(const ConnectionPtr& connection) {
  if (!connection) return nullptr;
  return FindIf([&connection](const _CLIENT_CONTEXT& c) {
    for (const auto& slot : c.ClientConnectionArray)
      if (slot.load() == connection) return true;
    return false;
  });
}

// Locks the list itself, so the caller must not hold the list mutex. The monitoring thread is
// stopped after the mutex is released, as the join can take seconds and would block every other
// user of the list. If two threads remove the same client, only the one that found it goes on to
// stop the thread.
void ZelnorCore_Client_Remove(const ClientPtr& client) {
  if (!client) return;
  bool found;
  {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    found = EraseLocked(client);
  }
  if (found) {
    DBGOUT(DBG_CLIENT, DBG_INFO, L"Find and Remove ClientContext. ClientContext->ClientID : %d", client->ClientID);
    ZelnorCore_Client_USBC_MonitoringThreadStop(client);
  }
}

// For callers that already hold the list mutex. Unlike ZelnorCore_Client_Remove, it stops the
// monitoring thread first, and does so even when the context is no longer in the list.
void ZelnorCore_Client_Remove_WithoutLock(const ClientPtr& client) {
  if (!client) return;
  ZelnorCore_Client_USBC_MonitoringThreadStop(client);
  if (EraseLocked(client))
    DBGOUT(DBG_CLIENT, DBG_INFO, L"Find and Remove ClientContext. ClientContext->ClientID : %d", client->ClientID);
}

// Only takes the context off the list, with the list mutex held by the caller. The monitoring
// thread keeps running, so stopping it is left to the caller.
void ZelnorCore_Client_Erase_WithoutLock(const ClientPtr& client) {
  if (client && EraseLocked(client))
    DBGOUT(DBG_CLIENT, DBG_INFO, L"Find and Remove ClientContext. ClientContext->ClientID : %d", client->ClientID);
}

void ZelnorCore_Client_RemoveAll() {
  std::vector<ClientPtr> removed;
  {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    for (const ClientPtr& client : Global.ClientContextList) {
      DBGOUT(DBG_CLIENT, DBG_INFO, L"Remove ClientContext. ClientContext->ClientID : %d", client->ClientID);
      // The list stays locked during these joins, so the waits add up over the clients. The
      // contexts are still listed at this point and leave together in the swap below.
      ZelnorCore_Client_USBC_MonitoringThreadStop(client);
    }
    removed.swap(Global.ClientContextList);
  }
  // The contexts go here, outside the list mutex, unless a handler still holds one.
}

// Call this after the new state is stored and the client is listed: a woken thread looks at the
// list again and goes back to rest if it finds no ready client.
void ZelnorCore_Client_NotifyReady() {
  ZelnorCore_Cursor_WakeForClient();
  ZelnorCore_SendCheckConnection_WakeForClient();
}

int ZelnorCore_Client_UpdateStatus(int32_t state, const ClientPtr& client) {
  if (!client) {
    DBGOUT(DBG_CLIENT, DBG_ERR, L"ClientContext is null");
    return ZELNOR_ERROR_GENERAL;
  }
  // The state is stored before the notification, otherwise a woken thread could still read the old
  // one. Any value is accepted, including a step back to a lower state, which wakes nobody.
  client->ClientState = state;
  if (state >= CLIENT_STATE_READY) ZelnorCore_Client_NotifyReady();
  return 0;
}

int ZelnorCore_Client_UpdateNetworkType(int32_t networkType, const ClientPtr& client) {
  if (!client) {
    DBGOUT(DBG_CLIENT, DBG_ERR, L"ClientContext is null");
    return ZELNOR_ERROR_GENERAL;
  }
  client->ClientNetworkType = networkType;
  return 0;
}

// Sets the screen page, not the state. The overload above takes (state, client) and this one
// (client, page), so swapping the arguments still compiles but changes the other field.
int ZelnorCore_Client_UpdateStatus(const ClientPtr& client, int32_t page) {
  if (!client) {
    DBGOUT(DBG_CLIENT, DBG_ERR, L"ClientContext is null");
    return ZELNOR_ERROR_GENERAL;
  }
  // Acts only on the change to the display page; a repeated report of the same page skips it. The
  // old page must therefore be compared before ClientScreenPage is overwritten below.
  if (page == static_cast<int32_t>(VELMAR_SCREEN_DISPLAY_PAGE) &&
      client->ClientScreenPage != static_cast<int32_t>(VELMAR_SCREEN_DISPLAY_PAGE)) {
    if (auto display = client->DispInfo.load()) {
      std::lock_guard<RankedMutex> lock(Global.DisplayLock);
      ZelnorCore_Display_ClearUnchangedCount(display);
    } else {
      DBGOUT(DBG_CLIENT, DBG_WARN, L"ClientID : %d, DispInfo is null.", client->ClientID);
    }
  }
  client->ClientScreenPage = page;
  return 0;
}

// RequestClientInfo must be filled in before this call, as width and height are taken from it.
// They are read with memcpy at their byte offsets, which needs no alignment of the fields.
void ZelnorCore_Client_SetDeviceInfo(int32_t networkType, uint32_t nameLength, const char16_t* deviceName,
                                     const ClientPtr& client) {
  if (!client) return;
  uint16_t width = 0, height = 0;
  std::memcpy(&width, reinterpret_cast<const uint8_t*>(client->RequestClientInfo.get()) +
                          offsetof(REQUEST_CLIENT_INFO, resolution) + offsetof(RESOLUTION_INFO, width),
              sizeof width);
  std::memcpy(&height, reinterpret_cast<const uint8_t*>(client->RequestClientInfo.get()) +
                           offsetof(REQUEST_CLIENT_INFO, resolution) + offsetof(RESOLUTION_INFO, height),
              sizeof height);
  std::lock_guard<RankedMutex> lock(client->DeviceInfoMutex);
  ZELNOR_UI_CLIENT_INFO& info = *client->DeviceInfo;
  info.NetworkType = networkType;
  // The length comes from the tablet; the name field holds 64 units.
  info.DeviceNameLength = static_cast<int32_t>(std::min<uint32_t>(nameLength, 64));
  // The whole field is copied whatever nameLength says, so deviceName must point to at least
  // sizeof info.DeviceName readable bytes. Only DeviceNameLength is limited: 10 stays 10, while
  // 200 becomes 64.
  std::memcpy(info.DeviceName, deviceName, sizeof info.DeviceName);
  info.Width = width;
  info.Height = height;
  info.DataTransferSize = 0;
}

void ZelnorCore_Client_SetClientQueueCount(const ClientPtr& client, int32_t count) {
  if (!client) return;
  std::lock_guard<RankedMutex> lock(client->QueueCountMutex);
  client->QueueCount = count;
}

// Polls about once a millisecond and returns 4, not 0, on success. With tries at 500 it waits at
// least half a second; -1 sets no limit, and 0 returns the time-out without looking at the state.
// The state must equal wantedState at the moment of a poll, so one that is passed through between
// two polls is missed. A null client never matches.
int ZelnorCore_Client_WaitState(int32_t wantedState, bool stopWithCore, const ClientPtr& client, int tries) {
  for (int i = 0; tries == -1 || i < tries; ++i) {
    if (client && client->ClientState == wantedState) return 4;
    if (stopWithCore && Global.ZelnorCoreState == 0) return ZELNOR_ERROR_CORE_STOPPED;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ZELNOR_ERROR_WAIT_TIMEOUT;
}

bool ZelnorCore_Client_IsAnyClientConnected() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  for (const ClientPtr& client : Global.ClientContextList)
    if (client->ClientState >= CLIENT_STATE_READY) return true;
  return false;
}

// Counts clients from CLIENT_STATE_READY upwards, the same threshold as
// ZelnorCore_Client_IsAnyClientConnected, so 0 can also mean that clients are listed but none is
// ready yet.
int ZelnorCore_Client_GetCountConnectedDevice() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  if (Global.ClientContextList.empty()) {
    DBGOUT(DBG_CLIENT, DBG_INFO, L"All device disconnected.");
    return 0;
  }
  int count = 0;
  for (const ClientPtr& client : Global.ClientContextList) {
    if (client->ClientState >= CLIENT_STATE_READY) {
      DBGOUT(DBG_CLIENT, DBG_INFO, L"ClientID : %d, ClientState : %d, NetworkType : %d", client->ClientID,
             client->ClientState.load(), client->ClientNetworkType.load());
      ++count;
    }
  }
  DBGOUT(DBG_CLIENT, DBG_INFO, L"Connected Device Count : %d", count);
  return count;
}

// Which argument matters depends on the network type. Wi-Fi uses connection and ignores client,
// since the ports are still unattached and can only be grouped by peer address; the USB and SDK
// types use client and ignore connection.
int ZelnorCore_Client_IsConnectedAllVelmarPort(int32_t networkType, const ClientPtr& client,
                                              const ConnectionPtr& connection) {
  switch (networkType) {
    case CLIENT_NETWORK_WIFI: {
      if (!connection) return ZELNOR_ERROR_CONNECTIONS_INCOMPLETE;
      const std::string peer = ZelnorCore_Socket_PeerAddressText(*connection);
      // One mark per port type rather than a count, so two control connections from the same
      // tablet cannot stand in for a missing port of another type.
      bool marked[VELMAR_PORT_TYPE_COUNT] = {};
      std::lock_guard<RankedMutex> lock(Global.ClientConnectionListMutex);
      for (const ConnectionPtr& c : Global.ClientConnectionList) {
        DBGOUT(DBG_CLIENT, DBG_TRACE, L"tcpConnection: %p, ct: %d, cs: %d, cst: %d", static_cast<void*>(c.get()),
               c->ConnectionType.load(), c->ConnectionState.load(), c->ClientSocketType.load());
        // Only connections accepted on a Wi-Fi port that no client holds yet: the ports of a
        // live tablet at the same address, and the adb forwards at 127.0.0.1, are not ours.
        if (!c->AcceptedOnWifi || c->Attached || c->ConnectionType != CONNECTION_TYPE_TCP ||
            c->ConnectionState != CONNECTION_STATE_CONNECTED)
          continue;
        // Read once into a local, so the value that passes the range check is the same one that
        // indexes marked, even if another thread changes the field meanwhile.
        const int32_t type = c->ClientSocketType;
        if (type >= 0 && type < VELMAR_PORT_TYPE_COUNT && ZelnorCore_Socket_PeerAddressText(*c) == peer)
          marked[type] = true;
      }
      for (int type = VELMAR_PORT_TYPE_CONTROL; type <= VELMAR_PORT_TYPE_CURSOR; ++type)
        if (!marked[type]) return ZELNOR_ERROR_CONNECTIONS_INCOMPLETE;
      return 0;
    }
    case CLIENT_NETWORK_ITUNES_USB:
    case CLIENT_NETWORK_ADB_USB:
    case CLIENT_NETWORK_QVZNSDK: {
      if (!client) return ZELNOR_ERROR_CONNECTIONS_INCOMPLETE;
      // A slot counts only while its socket is open. Three open sockets give
      // ZELNOR_ERROR_CONNECTIONS_INCOMPLETE, four give 0 and five give
      // ZELNOR_ERROR_TOO_MANY_CONNECTIONS.
      int connected = 0;
      for (const auto& slot : client->ClientConnectionArray) {
        ConnectionPtr c = slot.load();
        if (!c) continue;
        if (ConnectionSocket::Of(*c).IsOpen()) ++connected;
      }
      DBGOUT(DBG_CLIENT, DBG_INFO, L"connectedSocketNum : %d", connected);
      if (connected == 4) return 0;
      if (connected < 4) {
        DBGOUT(DBG_CLIENT, DBG_INFO, L"Network Type : %d", networkType);
        return ZELNOR_ERROR_CONNECTIONS_INCOMPLETE;
      }
      DBGOUT(DBG_CLIENT, DBG_ERR, L"connectedSocketNum : %d, maxSocketNum : %d", connected, 4);
      return ZELNOR_ERROR_TOO_MANY_CONNECTIONS;
    }
    default:
      DBGOUT(DBG_CLIENT, DBG_ERR, L"Unknown Network Type. %d : ", networkType);
      return ZELNOR_ERROR_UNKNOWN_CONNECTION_TYPE;
  }
}

// MonitoringMutex makes concurrent stops take turns; a later one finds the thread no longer
// joinable once it has been joined. The wait is limited to MonitoringPeriod plus 2000 ms, so a
// period of 3000 allows 5000 ms. A time-out is only logged, and the caller cannot tell from the
// return that the thread may still be running.
void ZelnorCore_Client_USBC_MonitoringThreadStop(const ClientPtr& client) {
  if (!client) return;
  std::lock_guard<RankedMutex> lock(client->MonitoringMutex);
  if (!client->USBCMonitoringThread.Joinable()) return;
  client->USBCMonitoringThreadRun = 0;
  {
    // Locked and released with nothing inside on purpose. A waiter that tested the run flag under
    // this mutex just before it was cleared has entered its wait by the time the lock is obtained,
    // so the notification below reaches it instead of being lost.
    std::lock_guard<RankedMutex> wake(client->MonitoringWakeMutex);
  }
  client->MonitoringWake.notify_all();
  DBGOUT(DBG_CLIENT, DBG_INFO, L"ClientID : %d, start USBCMonitoringThread join >>>.", client->ClientID);
  // A monitoring thread that removes its own client must not join itself.
  if (client->USBCMonitoringThread.IsCurrent()) {
    DBGOUT(DBG_CLIENT, DBG_ERR, L"ClientID : %d, timed_join() <<< joinable() == false", client->ClientID);
  } else if (client->USBCMonitoringThread.TimedJoin(std::chrono::milliseconds(client->MonitoringPeriod + 2000))) {
    DBGOUT(DBG_CLIENT, DBG_TRACE, L"ClientID : %d, timed_join() <<< signalled", client->ClientID);
  } else {
    DBGOUT(DBG_CLIENT, DBG_ERR, L"ClientID : %d, timed_join() <<< timeout", client->ClientID);
  }
  DBGOUT(DBG_CLIENT, DBG_INFO, L"ClientID : %d, start USBCMonitoringThread join <<<.", client->ClientID);
}

// Stops the threads but leaves the clients in the list, which stays locked until the last join has
// ended or timed out.
void ZelnorCore_Client_USBC_MonitoringThreadStopAll() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  for (const ClientPtr& client : Global.ClientContextList) ZelnorCore_Client_USBC_MonitoringThreadStop(client);
}

// The request is copied under DeviceInfoMutex, and the mutex is released before the display calls.
// The function argument is only the name under which the log lines appear.
void ZelnorCore_Client_EnableVirtualDisplayForTablet(const ClientPtr& client, bool onlyWhenAsked, const char* function) {
  if (!client) return;
  DISP_EXTEND extend;
  {
    std::lock_guard<RankedMutex> lock(client->DeviceInfoMutex);
    std::memcpy(&extend, reinterpret_cast<const uint8_t*>(client->RequestClientInfo.get()) +
                             offsetof(REQUEST_CLIENT_INFO, dispExtend),
                sizeof extend);
  }
  // With onlyWhenAsked false the tablet's OnOff is ignored. A virtual display that is already
  // enabled is left as it is, even if this tablet asks for another size.
  if ((onlyWhenAsked && extend.OnOff != 1) || ZelnorCore_Display_IsEnabledVirtualDisplay()) return;
  uint16_t width = extend.width, height = extend.height;
  // Before SET_DEVICE the native size is unknown: the same fallback SET_DEVICE uses.
  if (width == 0 || height == 0) {
    // One missing dimension replaces both, so 1920 x 0 becomes the full fallback pair and not a
    // mix of the two sizes.
    width = ZELNOR_FALLBACK_NATIVE_WIDTH;
    height = ZELNOR_FALLBACK_NATIVE_HEIGHT;
  }
  DbgOut(DBG_SOCKET, DBG_TRACE, function, __LINE__, 0, L"Extend.Width : %d, Extend.Height : %d", width, height);
  const int err = ZelnorCore_Display_EnableVirtualDisplay(width, height);
  if (err < 0) {
    DbgOut(DBG_SOCKET, DBG_ERR, function, __LINE__, 0, L"ZelnorCore_Display_EnableVirtualDisplay fail. Error Code : %d", err);
    return;
  }
  // Looked up only after enabling succeeded. A failure here is logged and the virtual display
  // stays enabled.
  if (ZelnorCore_Display_FindVirtualDisplay() < 0)
    DbgOut(DBG_SOCKET, DBG_ERR, function, __LINE__, 0, L"ZelnorCore_Display_FindVirtualDisplay fail. Send Confirmation Result.");
}
