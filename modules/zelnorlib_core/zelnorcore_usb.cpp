// The USB device manager. (Being built: neutral bodies until then.)
#include "zelnorcore_usb.h"

int ZelnorCore_USB_Init() { return 0; }
void ZelnorCore_USB_DispatcherThread() {}
void ZelnorCore_USB_Prepare() {}
int ZelnorCore_Adb_RegisterNotification() { return 0; }
int ZelnorCore_USB_DeviceCreate(int32_t, const USBInfo&) { return 0; }
int ZelnorCore_Adb_CleanupDevice(const std::string&) { return -50; }
int ZelnorCore_iTunes_CleanupDevice(const std::string&) { return -50; }
void ZelnorCore_Adb_USBC_MonitoringThread(ClientPtr) {}
void ZelnorCore_iTunes_USBC_MonitoringThread(ClientPtr) {}
int ZelnorCore_Adb_ReadAsyncUSBCPort(const ClientPtr&) { return -1; }
int ZelnorCore_iTunes_ReadAsyncUSBCPort(const ClientPtr&) { return -1; }
int ZelnorCore_Adb_USBC_Dispacher(const USBC_CON_INFO&, const ClientPtr&) { return -1; }
int ZelnorCore_iTunes_USBC_Dispatcher(const USBC_CON_INFO&, const ClientPtr&) { return -1; }
void ZelnorCore_Adb_OnWrite(const boost::system::error_code&, uint8_t* packet, const ClientPtr&) {
  BufferPool::free(packet);
}
void ZelnorCore_iTunes_OnWrite(const boost::system::error_code&, uint8_t* packet, const ClientPtr&) {
  BufferPool::free(packet);
}
