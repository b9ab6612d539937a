// The core library's frame: global state, load and unload, start-up, shutdown, exports.
#include "zelnorcore.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "registry/registry.h"
#include "zelnorcore_adb.h"
#include "zelnorcore_air.h"
#include "zelnorcore_chkconn.h"
#include "zelnorcore_cursor.h"
#include "zelnorcore_display.h"
#include "zelnorcore_error.h"
#include "zelnorcore_google.h"
#include "zelnorcore_hid.h"
#include "zelnorcore_itunes.h"
#include "zelnorcore_msgwnd.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_sound.h"
#include "zelnorcore_usb.h"
#include "zelnorcore_vdisplay.h"

// Constructed and destroyed in zelnorcore_io.cpp, where its I/O objects are known.
ZELNOR_GLOBAL Global;

namespace {

// True from the start of a start-up until the end of the shutdown: the frame (notification
// thread, hidden window, device handles, service procedure) exists, whether the core is
// started, asleep or left stopped by a failed wake.
std::atomic<bool> frameUp{false};

// The library's entry point: constructed after Global at load, destroyed before it at unload.
struct LibraryEntry {
  LibraryEntry() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Global), &info) != 0) Global.ModuleInstance = info.dli_fbase;
    DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_TRACE);
  }
  ~LibraryEntry() {
    // A host that unloads a started core would leave its threads running into the
    // destruction of Global; shut it down first.
    // Asleep counts too: the hidden window and the notification thread still run then.
    if (Global.ZelnorCoreState == 1 || frameUp) {
      DbgOut(DBG_GENERAL, DBG_WARN, "ZelnorLibDetach", __LINE__, 0, L"core still started at unload; cleaning up");
      ZelnorCore_Cleanup();
    }
    DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_NONE);
  }
};
LibraryEntry Entry;

constexpr const char* kLogSettingsKey = "SOFTWARE\\Quorvel\\NOT USED";

}  // namespace

bool ZelnorCore_FrameIsUp() { return frameUp; }

void ZelnorCore_ApplyRegistryLogSettings() {
  using zelnor::platform::RegRoot;
  auto& registry = zelnor::platform::GetRegistry();
  if (!registry.KeyExists(RegRoot::LocalMachine, kLogSettingsKey)) return;
  const uint32_t areas = registry.GetDword(RegRoot::LocalMachine, kLogSettingsKey, "log_area").value_or(DBG_ALL);
  const uint32_t console =
      registry.GetDword(RegRoot::LocalMachine, kLogSettingsKey, "log_level_console").value_or(DBG_TRACE);
  const uint32_t file = registry.GetDword(RegRoot::LocalMachine, kLogSettingsKey, "log_level_file").value_or(DBG_TRACE);
  DlSetDebugParam(areas, console, file);
}

int ZelnorLibCore_GlobalsInit() {
  {
    std::lock_guard<RankedMutex> lock(Global.NextClientIDMutex);
    Global.NextClientID = 1;
  }
  for (int type = 0; type < VELMAR_PORT_TYPE_COUNT; ++type)
    Global.PortTable[type] = type >= VELMAR_PORT_TYPE_CONTROL ? VELMAR_PORT_BASE + type : 0;
  {
    std::lock_guard<RankedMutex> lock(Global.MaxClientMutex);
    Global.MaxClient = 1;
  }
  Global.ScreenChangeDetect = 1;
  Global.FrameLimit = 30;
  {
    std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
    Global.UserSetting.ScreenMode = 2;
  }

  // Every waiter of these events (adb scan, resolution change) was joined by the last
  // shutdown, so the old records can go.
  Global.DisplayChangeEvent = std::make_unique<ZELNOR_EVENT>();
  Global.DeviceChangeEvent = std::make_unique<ZELNOR_EVENT>();

  ZelnorCore_Notification_ThreadStop();
  Global.fSleep = 0;
  ZelnorCore_Notification_ThreadStart();

  Global.DeviceHandle = 0;
  return 0;
}

#define STARTUP_FAIL(...) DbgOut(DBG_GENERAL, DBG_ERR, "ZelnorCore_Startup", __LINE__, 0, __VA_ARGS__)

