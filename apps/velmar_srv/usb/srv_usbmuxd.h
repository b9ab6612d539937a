// The server's own client of usbmuxd (Apple's mobile-device multiplexer): the service watch,
// the enumeration thread that reports devices as they attach and detach, one connect thread per
// device that keeps a tunnel to the tablet's USB control port (5110) and opens the tunnels the
// tablet asks for, and usbmuxd_connect, which the screen and cursor threads use too.
//
// usbmuxd is reached where USBMUXD_SOCKET_ADDRESS says (zelnor_usbmux). Every message carries
// the 16-byte header; requests are XML property lists, replies are read with libxml2.
//
// Ownership: a connect thread owns its control socket and every port socket until it posts it
// (UM_SRV_USBMUXD_PORT_CONNECTED, in an SrvPostedSocket); it closes what it still owns when it
// ends. Device records are owned objects: the enumeration thread posts a new one with
// UM_SRV_USBMUXD_ATTACHED and the window keeps it; destroying a record stops its connect thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "srv_post.h"
#include "srv_send_retry.h"  // kSrvUsbmuxdDataPort, kSrvUsbmuxdCursorPort
#include "srv_thread.h"
#include "srv_usb.h"
#include "usbmux.h"

// The tablet application's USB control port.
inline constexpr uint16_t kSrvUsbmuxdControlPort = 5110;
// Our bundle identifier in the Listen request.
inline constexpr const char* kSrvUsbmuxdBundleId = "com.quorvel.velmarsrv";

// ---- the wire ----------------------------------------------------------------------------

// connect_socket: a new stream connection to usbmuxd. The socket, -1 when the address, the
// socket or its option fails, -2 when the connection is refused (the socket closed).
int SrvUsbmuxdConnectSocket();
// check_fd: waits up to timeoutMs (0: no limit) for fd to be readable, repeating on EINTR.
// 1 readable, 0 time-out, -1 error; -2 when stopFd (when not -1) became readable first.
int SrvUsbmuxdCheckFd(int fd, int timeoutMs, int stopFd = -1);
// SendMuxPacket: the header {16 + payload length, 1, 8, tag} and the text. The length, or -1
// ("ERROR: could not send packet header", or the payload not sent whole); the caller closes fd.
int SrvUsbmuxdSendPacket(int fd, const std::string& text, uint32_t tag);

struct SrvUsbmuxdPacket {
  zelnor::usbmux::Header header;
  std::vector<uint8_t> payload;
};
// receive_packet: one whole message. Its length; 0 when nothing came within timeoutMs; -11 at
// the end of the stream; -77 for a payload that did not come whole within 5000 ms; -90 for a
// length outside 16 .. 1 MiB (the stream is out of step); another negative errno on an error.
// A header is read whole (it may come in pieces).
int SrvUsbmuxdReceivePacket(int fd, int timeoutMs, SrvUsbmuxdPacket* out, int stopFd = -1);
// usbmuxd_get_result: one message within 5000 ms. 1 when it is the Result of that tag (*result
// its code: the plist's Number, or a binary result's first 32-bit value), 0 when it is not,
// -71 for a short message or another type, negative when receiving failed. *result is -1
// unless a Result of that tag came.
int SrvUsbmuxdGetResult(int fd, uint32_t tag, long* result, int stopFd = -1);
// usbmuxd_connect: a connection to usbmuxd turned into a tunnel to the device's port, or -1.
// One at a time in the process; the connect tag counts up inside that lock. stopFd ends the
// waits early.
int usbmuxd_connect(uint16_t devicePort, uint32_t deviceId, int stopFd = -1);
// The connect tag of the last usbmuxd_connect.
uint32_t SrvUsbmuxdConnectTag();

// ---- device records -----------------------------------------------------------------------

// What a device's connect thread shares with the window (the sockets it opened).
struct SrvUsbmuxdDevice {
  uint32_t device_id = 0;
  uint16_t product_id = 0;
  std::string serial_number;  // at most 255 characters
  uint32_t location_id = 0;
  // The tunnel to port 5110, -1 when none. The connect thread's alone.
  std::atomic<int> control_socket{-1};
  // The last tunnel opened for each port type 2 (CONTROL) .. 6 (CURSOR), -1 when none. The
  // descriptor is the window's once posted.
  std::array<std::atomic<int>, 5> port_sockets{-1, -1, -1, -1, -1};
};

// __USBMUXD_DEVICE_RECORD: one attached device, as the window keeps it.
struct SrvUsbmuxdDeviceRecord final : SrvPosted {
  SrvUsbmuxdDeviceRecord() : device(std::make_shared<SrvUsbmuxdDevice>()) {}
  // Stops the connect thread (as StopConnectThread).
  ~SrvUsbmuxdDeviceRecord() override;
  std::shared_ptr<SrvUsbmuxdDevice> device;
  std::unique_ptr<SrvThread> connectThread;
  // Sets the thread's stop flag and waits up to timeout for it; the thread closes the
  // sockets it still owns. Nothing to do without a thread.
  SrvThread::StopResult StopConnectThread();
};

// Fills a record from a device report (Attached or Detached). The report's status: 1, 2, or
// 0 (and nothing filled) for another message or a list that cannot be read.
int SrvUsbmuxdParseDeviceMessage(const uint8_t* payload, size_t size, SrvUsbmuxdDevice* out);

// ---- threads ------------------------------------------------------------------------------

// What the threads reach of the window.
struct SrvUsbmuxdLinks {
  std::shared_ptr<SrvUsbHost> host;
  std::shared_ptr<SrvWindowPoster> poster;
};

// USBMUXD_ServiceCheckThread: once a second, whether usbmuxd's address accepts a connection;
// after the first look, a change posts UM_SRV_USBMUXD_SERVICE_RUNNING or _STOPPED.
void SrvUsbmuxdServiceCheckThread(SrvThreadRun& run, const SrvUsbmuxdLinks& links);
// USBMUXD_EnumerateThread: Listen, then Attached records posted (UM_SRV_USBMUXD_ATTACHED,
// wParam the device id, the record with it) unless the window holds that device, Detached
// ones posted (UM_SRV_USBMUXD_DETACHED).
void SrvUsbmuxdEnumerateThread(SrvThreadRun& run, const SrvUsbmuxdLinks& links);
// USBMUXD_ConnectThread for the record's device.
void SrvUsbmuxdConnectThread(SrvThreadRun& run, const SrvUsbmuxdLinks& links,
                             const std::shared_ptr<SrvUsbmuxdDevice>& device);
// Makes the record's connect thread and starts it; false when it could not start.
bool SrvUsbmuxdStartConnectThread(SrvUsbmuxdDeviceRecord& record, const SrvUsbmuxdLinks& links);

// disable_apple_devices, enable_apple_devices: user controls 132 and 133 to nxvdrsvc through
// platform/service, then 500 ms.
void disable_apple_devices();
void enable_apple_devices();
