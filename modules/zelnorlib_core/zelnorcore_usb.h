// Tablets on a USB cable: the USB device manager (zelnorcore_usb.cpp); the adb transport is in
// zelnorcore_adb.h, the usbmuxd transport in zelnorcore_itunes.h.
//
// A transport reports an attached device; the manager makes it a client and starts a monitor
// that keeps a control connection to the tablet's port 5110 open; on it the tablet asks for
// its port connections one at a time, and the manager opens each through the transport.
#pragma once

#include <boost/circular_buffer_fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zelnorcore_fwd.h"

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
