// The usbmuxd transport of USB tablets: the listening connection to usbmuxd, its device
// messages and the connections it opens (zelnorcore_itunes.cpp).
#pragma once

#include <boost/circular_buffer_fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "zelnorcore_fwd.h"
#include "zelnorcore_usb.h"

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
