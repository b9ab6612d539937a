// The adb transport. (Being built: neutral bodies until then.)
#include "zelnorcore_usb.h"

void ZelnorCore_Adb_EnumDeviceThread() {}
void ZelnorCore_Adb_StopScan() {}
int ZelnorCore_Adb_GetDeviceList() { return -1; }
bool ZelnorCore_Adb_IsDeviceListChanged() { return false; }
bool ZelnorCore_Adb_Restart() { return true; }
bool ZelnorCore_Adb_StartServer(const std::string&) { return false; }
bool ZelnorCore_Adb_GetLocalAppDataPath(std::string*) { return false; }
int ZelnorCore_Adb_SetForwarding(const std::string&, int32_t, const ClientPtr&, const ConnectionPtr&) { return -1; }
int ZelnorCore_Adb_RemoveForwarding(const std::string&, int32_t) { return 0; }
int ZelnorCore_Adb_RemoveForwarding(const ClientPtr&, const ConnectionPtr&, int32_t, const std::string&) { return 0; }
int ZelnorCore_Adb_ConnectionNew(ConnectionPtr*, boost::asio::io_context&) { return -10; }
int ZelnorCore_Adb_VelmarPortConnectionNew(const ClientPtr&, ConnectionPtr*, int32_t) { return -1; }
int ZelnorCore_Adb_OpenUSBCPort(const ClientPtr&) { return -1; }
int ZelnorCore_Adb_ConnectVelmarCPort(const ClientPtr&, int32_t, int32_t) { return -1; }
int ZelnorCore_Adb_ConnectedDeviceEvent(const std::string&) { return -1; }
int ZelnorCore_Adb_DisconnectedDeviceEvent(const std::string&) { return -50; }
