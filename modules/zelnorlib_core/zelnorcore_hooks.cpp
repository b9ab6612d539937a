// Entry points of parts of the core that are not built yet, with neutral results. Each is
// replaced by its real implementation when its part lands.
#include "zelnorcore.h"

// HOOK: ZelnorCore_Notification_ThreadStart
void ZelnorCore_Notification_ThreadStart() {}
// HOOK: ZelnorCore_Notification_ThreadStop
void ZelnorCore_Notification_ThreadStop() {}
// HOOK: ZelnorCore_Notification_SendNoti
int ZelnorCore_Notification_SendNoti(int32_t, int32_t, int32_t) { return 0; }

// HOOK: ZelnorCore_MsgLoop (the window never exists, so the thread ends at once)
void ZelnorCore_MsgLoop(void*, std::atomic<uintptr_t>*) {}
// HOOK: ZelnorCore_DestroyMsgWnd
void ZelnorCore_DestroyMsgWnd() {}
// HOOK: ZelnorCore_CheckWDDM
void ZelnorCore_CheckWDDM() {}

// HOOK: ZelnorCore_Display_GetOSVersion
int ZelnorCore_Display_GetOSVersion() { return 0; }
// HOOK: ZelnorCore_Display_UpdateDisplays
int ZelnorCore_Display_UpdateDisplays() { return 0; }
// HOOK: ZelnorCore_Display_ListCleanup
void ZelnorCore_Display_ListCleanup() {}
// HOOK: ZelnorCore_Display_NXVDRDispCleanUp
int ZelnorCore_Display_NXVDRDispCleanUp() { return 0; }

// HOOK: ZelnorCore_Air_Init
int ZelnorCore_Air_Init() { return 0; }
// HOOK: ZelnorCore_Air_OpenAcceptor
int ZelnorCore_Air_OpenAcceptor() { return 0; }
// HOOK: ZelnorCore_Air_CloseAcceptor
int ZelnorCore_Air_CloseAcceptor() { return 0; }
// HOOK: ZelnorCore_Air_BroadCast_Close
void ZelnorCore_Air_BroadCast_Close() {}

// HOOK: ZelnorCore_Socket_DisconnectAll
void ZelnorCore_Socket_DisconnectAll() {}
// HOOK: ZelnorCore_Socket_CloseAllConnections
void ZelnorCore_Socket_CloseAllConnections() {}
// HOOK: ZelnorCore_Socket_RemoveAllClientConnectionList
void ZelnorCore_Socket_RemoveAllClientConnectionList() {}
// HOOK: ZelnorCore_Client_RemoveAll
void ZelnorCore_Client_RemoveAll() {}
// HOOK: ZelnorCore_Client_GetCountConnectedDevice
int ZelnorCore_Client_GetCountConnectedDevice() { return 0; }

// HOOK: ZelnorCore_USB_Init
int ZelnorCore_USB_Init() { return 0; }
// HOOK: ZelnorCore_Adb_StopScan
void ZelnorCore_Adb_StopScan() {}
// HOOK: ZelnorCore_iTunes_MuxdOpenThreadCleanUp
void ZelnorCore_iTunes_MuxdOpenThreadCleanUp() {}

// HOOK: ZelnorCore_Cursor_Init
int ZelnorCore_Cursor_Init() { return 0; }
// HOOK: ZelnorCore_Cursor_Cleanup
void ZelnorCore_Cursor_Cleanup() {}
// HOOK: ZelnorCore_Sound_Init
int ZelnorCore_Sound_Init() { return 0; }
// HOOK: ZelnorCore_Sound_Cleanup
void ZelnorCore_Sound_Cleanup() {}
// HOOK: ZelnorCore_HID_Init
int ZelnorCore_HID_Init() { return 0; }

// HOOK: ZelnorCore_SendCheckConnectionThread_Start
int ZelnorCore_SendCheckConnectionThread_Start() { return 0; }
// HOOK: ZelnorCore_SendCheckConnectionThread_Cleanup
void ZelnorCore_SendCheckConnectionThread_Cleanup() {}

extern "C" {
// HOOK: ZelnorLibGoogleLogout
int ZelnorLibGoogleLogout() { return 0; }
// HOOK: NXVDRBusOpenDevice (an open handle)
intptr_t NXVDRBusOpenDevice() { return 1; }
// HOOK: NXVDRBusCloseDevice
int NXVDRBusCloseDevice(intptr_t) { return 0; }
// HOOK: NXVDRDispOpenDevice (no control device: start-up only logs it)
intptr_t NXVDRDispOpenDevice() { return -1; }
// HOOK: NXVDRDxgiInit
int NXVDRDxgiInit() { return 0; }
// HOOK: NXVDRDxgiDeInit
int NXVDRDxgiDeInit() { return 0; }
}
