// What the USB transports (usbmuxd for Apple devices, adb for Android ones) share with the main
// dialog: the window as their threads see it, and the sockets they hand over.
//
// Ownership: a connect thread owns its control socket and every port socket until it posts it;
// the window owns the posted ones. A thread closes what it still owns when it ends. A socket
// posted with a message travels in an SrvPostedSocket, so a message that is never handled (the
// window gone, the program ending) closes it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

#include "srv_bool.h"
#include "srv_post.h"

// The connected socket of a port type (UM_SRV_USBMUXD_PORT_CONNECTED,
// UM_SRV_USBADB_PORT_CONNECTED: wParam the port type, lParam the descriptor as well).
struct SrvPostedSocket : SrvPosted {
  explicit SrvPostedSocket(int descriptor) : fd(descriptor) {}
  ~SrvPostedSocket() override {
    if (fd >= 0) ::close(fd);
  }
  SrvPostedSocket(const SrvPostedSocket&) = delete;
  SrvPostedSocket& operator=(const SrvPostedSocket&) = delete;
  // The receiver takes the descriptor; nothing is closed then.
  int Take() {
    const int taken = fd;
    fd = -1;
    return taken;
  }
  int fd = -1;
};

// The main dialog as the USB threads read and change it. Called from their threads: an
// implementation keeps each call whole (the window's members it stands for are changed on the
// window thread too).
class SrvUsbHost {
 public:
  virtual ~SrvUsbHost() = default;

  // m_bConnected: a tablet is admitted (over any transport).
  virtual bool TabletConnected() = 0;
  // m_fGoogleConnected: a tunnel client holds the connection.
  virtual bool GoogleConnected() = 0;
  // m_fUSBDeviceConnected: a USB tablet holds the connection (the claim).
  virtual bool UsbDeviceConnected() = 0;
  // m_active_device_id (usbmuxd) and m_active_device_str (adb): the claiming device.
  virtual uint32_t ActiveDeviceId() = 0;
  virtual std::string ActiveDeviceStr() = 0;

  // The claim for a usbmuxd device: m_active_device_id = deviceId, then SetUSBMUXDConnected(1).
  virtual void ClaimUsbmuxd(uint32_t deviceId) = 0;
  // The claim for an adb device: m_active_device_str = serial, then SetUSBADBConnected(1).
  virtual void ClaimAdb(const std::string& serial) = 0;
  // CVelmar_SrvDlg::SetUSBMUXDConnected / SetUSBADBConnected: 1 claims, 0 gives the claim up.
  virtual void SetUSBMUXDConnected(BOOL on) = 0;
  virtual void SetUSBADBConnected(BOOL on) = 0;

  // CDlgOptGeneral::DisableAutoConnectControls on the option window's General page; queued to
  // the window thread.
  virtual void DisableAutoConnectControls(BOOL disable) = 0;

  // The device records the window holds (m_arrUSBMUXDDeviceRecord, m_arrUSBADBDeviceRecord).
  virtual size_t UsbmuxdRecordCount() = 0;
  virtual bool HasUsbmuxdRecord(uint32_t deviceId) = 0;
  virtual size_t AdbRecordCount() = 0;
};
