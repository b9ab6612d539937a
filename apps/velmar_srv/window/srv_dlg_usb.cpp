// USB transports. Hooks until they come.
#include "srv_dlg.h"

// HOOK CVelmar_SrvDlg::ProcessUSBMUXDMessage: the usbmuxd threads' messages.
LRESULT CVelmar_SrvDlg::ProcessUSBMUXDMessage(UINT, WPARAM, LPARAM, std::unique_ptr<SrvPosted>) { return 0; }
// HOOK CVelmar_SrvDlg::ProcessUSBADBMessage: the adb threads' messages.
LRESULT CVelmar_SrvDlg::ProcessUSBADBMessage(UINT, WPARAM, LPARAM, std::unique_ptr<SrvPosted>) { return 0; }
// HOOK CVelmar_SrvDlg::ProcessDeviceChange: a USB device came or went.
void CVelmar_SrvDlg::ProcessDeviceChange(WPARAM, LPARAM) {}
// HOOK CVelmar_SrvDlg::RegisterUsbDeviceNotification: USB device notifications; succeeds.
BOOL CVelmar_SrvDlg::RegisterUsbDeviceNotification() { return TRUE; }
// HOOK CVelmar_SrvDlg::UnregisterUsbDeviceNotification: ends them.
void CVelmar_SrvDlg::UnregisterUsbDeviceNotification() {}
// HOOK CVelmar_SrvDlg::CheckAppleMobileDeviceService: logs whether Apple's service is there.
void CVelmar_SrvDlg::CheckAppleMobileDeviceService() {}
// HOOK CVelmar_SrvDlg::StartUSBMUXD_ServiceCheckThread: the Apple service watch.
void CVelmar_SrvDlg::StartUSBMUXD_ServiceCheckThread() {}
// HOOK CVelmar_SrvDlg::CloseUSBThreads: the usbmuxd and adb threads' end.
void CVelmar_SrvDlg::CloseUSBThreads() {}
// HOOK CVelmar_SrvDlg::GetUSBMUXDDeviceRecord: the index of the usbmuxd device's record; none.
int CVelmar_SrvDlg::GetUSBMUXDDeviceRecord(uint32_t) { return -1; }
