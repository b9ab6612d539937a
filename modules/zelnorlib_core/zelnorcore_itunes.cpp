// The usbmuxd transport. (Being built: neutral bodies until then.)
#include "zelnorcore_usb.h"

int ZelnorCore_USB_PrepareAppleDevice() { return 0; }
int ZelnorCore_iTunes_MuxdConnectionNew(ConnectionPtr*, boost::asio::io_context&) { return -10; }
void ZelnorCore_iTunse_MuxdPortOpen() {}
void ZelnorCore_iTunes_MuxdOpenThreadCleanUp() {}
int ZelnorCore_iTunes_EnumDevices() { return -1; }
int ZelnorCore_iTunes_Dispatcher(const uint8_t*, size_t, uint32_t) { return 0; }
bool GetDeviceListFromxml(const uint8_t*, size_t, int*, USBInfo*) { return false; }
bool GetResultFromxml(const uint8_t*, size_t, long*) { return false; }
bool ZelnorCore_iTunes_IsAppleDeviceConnected() { return false; }
int ZelnorCore_iTunes_ReconnectMuxd() { return 0; }
int ZelnorCore_iTunes_SetForwarding(const ClientPtr&, const ConnectionPtr&, const std::string&, int32_t) { return -1; }
int ZelnorCore_iTunes_OpenUSBCPort(const ClientPtr&) { return -1; }
int ZelnorCore_iTunes_VelmarPortMuxdConnectionNew(const ClientPtr&, ConnectionPtr*, int32_t) { return -1; }
int ZelnorCore_iTunes_ConnectVelmarCPort(const ClientPtr&, int32_t, int32_t) { return -1; }
int ZelnorCore_iTunes_ConnectedDeviceEvent(const USBInfo&) { return -1; }
int ZelnorCore_iTunes_DisconnectedDeviceEvent(const std::string&) { return -50; }
void ZelnorCore_Socket_DisconnectMuxdConnection() {}
void disable_apple_devices() {}
void enable_apple_devices() {}
