// The Android device transport: adb lists the attached devices and forwards local TCP ports to
// the tablet's ports. The enumeration thread reports devices that come and go; one connect
// thread per device keeps the forwarded control connection (device port 5110) and answers the
// tablet's CONNECT_PORT requests with a forward and a connection of that port type.
//
// adb is found by zelnor_adb_tools' locator and always runs with an argument vector: serials
// come from the device and never pass through a shell. A forward runs to its end (bounded)
// before anything connects to it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "srv_bool.h"
#include "srv_post.h"
#include "srv_thread.h"
#include "srv_usb.h"

inline constexpr int32_t kSrvAdbControlDevicePort = 5110;
// How long ExecuteProcess waits for adb's device listing.
inline constexpr std::chrono::milliseconds kSrvAdbListLimit{5000};
// The longest serial a record keeps (the record's 100 UTF-16 characters with their end).
inline constexpr size_t kSrvAdbMaxSerial = 99;

// Runs program with args (no shell) in folder, its stdout into stdoutFile (empty: discarded),
// and waits up to limit. TRUE with *exitCode once it ended; FALSE (logged) when it could not
// start or did not end in time (it is left to end on its own).
BOOL ExecuteProcess(const std::string& folder, const std::string& program, const std::vector<std::string>& args,
                    const std::string& stdoutFile, int* exitCode, std::chrono::milliseconds limit = kSrvAdbListLimit);

// "adb devices" in folder, its output in folder/devices.txt. FALSE (logged) when adb is not
// found, cannot run, or exits with a code other than 0.
BOOL LaunchAdbDevices(const std::string& logFolder);
// The serials adb lists now (every state counts), through devices.txt in the log folder. TRUE
// when at least one serial was found.
BOOL GetDeviceListFromCmdLine(std::vector<std::string>* serials);

// A free local TCP port (bound to port 0 on any address, read back, closed), or -1.
int FindFreeLocalPort();
// FindFreeLocalPort, or when that fails a random port in 49152-65534.
int ChooseLocalPort();

// One entry of a comparison of two listings.
struct __ADB_ENUM_DEVICE_INFO {
  std::string serial;
  uint32_t status = 0;  // 1 connected (appeared), 0 disconnected (went away)
};
// current against previous, serials compared without case. TRUE when *out is not empty.
BOOL DiffAdbDeviceLists(const std::vector<std::string>& current, const std::vector<std::string>& previous,
                        std::vector<__ADB_ENUM_DEVICE_INFO>* out);

// The port type's name for the logs ("UNKNOWN" for any other).
const char* GetPortTypeName(uint32_t type);

// adb start-server; adb -s SERIAL forward tcp:LOCAL tcp:DEVICE; adb forward --remove tcp:LOCAL.
// Each runs to its end, bounded by the core's adb limit; FALSE (logged) when adb is not found,
// cannot run, does not end in time or exits with a code other than 0.
BOOL StartAdbServer();
BOOL adb_forward(const std::string& serial, int localPort, int devicePort);
BOOL adb_removeForward(int localPort);

// What the connect thread and the window share of one device: set by the enumeration thread,
// the port type's local ports by the connect thread.
struct SrvAdbDevice {
  std::string serial;
  int32_t usbcLocalPort = 0;  // forwarded to device port 5110
  int32_t usbcRemotePort = kSrvAdbControlDevicePort;
  // The local port forwarded for each port type 2 to 6 (index type - 2), 0 for none.
  std::array<std::atomic<int32_t>, 5> localPorts{};

  // The local ports to remove at close, in the order control forward, control, cursor, data,
  // HID, sound; ports of 0 left out.
  std::vector<int32_t> ForwardsInCloseOrder() const;
};

// The record the enumeration thread posts with UM_SRV_USBADB_CONNECTED (the device) and with
// UM_SRV_USBADB_DISCONNECTED (the serial alone). The window keeps it: it starts and stops the
// connect thread, owns the port sockets posted to it and removes the forwards at close.
struct SrvAdbDeviceRecord final : SrvPosted {
  SrvAdbDeviceRecord();
  ~SrvAdbDeviceRecord() override;

  std::shared_ptr<SrvAdbDevice> device;
  SrvThread connectThread;  // its stop is the connect thread's stop flag
  // The posted sockets of port types 2 to 6 the window took (index type - 2), -1 for none.
  std::array<int, 5> portSockets{-1, -1, -1, -1, -1};
};

// m_hUSBDeviceEvent: auto-reset, set on every USB arrival and removal.
class SrvUsbDeviceEvent {
 public:
  void Set();
  // True when it was set within limit (and clears it); false on time-out.
  bool Wait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// What the adb threads use of the main dialog; it outlives them.
struct SrvAdbLinks {
  SrvWindowPoster* poster = nullptr;
  SrvUsbHost* host = nullptr;
  // Null when the USB notification could not be registered: then the thread lists every second.
  std::shared_ptr<SrvUsbDeviceEvent> deviceEvent;
};

// USBADB_EnumerateThread: lists the devices, forwards a control port for each new one and
// posts the changes, until run stops.
void USBADB_EnumerateThread(SrvThreadRun& run, const SrvAdbLinks& links);
// USBADB_ConnectThread: one device's control connection, until run stops. Closes the control
// socket and every socket it has not posted when it ends.
void USBADB_ConnectThread(SrvThreadRun& run, const SrvAdbLinks& links, std::shared_ptr<SrvAdbDevice> device);
// Starts the record's connect thread. false when it could not be started.
bool SrvAdbStartConnectThread(SrvAdbDeviceRecord& record, const SrvAdbLinks& links);