int ZelnorCore_StartTabletSide(const char* caller, bool notifyUsbFailure) {
#define STEP_FAIL(...) DbgOut(DBG_GENERAL, DBG_ERR, caller, __LINE__, 0, __VA_ARGS__)
  if (ZelnorCore_StartPortIoThread() < 0) {
    STEP_FAIL(L"IoVelmarPortServiceWork allocation fail");
    return ZELNOR_ERROR_GENERAL;
  }

  int err = ZelnorCore_Air_Init();
  if (err < 0) {
    STEP_FAIL(L"ZelnorCore_Air_Init fail");
    return err;
  }

  if (ZelnorCore_USB_Init() < 0) {
    STEP_FAIL(L"ZelnorCore_USB_Init fail");
    if (notifyUsbFailure)
      ZelnorCore_Notification_SendNoti(-1, ZELNOR_NOTI_TYPE_INITIALIZE, ZELNOR_NOTI_SUBTYPE_INITIALIZE_NOT_EXIST_ITUNES);
  }

  if ((err = ZelnorCore_Cursor_Init()) < 0) {
    STEP_FAIL(L"ZelnorCore_Cursor_Init fail");
    return err;
  }
  if ((err = ZelnorCore_Sound_Init()) < 0) {
    STEP_FAIL(L"ZelnorCore_Sound_Init fail");
    return err;
  }
  if ((err = ZelnorCore_HID_Init()) < 0) {
    STEP_FAIL(L"ZelnorCore_HID_Init fail");
    return err;
  }
#undef STEP_FAIL

  ZelnorCore_SendCheckConnectionThread_Start();
  return 0;
}

namespace {

// Up to 1000 ms for the hidden window, so that later steps can register on it and shutdown
// finds it to close; a loop thread that ended without a window ends the wait.
void WaitForHiddenWindow() {
  for (int waited = 0; waited < 1000 && Global.MsgWnd == 0 && Global.MsgLoopThread.Running(); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Start-up up to marking the core started; a negative result is fatal.
int StartupSteps() {
  frameUp = true;
  // The log settings first, so that the start-up's own lines follow them.
  ZelnorCore_ApplyRegistryLogSettings();
  // FFmpeg needs no one-time registration since 4.0, and the kernel's timers are already
  // fine-grained, so there is no timer resolution to raise.
  ZelnorCore_StartNXVdrProc();
  ZelnorCore_Display_GetOSVersion();
  if (verifyOsVersionOrGreater(2)) NXVDRDxgiInit();

  int err = ZelnorLibCore_GlobalsInit();
  if (err < 0) {
    STARTUP_FAIL(L"ZelnorLibCore_GlobalsInit fail");
    return err;
  }

  Global.MsgLoopThread.Start("ZelnorMsgLoop", [] { ZelnorCore_MsgLoop(Global.ModuleInstance, &Global.MsgWnd); });
  WaitForHiddenWindow();

  Global.BusDeviceHandle = NXVDRBusOpenDevice();
  if (Global.BusDeviceHandle == 0) {
    STARTUP_FAIL(L"NXVDRBusOpenDevice fail");
    return ZELNOR_ERROR_GENERAL;
  }

  Global.DeviceHandle = NXVDRDispOpenDevice();
  if (Global.DeviceHandle == 0 || Global.DeviceHandle == -1) STARTUP_FAIL(L"NXVDRDispOpenDevice fail");

  ZelnorCore_Display_UpdateDisplays();
  ZelnorCore_Display_WatchChanges();

  return ZelnorCore_StartTabletSide("ZelnorCore_Startup", true);
}

}  // namespace

int ZelnorCore_Startup() {
  // Asleep the frame runs on (its hidden window's thread among it), and a second start-up
  // would wait for that thread forever: a wake brings the rest back.
  if (Global.ZelnorCoreState == 1 || frameUp) {
    DBGOUT(DBG_GENERAL, DBG_INFO, L"ZelnorCoreState: %d", Global.ZelnorCoreState.load());
    return 0;
  }
  const int err = StartupSteps();
  // Marked started in both cases, so that a failed start-up is torn down in full.
  Global.ZelnorCoreState = 1;
  if (err < 0) {
    ZelnorCore_Cleanup();
    return err;
  }
  ZelnorCore_CheckWDDM();
  return 0;
}

void ZelnorCore_Cleanup() {
  // Asleep, or stopped by a failed wake, the frame still runs and is torn down here too; the
  // steps find the parts that sleep stopped already stopped.
  if (Global.ZelnorCoreState != 1 && !frameUp) {
    DBGOUT(DBG_GENERAL, DBG_INFO, L"ZelnorCoreState: %d", Global.ZelnorCoreState.load());
    return;
  }
  ZelnorCore_DestroyMsgWnd();
  ZelnorCore_WaitMsgWndCleanup();
  Global.ZelnorCoreState = 0;
  ZelnorCore_SendCheckConnectionThread_Cleanup();
  {
    std::lock_guard<RankedMutex> lock(Global.NotiQueueMutex);
    Global.NotiCallback = nullptr;
  }
  ZelnorCore_Cursor_Cleanup();
  ZelnorCore_Display_NXVDRDispCleanUp();
  ZelnorCore_Display_StopWatchingChanges();
  ZelnorCore_Display_ListCleanup();
  ZelnorCore_Adb_StopScan();
  // Nothing of the USB side may open a connection once the sockets close: the monitors and
  // the usbmuxd connect thread stop first, and the usbmuxd listening connection closes too.
  ZelnorCore_Client_USBC_MonitoringThreadStopAll();
  ZelnorCore_iTunes_MuxdOpenThreadCleanUp();
  ZelnorCore_Air_CloseAcceptor();
  ZelnorCore_Air_BroadCast_Close();
  ZelnorCore_Socket_DisconnectAll();
  ZelnorCore_Socket_CloseAllConnections();
  ZelnorCore_iTunes_ForgetMuxdConnection();
  ZelnorCore_StopIoServices();
  ZelnorCore_Socket_RemoveAllClientConnectionList();
  ZelnorCore_Client_RemoveAll();
  // A tablet still extending the desktop at the end gives back the output the extend mode
  // switched on: its stop, which would have, may not have run before the I/O threads ended.
  ZelnorCore_Display_EndVExtDisplay();
  ZelnorLibGoogleLogout();
  ZelnorCore_WaitTunnelThreads();
  ZelnorCore_Notification_ThreadStop();
  const intptr_t bus = Global.BusDeviceHandle;
  if (bus != 0) {
    if (NXVDRBusCloseDevice(bus) != 0)
      DBGOUT(DBG_GENERAL, DBG_ERR, L"NXVDRBusCloseDevice fail. Global.BusDeviceHandle : %d", static_cast<int>(bus));
    Global.BusDeviceHandle = 0;
  }
  ZelnorCore_StopNXVdrProc();
  if (verifyOsVersionOrGreater(2)) NXVDRDxgiDeInit();
  ZelnorCore_Sound_Cleanup();
  frameUp = false;
}

void ZelnorCore_WaitMsgWndCleanup() {
  if (!Global.MsgLoopThread.Joinable()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"Global.MsgLoopThread is null.");
    return;
  }
  if (Global.MsgLoopThread.IsCurrent()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"MsgLoopThread timed_join() <<< joinable() == false");
    return;
  }
  if (Global.MsgLoopThread.TimedJoin(std::chrono::milliseconds(500)))
    DBGOUT(DBG_GENERAL, DBG_INFO, L"MsgLoopThread timed_join() <<< signalled");
  else
    DBGOUT(DBG_GENERAL, DBG_ERR, L"MsgLoopThread timed_join() <<< timeout");
}

