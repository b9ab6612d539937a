// The adb transport of USB tablets: the device scan, the forwards and the connections through
// them (zelnorcore_adb.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adb_tools.h"
#include "zelnorcore_fwd.h"

void ZelnorCore_Adb_EnumDeviceThread();
// Clears the scan's run flag, signals DeviceChangeEvent and joins the scan.
void ZelnorCore_Adb_StopScan();
int ZelnorCore_Adb_GetDeviceList();
// adb's device list (ZelnorCore_Adb_ParseDeviceList) is read by the shared reader; the core's
// rule is the default: the serials in state "device" into *serials; 0, or -130 when a listed
// device is in another state.
bool ZelnorCore_Adb_IsDeviceListChanged();
// Restarts the adb server; false when it failed.
bool ZelnorCore_Adb_Restart();
bool ZelnorCore_Adb_StartServer(const std::string& adbPath);
// The adb working folder (the debug log's folder), created if missing.
bool ZelnorCore_Adb_GetLocalAppDataPath(std::string* path);
int ZelnorCore_Adb_SetForwarding(const std::string& serial, int32_t remotePort, const ClientPtr& client,
                                 const ConnectionPtr& connection);
// Removes the forward of that local port (nothing for 0). The second form also sets the
// record's LocalPort to 0 on success.
int ZelnorCore_Adb_RemoveForwarding(const std::string& serial, int32_t localPort);
int ZelnorCore_Adb_RemoveForwarding(const ClientPtr& client, const ConnectionPtr& connection, int32_t localPort,
                                    const std::string& serial);
int ZelnorCore_Adb_ConnectionNew(ConnectionPtr* out, boost::asio::io_context& service);
int ZelnorCore_Adb_VelmarPortConnectionNew(const ClientPtr& client, ConnectionPtr* out, int32_t socketType);
int ZelnorCore_Adb_OpenUSBCPort(const ClientPtr& client);
int ZelnorCore_Adb_ConnectVelmarCPort(const ClientPtr& client, int32_t socketType, int32_t devicePort);
int ZelnorCore_Adb_ConnectedDeviceEvent(const std::string& serial);
int ZelnorCore_Adb_DisconnectedDeviceEvent(const std::string& serial);
