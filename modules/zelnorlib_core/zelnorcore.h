// Functions of the core library shared between its files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nxvdrwddm/nxvdrdisp.h"
#include "zelnorcore_global.h"
#include "zelnorcore_noti.h"

// The body of an export: no exception leaves the library; one is logged under the export's
// name and the export returns fallback.
#define EXPORT_GUARD(name, fallback, ...)                                                   \
  try {                                                                                     \
    __VA_ARGS__                                                                             \
  } catch (const std::exception& e) {                                                       \
    DbgOut(DBG_GENERAL, DBG_ERR, name, __LINE__, 0, L"exception: %S", e.what());            \
  } catch (...) {                                                                           \
    DbgOut(DBG_GENERAL, DBG_ERR, name, __LINE__, 0, L"unknown exception");                  \
  }                                                                                         \
  return fallback;

// Frame: start-up, shutdown, global state.
int ZelnorCore_Startup();
void ZelnorCore_Cleanup();
int ZelnorLibCore_GlobalsInit();
int ZelnorCore_SetMaxClient(int maxClient);
int ZelnorCore_GetMaxClient();
void ZelnorCore_ApplyRegistryLogSettings();
// True from the start of start-up to the end of shutdown, asleep included.
bool ZelnorCore_FrameIsUp();
// The start-up steps that wake repeats (port I/O thread, Wi-Fi, USB, cursor, sound, input,
// check-connection thread). Negative is fatal; what started before the failing step runs on.
int ZelnorCore_StartTabletSide(const char* caller, bool notifyUsbFailure);

// The helper service nxvdrsvc: restart (129, 500 ms, 128) and stop (129, 500 ms) its procedure.
void ZelnorCore_StartNXVdrProc();
void ZelnorCore_StopNXVdrProc();

// I/O services: the body of an I/O thread; a handler's exception is logged and the service
// goes on.
void ZelnorCore_RunIoService(boost::asio::io_context& service, const char* name);
int ZelnorCore_StartPortIoThread();
void ZelnorCore_StopIoServices();

// Hidden message window.
void ZelnorCore_MsgLoop(void* moduleInstance, std::atomic<uintptr_t>* windowHandle);
void ZelnorCore_DestroyMsgWnd();
void ZelnorCore_WaitMsgWndCleanup();
void ZelnorCore_CheckWDDM();

// Utilities.
bool verifyOsVersion(uint32_t major, uint32_t minor);
bool queryOsVersion(uint32_t* major, uint32_t* minor);
bool verifyOsVersionOrGreater(uint32_t minor);
int ZelnorCore_GetComputerName(char* destination /* 128 bytes */);
const char* ZelnorCore_Convert_NOTI_TYPE_to_STRING(int type);
const char* ZelnorCore_Convert_NOTI_SUBTYPE_to_STRING(int subtype);
const char* ZelnorCore_Convert_VELMAR_MAJOR_TYPE_to_STRING(int major);
const char* ZelnorCore_Convert_CLIENT_NETWORK_TYPE_to_STRING(int networkType);
const char* ZelnorCore_Convert_VELMAR_MINOR_TYPE_to_STRING(int major, int minor);
int ZelnorCore_Convert_ZELNOR_ERROR_to_VELMAR_ERROR(int error);

// ---------------------------------------------------------------------------------------
// Parts of the core that the frame and the transports call. Until each lands, its entry
// points are hooks (zelnorcore_hooks.cpp) with neutral results.

// Display list, virtual display.
struct _DISP_INFO;
void ZelnorCore_Display_ClearUnchangedCount(const std::shared_ptr<_DISP_INFO>& display);
bool ZelnorCore_Display_IsEnabledVirtualDisplay();
int ZelnorCore_Display_DisableVirtualDisplay();
int ZelnorCore_Display_GetOSVersion();
int ZelnorCore_Display_UpdateDisplays();
void ZelnorCore_Display_WatchChanges();
void ZelnorCore_Display_StopWatchingChanges();
void ZelnorCore_Display_ListCleanup();
int ZelnorCore_Display_NXVDRDispCleanUp();

// Wi-Fi transport.
int ZelnorCore_Air_Init();
int ZelnorCore_Air_OpenAcceptor();
int ZelnorCore_Air_CloseAcceptor();
int ZelnorCore_Air_CloseAcceptorLocked();  // Global.AcceptorMutex held
void ZelnorCore_Air_BroadCast_Close();

// USB transports.
int ZelnorCore_USB_Init();
void ZelnorCore_Adb_StopScan();
int ZelnorCore_Adb_RemoveForwarding(const std::string& serial, int32_t localPort);
void ZelnorCore_iTunes_MuxdOpenThreadCleanUp();
// Stops the control-port monitoring thread of every USB tablet.
void ZelnorCore_Client_USBC_MonitoringThreadStopAll();
void ZelnorCore_Socket_DisconnectMuxdConnection();
void ZelnorCore_iTunes_ForgetMuxdConnection();
// Restarts the adb server; false when it failed.
bool ZelnorCore_Adb_Restart();

// Google tunnel.
void ZelnorCore_Google_ClientContext_Disconnect(const ClientPtr& client);
// Joins (bounded) the tunnel's reader and clean-up threads; the number of threads found.
int ZelnorCore_Google_WaitThreads(int timeoutMs);
// Shutdown and sleep, after the sign-out: no tunnel thread runs on.
void ZelnorCore_WaitTunnelThreads();

// Media and input.
int ZelnorCore_Cursor_Init();
void ZelnorCore_Cursor_Cleanup();
int ZelnorCore_Sound_Init();
void ZelnorCore_Sound_Cleanup();
int ZelnorCore_HID_Init();

// Check-connection thread.
int ZelnorCore_SendCheckConnectionThread_Start();
void ZelnorCore_SendCheckConnectionThread_Cleanup();
// The check-connection thread's body.
void ZelnorCore_Socket_SendReq_CheckConnection();

// Outside libraries of the same maker: the virtual HID bus and the duplication capture. The
// virtual display control library is declared in nxvdrwddm/nxvdrdisp.h.
extern "C" {
intptr_t NXVDRBusOpenDevice();
int NXVDRBusCloseDevice(intptr_t handle);
int NXVDRDxgiInit();
int NXVDRDxgiDeInit();
}