int ZelnorCore_SetMaxClient(int maxClient) {
  // Below 1 no tablet could ever connect: every accept would close the acceptors.
  if (maxClient < 1) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"Wrong MaxClientNum : %d", maxClient);
    return ZELNOR_ERROR_GENERAL;
  }
  {
    std::lock_guard<RankedMutex> lock(Global.MaxClientMutex);
    Global.MaxClient = maxClient;
    DBGOUT(DBG_GENERAL, DBG_TRACE, L"Set MaxClientNum : %d", maxClient);
  }
  if (ZelnorCore_Client_GetCountConnectedDevice() < maxClient) {
    const int err = ZelnorCore_Air_OpenAcceptor();
    if (err < 0) {
      DBGOUT(DBG_SOCKET, DBG_ERR, L"ZelnorCore_Air_OpenAcceptor fail. Error Code : %d", err);
      return err;
    }
  } else {
    const int err = ZelnorCore_Air_CloseAcceptor();
    if (err < 0) {
      DBGOUT(DBG_SOCKET, DBG_ERR, L"ZelnorCore_Air_CloseAcceptor fail. Error Code : %d", err);
      return err;
    }
  }
  return 0;
}

int ZelnorCore_GetMaxClient() {
  std::lock_guard<RankedMutex> lock(Global.MaxClientMutex);
  DBGOUT(DBG_GENERAL, DBG_TRACE, L"Get MaxClientNum : %d", Global.MaxClient);
  return Global.MaxClient;
}

// ---------------------------------------------------------------------------------------
// Exports.


extern "C" {

ZELNORLIB_API int ZelnorLibStartup(void) { EXPORT_GUARD("ZelnorLibStartup", ZELNOR_ERROR_GENERAL, return ZelnorCore_Startup();) }

ZELNORLIB_API int ZelnorLibCleanup(void) {
  EXPORT_GUARD("ZelnorLibCleanup", 0, ZelnorCore_Cleanup(); return 0;)
}

ZELNORLIB_API int ZelnorLibRegisterNotification(ZELNOR_NOTI_CALLBACK callback) {
  // Under the queue's mutex, like its clearing at shutdown: the notification thread reads it.
  std::lock_guard<RankedMutex> lock(Global.NotiQueueMutex);
  Global.NotiCallback = callback;
  return 0;
}

ZELNORLIB_API int ZelnorLibSetMaxClient(int maxClient) {
  EXPORT_GUARD("ZelnorLibSetMaxClient", ZELNOR_ERROR_GENERAL, return ZelnorCore_SetMaxClient(maxClient);)
}

ZELNORLIB_API int ZelnorLibGetMaxClient(void) {
  EXPORT_GUARD("ZelnorLibGetMaxClient", ZELNOR_ERROR_GENERAL, return ZelnorCore_GetMaxClient();)
}

}  // extern "C"
