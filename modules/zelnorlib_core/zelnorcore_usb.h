// Tablets on a USB cable: the USB device manager (zelnorcore_usb.cpp), the adb transport
// (zelnorcore_adb.cpp) and the usbmuxd transport (zelnorcore_itunes.cpp).
//
// A transport reports an attached device; the manager makes it a client and starts a monitor
// that keeps a control connection to the tablet's port 5110 open; on it the tablet asks for
// its port connections one at a time, and the manager opens each through the transport.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/circular_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zelnorcore_client.h"
#include "zelnorcore_socket.h"

// What a transport knows of an attached device.
struct USBInfo {
  std::string USBDeviceID;  // adb: the serial; usbmuxd: the DeviceID, decimal
  std::string ProductID;
  std::string SerialNumber;
  std::string LocationID;
};

// The body of a port request on a control connection (little-endian on the wire).
struct USBC_CON_INFO {
  uint32_t port = 0;  // the tablet-side TCP port
  uint32_t type = 0;  // the VELMAR_PORT_TYPE_* slot the connection fills
};

// The control connection's read buffer and reassembly ring.
constexpr size_t ZELNOR_USBC_BUFFER_SIZE = 1048576;
// The monitor's pause while all port connections are open.
constexpr int ZELNOR_USBC_READY_PAUSE_MS = 1000;

// ---- USB device manager ------------------------------------------------------------------

int ZelnorCore_USB_Init();
void ZelnorCore_USB_DispatcherThread();
// The usbmuxd listener and the adb scan (start-up and wake-up).
void ZelnorCore_USB_Prepare();
int ZelnorCore_Adb_RegisterNotification();
int ZelnorCore_USB_DeviceCreate(int32_t deviceType, const USBInfo& info);
int ZelnorCore_Adb_CleanupDevice(const std::string& usbDeviceId);
int ZelnorCore_iTunes_CleanupDevice(const std::string& usbDeviceId);
void ZelnorCore_Adb_USBC_MonitoringThread(ClientPtr client);
void ZelnorCore_iTunes_USBC_MonitoringThread(ClientPtr client);
int ZelnorCore_Adb_ReadAsyncUSBCPort(const ClientPtr& client);
int ZelnorCore_iTunes_ReadAsyncUSBCPort(const ClientPtr& client);
// The control connection's reassembly: takes the next whole message (header and all its
// message_length bytes) from the front of the queue: 1 a port request in *info; 0 not complete
// yet (nothing taken); -2 a message whose body is under 8 bytes, taken and to be dropped; -1 a
// message_length over 1,048,566, nothing taken, the connection must close. *messageLength gets
// the header's length once known.
int ZelnorCore_USB_TakeControlMessage(boost::circular_buffer<uint8_t>& queue, USBC_CON_INFO* info,
                                      uint32_t* messageLength);
int ZelnorCore_Adb_USBC_Dispacher(const USBC_CON_INFO& info, const ClientPtr& client);
int ZelnorCore_iTunes_USBC_Dispatcher(const USBC_CON_INFO& info, const ClientPtr& client);
// Write completion of an answer, keep-alive or usbmuxd request; releases the packet (pool).
void ZelnorCore_Adb_OnWrite(const boost::system::error_code& error, uint8_t* packet, const ClientPtr& client);
void ZelnorCore_iTunes_OnWrite(const boost::system::error_code& error, uint8_t* packet, const ClientPtr& client);

// ---- adb transport -----------------------------------------------------------------------

void ZelnorCore_Adb_EnumDeviceThread();
// Clears the scan's run flag, signals DeviceChangeEvent and joins the scan.
void ZelnorCore_Adb_StopScan();
int ZelnorCore_Adb_GetDeviceList();
// adb's device list: the serials in state "device" into *serials; 0, or -130 when a listed
// device is in another state.
int ZelnorCore_Adb_ParseDeviceList(const char* text, size_t size, std::vector<std::string>* serials);
bool ZelnorCore_Adb_IsDeviceListChanged();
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

// ---- usbmuxd transport -------------------------------------------------------------------

int ZelnorCore_USB_PrepareAppleDevice();
// A record whose stream socket (not yet connected) and stream endpoint lead to usbmuxd.
int ZelnorCore_iTunes_MuxdConnectionNew(ConnectionPtr* out, boost::asio::io_context& service);
void ZelnorCore_iTunse_MuxdPortOpen();
void ZelnorCore_iTunes_MuxdOpenThreadCleanUp();
int ZelnorCore_iTunes_EnumDevices();
int ZelnorCore_iTunes_Dispatcher(const uint8_t* payload, size_t size, uint32_t message);
bool GetDeviceListFromxml(const uint8_t* payload, size_t size, int* deviceStatus, USBInfo* info);
bool GetResultFromxml(const uint8_t* payload, size_t size, long* number);
// The listening connection's reassembly: appends bytes to the ring and hands out every complete
// message in order; -1 when bytes cannot be kept (the ring is smaller than a message).
using MuxdMessageHandler = std::function<void(const uint8_t* payload, size_t size, uint32_t message)>;
int ZelnorCore_iTunes_MuxdStreamFeed(boost::circular_buffer<uint8_t>& ring, const uint8_t* bytes, size_t count,
                                     const MuxdMessageHandler& handle);
// The texts behind the Listen and Connect headers.
std::string ZelnorCore_iTunes_ListenText();
std::string ZelnorCore_iTunes_ConnectText(const std::string& usbDeviceId, int32_t devicePort);
// A complete reply to Connect (header and plist): 0 when the tunnel stands, -1 otherwise.
int ZelnorCore_iTunes_ReadConnectReply(const uint8_t* reply, size_t size);
bool ZelnorCore_iTunes_IsAppleDeviceConnected();
int ZelnorCore_iTunes_ReconnectMuxd();
int ZelnorCore_iTunes_SetForwarding(const ClientPtr& client, const ConnectionPtr& connection,
                                    const std::string& usbDeviceId, int32_t devicePort);
int ZelnorCore_iTunes_OpenUSBCPort(const ClientPtr& client);
int ZelnorCore_iTunes_VelmarPortMuxdConnectionNew(const ClientPtr& client, ConnectionPtr* out, int32_t socketType);
int ZelnorCore_iTunes_ConnectVelmarCPort(const ClientPtr& client, int32_t socketType, int32_t devicePort);
int ZelnorCore_iTunes_ConnectedDeviceEvent(const USBInfo& info);
int ZelnorCore_iTunes_DisconnectedDeviceEvent(const std::string& usbDeviceId);
// Closes the listening connection to usbmuxd (its pending read then fails).
void ZelnorCore_Socket_DisconnectMuxdConnection();
// Closes and forgets it, so that nothing listens anew (shutdown).
void ZelnorCore_iTunes_ForgetMuxdConnection();
void disable_apple_devices();
void enable_apple_devices();
