// Entry points of parts of the core that are not built yet, with neutral results. Each is
// replaced by its real implementation when its part lands. They are weak so that a test can
// put a fake of its own in their place.
#include "zelnorcore.h"

#define HOOK_FN __attribute__((weak))

// HOOK: ZelnorCore_Notification_ThreadStart
HOOK_FN void ZelnorCore_Notification_ThreadStart() {}
// HOOK: ZelnorCore_Notification_ThreadStop
HOOK_FN void ZelnorCore_Notification_ThreadStop() {}
// HOOK: ZelnorCore_Notification_SendNoti
HOOK_FN int ZelnorCore_Notification_SendNoti(int32_t, int32_t, int32_t) { return 0; }

// HOOK: ZelnorCore_MsgLoop (the window never exists, so the thread ends at once)
HOOK_FN void ZelnorCore_MsgLoop(void*, std::atomic<uintptr_t>*) {}
// HOOK: ZelnorCore_DestroyMsgWnd
HOOK_FN void ZelnorCore_DestroyMsgWnd() {}
// HOOK: ZelnorCore_CheckWDDM
HOOK_FN void ZelnorCore_CheckWDDM() {}

// HOOK: ZelnorCore_Display_GetOSVersion
HOOK_FN int ZelnorCore_Display_GetOSVersion() { return 0; }
// HOOK: ZelnorCore_Display_UpdateDisplays
HOOK_FN int ZelnorCore_Display_UpdateDisplays() { return 0; }
// HOOK: ZelnorCore_Display_ListCleanup
HOOK_FN void ZelnorCore_Display_ListCleanup() {}
// HOOK: ZelnorCore_Display_NXVDRDispCleanUp
HOOK_FN int ZelnorCore_Display_NXVDRDispCleanUp() { return 0; }

// HOOK: ZelnorCore_Air_Init
HOOK_FN int ZelnorCore_Air_Init() { return 0; }
// HOOK: ZelnorCore_Air_OpenAcceptor
HOOK_FN int ZelnorCore_Air_OpenAcceptor() { return 0; }
// HOOK: ZelnorCore_Air_CloseAcceptor
HOOK_FN int ZelnorCore_Air_CloseAcceptor() { return 0; }
// HOOK: ZelnorCore_Air_BroadCast_Close
HOOK_FN void ZelnorCore_Air_BroadCast_Close() {}

// HOOK: ZelnorCore_Socket_DisconnectAll
HOOK_FN void ZelnorCore_Socket_DisconnectAll() {}
// HOOK: ZelnorCore_Socket_CloseAllConnections
HOOK_FN void ZelnorCore_Socket_CloseAllConnections() {}
// HOOK: ZelnorCore_Socket_RemoveAllClientConnectionList
HOOK_FN void ZelnorCore_Socket_RemoveAllClientConnectionList() {}
// HOOK: ZelnorCore_Client_RemoveAll
HOOK_FN void ZelnorCore_Client_RemoveAll() {}
// HOOK: ZelnorCore_Client_GetCountConnectedDevice
HOOK_FN int ZelnorCore_Client_GetCountConnectedDevice() { return 0; }

// HOOK: ZelnorCore_USB_Init
HOOK_FN int ZelnorCore_USB_Init() { return 0; }
// HOOK: ZelnorCore_Adb_StopScan
HOOK_FN void ZelnorCore_Adb_StopScan() {}
// HOOK: ZelnorCore_iTunes_MuxdOpenThreadCleanUp
HOOK_FN void ZelnorCore_iTunes_MuxdOpenThreadCleanUp() {}

// HOOK: ZelnorCore_Cursor_Init
HOOK_FN int ZelnorCore_Cursor_Init() { return 0; }
// HOOK: ZelnorCore_Cursor_Cleanup
HOOK_FN void ZelnorCore_Cursor_Cleanup() {}
// HOOK: ZelnorCore_Sound_Init
HOOK_FN int ZelnorCore_Sound_Init() { return 0; }
// HOOK: ZelnorCore_Sound_Cleanup
HOOK_FN void ZelnorCore_Sound_Cleanup() {}
// HOOK: ZelnorCore_HID_Init
HOOK_FN int ZelnorCore_HID_Init() { return 0; }

// HOOK: ZelnorCore_SendCheckConnectionThread_Start
HOOK_FN int ZelnorCore_SendCheckConnectionThread_Start() { return 0; }
// HOOK: ZelnorCore_SendCheckConnectionThread_Cleanup
HOOK_FN void ZelnorCore_SendCheckConnectionThread_Cleanup() {}

extern "C" {
// HOOK: ZelnorLibGoogleLogout
HOOK_FN int ZelnorLibGoogleLogout() { return 0; }
// HOOK: NXVDRBusOpenDevice (an open handle)
HOOK_FN intptr_t NXVDRBusOpenDevice() { return 1; }
// HOOK: NXVDRBusCloseDevice
HOOK_FN int NXVDRBusCloseDevice(intptr_t) { return 0; }
// HOOK: NXVDRDispOpenDevice (no control device: start-up only logs it)
HOOK_FN intptr_t NXVDRDispOpenDevice() { return -1; }
// HOOK: NXVDRDxgiInit
HOOK_FN int NXVDRDxgiInit() { return 0; }
// HOOK: NXVDRDxgiDeInit
HOOK_FN int NXVDRDxgiDeInit() { return 0; }
}
