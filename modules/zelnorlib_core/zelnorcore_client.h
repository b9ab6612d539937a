// Client contexts: one record per tablet from the moment its transport found it until it
// leaves, all of them in Global's client list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "velmar/velmar_protocol.h"
#include "zelnorcore_fwd.h"
#include "zelnorcore_lock.h"
#include "zelnorcore_slot.h"
#include "zelnorcore_thread.h"
#include "zelnorlib/zelnorlib.h"

enum {
  CLIENT_STATE_INITIALIZING = 0,
  CLIENT_STATE_USBC_CONNECTED = 1,  // the USB control connection is open
  CLIENT_STATE_READY = 2,           // every port connection of its network type is open
  CLIENT_STATE_CONNECTED = 3,       // the tablet has started
};

constexpr int ZELNOR_CLIENT_TUNNEL_STREAMS = 7;

struct _CLIENT_CONTEXT {
  _CLIENT_CONTEXT() = default;
  _CLIENT_CONTEXT(const _CLIENT_CONTEXT&) = delete;
  _CLIENT_CONTEXT& operator=(const _CLIENT_CONTEXT&) = delete;
  ~_CLIENT_CONTEXT();

  int32_t ClientID = 0;
  std::atomic<int32_t> ClientState{CLIENT_STATE_INITIALIZING};
  std::atomic<int32_t> ClientNetworkType{CLIENT_NETWORK_WIFI};

  // Port slots by VELMAR_PORT_TYPE_*, the USB control connection and the tunnel streams.
  // Read and written from several threads.
  SharedSlot<_CLIENT_TCP_CONNECTION> ClientConnectionArray[VELMAR_PORT_TYPE_COUNT];
  SharedSlot<_CLIENT_TCP_CONNECTION> USBCConnection;
  SharedSlot<_CLIENT_TCP_CONNECTION> TunnelStream[ZELNOR_CLIENT_TUNNEL_STREAMS];

  // What the tray program sees; guarded by DeviceInfoMutex (innermost).
  std::unique_ptr<ZELNOR_UI_CLIENT_INFO> DeviceInfo;
  RankedMutex DeviceInfoMutex{LockRank::Innermost, "client device info"};
  // The tablet's own description from SET_DEVICE.
  std::unique_ptr<REQUEST_CLIENT_INFO> RequestClientInfo;

  std::string USBDeviceID, ProductID, SerialNumber, LocationID;

  SharedSlot<_DISP_INFO> DispInfo;
  std::atomic<uint8_t> CursorFlag{0};
  int32_t QueueCount = 0;
  RankedMutex QueueCountMutex{LockRank::Innermost, "client queue count"};

  // USB control monitoring thread (USB transports).
  ZelnorThread USBCMonitoringThread;
  std::atomic<uint8_t> USBCMonitoringthreadWait{0};
  std::atomic<uint8_t> USBCMonitoringThreadRun{0};
  RankedMutex MonitoringMutex{LockRank::UsbMonitor, "usb monitor start and stop"};
  // Wakes the monitor's pauses when it is asked to stop.
  RankedMutex MonitoringWakeMutex{LockRank::Innermost, "usb monitor wake"};
  std::condition_variable_any MonitoringWake;
  int32_t MonitoringPeriod = 3000;

  std::atomic<int32_t> ClientScreenPage{0};
  std::atomic<uint8_t> ConfirmationFlag{0};
  // Set once the PC answered a CONFIRMATION with result 1; until then the tablet can neither
  // start the stream, bind a display, switch the virtual display or sound, nor inject input.
  std::atomic<uint8_t> Admitted{0};
};

int ZelnorCore_Client_New(ClientPtr* out);
void ZelnorCore_Client_Add(const ClientPtr& client);
ClientPtr ZelnorCore_Client_Find(int32_t clientId);
ClientPtr ZelnorCore_Client_FindByUSBDeviceID(const std::string& usbDeviceId);
ClientPtr ZelnorCore_Client_Find(const ConnectionPtr& connection);
void ZelnorCore_Client_Remove(const ClientPtr& client);
void ZelnorCore_Client_Remove_WithoutLock(const ClientPtr& client);
// Erases without stopping the monitoring thread: for that thread removing its own client.
void ZelnorCore_Client_Erase_WithoutLock(const ClientPtr& client);
void ZelnorCore_Client_RemoveAll();
// A client became ready or connected: the threads that rest while none is (cursor,
// check-connection) look again at once. Whatever raises a client's state to READY or above
// calls it after the change (ZelnorCore_Client_UpdateStatus and ZelnorCore_Client_Add do).
void ZelnorCore_Client_NotifyReady();
int ZelnorCore_Client_UpdateStatus(int32_t state, const ClientPtr& client);
int ZelnorCore_Client_UpdateNetworkType(int32_t networkType, const ClientPtr& client);
int ZelnorCore_Client_UpdateStatus(const ClientPtr& client, int32_t page);
void ZelnorCore_Client_SetDeviceInfo(int32_t networkType, uint32_t nameLength, const char16_t* deviceName,
                                     const ClientPtr& client);
int ZelnorCore_Client_WaitState(int32_t wantedState, bool stopWithCore, const ClientPtr& client, int tries);
bool ZelnorCore_Client_IsAnyClientConnected();
int ZelnorCore_Client_GetCountConnectedDevice();
int ZelnorCore_Client_IsConnectedAllVelmarPort(int32_t networkType, const ClientPtr& client,
                                              const ConnectionPtr& connection);
void ZelnorCore_Client_USBC_MonitoringThreadStop(const ClientPtr& client);

// The native size assumed until SET_DEVICE tells the tablet's own.
constexpr uint16_t ZELNOR_FALLBACK_NATIVE_WIDTH = 1024;
constexpr uint16_t ZELNOR_FALLBACK_NATIVE_HEIGHT = 768;
// Switches the virtual display on at the tablet's native size, unless it is on already (or,
// with onlyWhenAsked, the tablet did not ask for display extension), and waits for it to
// appear. Failures are logged under function; the admission answer goes out anyway.
void ZelnorCore_Client_EnableVirtualDisplayForTablet(const ClientPtr& client, bool onlyWhenAsked, const char* function);
// Stops the control-port monitoring thread of every USB tablet.
void ZelnorCore_Client_USBC_MonitoringThreadStopAll();
