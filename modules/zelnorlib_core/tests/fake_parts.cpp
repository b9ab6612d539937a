/*
 * Replaces the parts that the core's start-up and shutdown call with functions that do no work.
 * They go through Call, which adds the function's name to one ordered list and returns either a
 * result chosen with SetResult or a neutral default. Tests read the list through Calls to check
 * the order of steps. The hidden window is the exception with behaviour of its own: its loop
 * blocks the calling thread until the window is destroyed. Reset clears calls and results but
 * leaves the window as it is.
 */
#include "fake_parts.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "zelnorcore.h"

namespace {

std::mutex mutex;
std::vector<std::string> calls;
std::map<std::string, long> results;

// Separate from the lock for the call list; Call has released that one before a window function
// takes this one.
std::mutex windowMutex;
std::condition_variable windowCond;
bool windowOpen = false;

// The neutral value applies only while no result is set: NXVDRBusOpenDevice gives 7 until a test
// sets, say, 0.
long Call(const char* name, long neutral) {
  std::lock_guard<std::mutex> lock(mutex);
  calls.emplace_back(name);
  auto it = results.find(name);
  return it == results.end() ? neutral : it->second;
}

}  // namespace

namespace fake_parts {

void Reset() {
  std::lock_guard<std::mutex> lock(mutex);
  calls.clear();
  results.clear();
}

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> lock(mutex);
  return calls;
}

void SetResult(const std::string& function, long result) {
  std::lock_guard<std::mutex> lock(mutex);
  results[function] = result;
}

bool WindowOpen() {
  std::lock_guard<std::mutex> lock(windowMutex);
  return windowOpen;
}

}  // namespace fake_parts

// The name is turned into text by the macro, so the recorded string, the SetResult key and the
// function cannot drift apart.
#define FAKE_INT(name) \
  int name() { return static_cast<int>(Call(#name, 0)); }
#define FAKE_VOID(name) \
  void name() { Call(#name, 0); }

FAKE_VOID(ZelnorCore_Notification_ThreadStart)
FAKE_VOID(ZelnorCore_Notification_ThreadStop)
FAKE_VOID(ZelnorCore_CheckWDDM)
FAKE_INT(ZelnorCore_Display_GetOSVersion)
FAKE_INT(ZelnorCore_Display_UpdateDisplays)
FAKE_VOID(ZelnorCore_Display_WatchChanges)
FAKE_VOID(ZelnorCore_Display_StopWatchingChanges)
FAKE_VOID(ZelnorCore_Display_ListCleanup)
FAKE_INT(ZelnorCore_Display_NXVDRDispCleanUp)
FAKE_VOID(ZelnorCore_Display_EndVExtDisplay)
FAKE_INT(ZelnorCore_Air_Init)
FAKE_INT(ZelnorCore_Air_OpenAcceptor)
FAKE_INT(ZelnorCore_Air_CloseAcceptor)
FAKE_VOID(ZelnorCore_Air_BroadCast_Close)
FAKE_VOID(ZelnorCore_Socket_DisconnectAll)
FAKE_VOID(ZelnorCore_Socket_CloseAllConnections)
FAKE_VOID(ZelnorCore_Socket_RemoveAllClientConnectionList)
FAKE_VOID(ZelnorCore_Client_RemoveAll)
FAKE_INT(ZelnorCore_Client_GetCountConnectedDevice)
FAKE_INT(ZelnorCore_USB_Init)
FAKE_VOID(ZelnorCore_Adb_StopScan)
FAKE_VOID(ZelnorCore_iTunes_MuxdOpenThreadCleanUp)
FAKE_VOID(ZelnorCore_Client_USBC_MonitoringThreadStopAll)
FAKE_VOID(ZelnorCore_iTunes_ForgetMuxdConnection)
FAKE_INT(ZelnorCore_Cursor_Init)
FAKE_VOID(ZelnorCore_Cursor_Cleanup)
FAKE_INT(ZelnorCore_Sound_Init)
FAKE_VOID(ZelnorCore_Sound_Cleanup)
FAKE_INT(ZelnorCore_HID_Init)
FAKE_INT(ZelnorCore_SendCheckConnectionThread_Start)
FAKE_VOID(ZelnorCore_SendCheckConnectionThread_Cleanup)
FAKE_VOID(ZelnorCore_WaitTunnelThreads)

int ZelnorCore_Notification_SendNoti(int32_t clientId, int32_t type, int32_t subtype) {
  // The arguments become part of the recorded name, as in "(-1,0,5)", so a SetResult for this
  // function needs that full text as its key.
  const std::string call = "ZelnorCore_Notification_SendNoti(" + std::to_string(clientId) + "," +
                           std::to_string(type) + "," + std::to_string(subtype) + ")";
  return static_cast<int>(Call(call.c_str(), 0));
}

// The hidden window lives on its thread until it is closed, as the real one will.
void ZelnorCore_MsgLoop(void*, std::atomic<uintptr_t>* windowHandle) {
  Call("ZelnorCore_MsgLoop", 0);
  std::unique_lock<std::mutex> lock(windowMutex);
  windowOpen = true;
  windowHandle->store(1);
  // The predicate keeps the thread here through spurious wake-ups until ZelnorCore_DestroyMsgWnd
  // clears the flag.
  windowCond.wait(lock, [] { return !windowOpen; });
  windowHandle->store(0);
}

void ZelnorCore_DestroyMsgWnd() {
  Call("ZelnorCore_DestroyMsgWnd", 0);
  std::lock_guard<std::mutex> lock(windowMutex);
  windowOpen = false;
  windowCond.notify_all();
}

extern "C" {
int ZelnorLibGoogleLogout() { return static_cast<int>(Call("ZelnorLibGoogleLogout", 0)); }
// The defaults 7 and 9 differ from each other and from zero, so a test can tell which handle was
// stored where.
intptr_t NXVDRBusOpenDevice() { return Call("NXVDRBusOpenDevice", 7); }
int NXVDRBusCloseDevice(intptr_t) { return static_cast<int>(Call("NXVDRBusCloseDevice", 0)); }
intptr_t NXVDRDispOpenDevice() { return Call("NXVDRDispOpenDevice", 9); }
int NXVDRDxgiInit() { return static_cast<int>(Call("NXVDRDxgiInit", 0)); }
int NXVDRDxgiDeInit() { return static_cast<int>(Call("NXVDRDxgiDeInit", 0)); }
}
