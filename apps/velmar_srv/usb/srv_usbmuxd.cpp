// The usbmuxd threads: the service watch, the enumeration and the connect thread per device;
// the device records and the Apple-device controls of nxvdrsvc.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "service/service.h"
#include "srv_log.h"
#include "srv_receive.h"
#include "srv_usbmuxd.h"
#include "velmar/velmar_protocol.h"

namespace usbmux = zelnor::usbmux;
using namespace std::chrono_literals;

namespace {

// The service watch's states, as the service manager gives them.
constexpr int kServiceStopped = 1;
constexpr int kServiceRunning = 4;

constexpr uint32_t kControlDisableAppleDevices = 132;
constexpr uint32_t kControlEnableAppleDevices = 133;
constexpr const char* kAppleControlService = "nxvdrsvc";

// This bounds how long StopConnectThread waits for a connect thread to end. The waits inside that
// thread take the run's stop descriptor or go through run.Sleep, so a stop can cut them short.
constexpr auto kConnectThreadStopWait = 5000ms;

// Base 0 lets the text carry its own radix: "4776" and "0x12a8" both give 4776, while a leading 0
// means octal, so "012" gives 10. Text without digits, the empty string included, gives 0.
uint32_t Number(const std::string& text) { return uint32_t(std::strtoul(text.c_str(), nullptr, 0)); }

// The exchange takes the descriptor out and leaves -1 in one atomic step, so two calls on the same
// slot cannot both close it. A slot that already holds -1 is left as it is.
void CloseSocket(std::atomic<int>& slot) {
  const int fd = slot.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// The answer to a CONNECT_PORT: the request's first six header bytes, length 5, the result.
// Sent as 10 bytes, then 5. False when either send failed (logged).
bool SendConnectPortAnswer(int fd, const VELMAR_HEADER& request, uint8_t result, int32_t error) {
  uint8_t answer[VELMAR_RESPONSE_PACKET_SIZE];
  VelmarStore(answer, request);
  // Storing the request put its own payload length into the header, so bytes 6 to 9 are
  // overwritten here with 5, one result byte and a four-byte error. The type bytes before them
  // stay, which lets the tablet match the answer to its request.
  VelmarStore(answer + 6, uint32_t(sizeof(VELMAR_RESPONSE_RESULT)));
  VelmarStore(answer + VELMAR_HEADER_SIZE, VELMAR_RESPONSE_RESULT{result, error});
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
  // that would end the process. A short send counts as failure too, because the tablet could no
  // longer find the message boundary.
  ssize_t ret = ::send(fd, answer, VELMAR_HEADER_SIZE, MSG_NOSIGNAL);
  if (ret != ssize_t(VELMAR_HEADER_SIZE)) {
    WriteLog(L"[USBMUXD_ConnectThread] send_buf, header, ret: %d\n", int(ret));
    return false;
  }
  ret = ::send(fd, answer + VELMAR_HEADER_SIZE, sizeof(VELMAR_RESPONSE_RESULT), MSG_NOSIGNAL);
  if (ret != ssize_t(sizeof(VELMAR_RESPONSE_RESULT))) {
    WriteLog(L"[USBMUXD_ConnectThread] send_buf, result, ret: %d\n", int(ret));
    return false;
  }
  return true;
}

// The three steps depend on each other: connect to the manager, open the service, send the
// control. A failure in the first two is logged and returns at once, without the pause. The
// function argument serves the log lines alone.
void AppleDevicesControl(uint32_t code, const wchar_t* function) {
  auto manager = zelnor::platform::CreateServiceManager();
  if (const uint32_t err = manager->Connect()) {
    WriteLog(L"[%s] OpenSCManager error, lastError: 0x%08x\n", function, err);
    return;
  }
  if (const uint32_t err = manager->OpenService(kAppleControlService)) {
    WriteLog(L"[%s] OpenService error, lastError: 0x%08x\n", function, err);
    return;
  }
  const auto result = manager->Control(kAppleControlService, code);
  WriteLog(L"[%s] ControlService, code: %d, fRet: %d, serviceStatus.dwCurrentState: 0x%08x, lastError: 0x%08x\n",
           function, int(code), result.ok ? 1 : 0, result.currentState, result.lastError);
  // The pause follows a refused control as well as an accepted one, and it blocks the calling
  // thread.
  std::this_thread::sleep_for(500ms);
}

}  // namespace

// ---- device records -----------------------------------------------------------------------

SrvUsbmuxdDeviceRecord::~SrvUsbmuxdDeviceRecord() { StopConnectThread(); }

// The thread object is dropped whatever Stop returned, so a second call, such as the destructor's
// after an explicit stop, finds nothing and reports kNotRunning.
SrvThread::StopResult SrvUsbmuxdDeviceRecord::StopConnectThread() {
  if (!connectThread) return SrvThread::StopResult::kNotRunning;
  const SrvThread::StopResult result = connectThread->Stop();
  connectThread.reset();
  return result;
}

int SrvUsbmuxdParseDeviceMessage(const uint8_t* payload, size_t size, SrvUsbmuxdDevice* out) {
  usbmux::DeviceMessage message;
  // Both tests come before the first write to out, so a caller that gets 0 still has its record
  // unchanged.
  if (!usbmux::ReadDeviceMessage(payload, size, &message) || message.status == 0) return 0;
  out->device_id = Number(message.deviceId);
  // The cast keeps the low 16 bits, the width of a USB product id.
  out->product_id = uint16_t(Number(message.productId));
  out->serial_number = message.serialNumber.substr(0, 255);
  out->location_id = Number(message.locationId);
  return message.status;
}

// ---- the service watch --------------------------------------------------------------------

void SrvUsbmuxdServiceCheckThread(SrvThreadRun& run, const SrvUsbmuxdLinks& links) {
  // Zero is neither kServiceStopped nor kServiceRunning, so the first probe is recorded without a
  // message. If the probes then give 4, 4, 1, one message is posted, at the third, and it is the
  // STOPPED one.
  int recorded = 0;  // nothing looked at yet
  while (run.KeepRunning()) {
    const int fd = SrvUsbmuxdConnectSocket();
    // The state is inferred from a trial connection, which is closed at once. Both failure values
    // of SrvUsbmuxdConnectSocket, -1 and -2, count as stopped.
    const int state = fd >= 0 ? kServiceRunning : kServiceStopped;
    if (fd >= 0) ::close(fd);
    if (recorded != 0 && state != recorded) {
      WriteLog(L"[USBMUXD_ServiceCheckThread] dwPrevState: %d, dwCurrentState: %d\n", recorded, state);
      links.poster->PostMessage(state == kServiceRunning ? UM_SRV_USBMUXD_SERVICE_RUNNING : UM_SRV_USBMUXD_SERVICE_STOPPED,
                                0, 0);
    }
    recorded = state;
    run.Sleep(1000ms);
  }
}

// ---- the enumeration ----------------------------------------------------------------------

void SrvUsbmuxdEnumerateThread(SrvThreadRun& run, const SrvUsbmuxdLinks& links) {
  WriteLog(L"[USBMUXD_EnumerateThread] ==> thread started\n");
  // While fd is -1 there is no subscription. Once a Listen has been accepted the descriptor stays
  // open across rounds, and later rounds go straight to receiving.
  int fd = -1;
  uint32_t connections = 0;
  // Used after a failure on an open connection. Setting fd to -1 makes the next round connect and
  // send Listen again, and the pause keeps a failing daemon from being retried in a tight loop.
  auto startOver = [&] {
    ::close(fd);
    fd = -1;
    run.Sleep(1000ms);
  };
  while (run.KeepRunning()) {
    if (fd < 0) {
      fd = SrvUsbmuxdConnectSocket();
      if (fd < 0) {
        fd = -1;
        run.Sleep(1000ms);
        continue;
      }
      // The tag pairs the Listen with its Result. It rises with each new connection, starting at
      // 1, and is separate from the counter usbmuxd_connect uses.
      const uint32_t tag = ++connections;
      int ret = SrvUsbmuxdSendPacket(fd, usbmux::ListenText(kSrvUsbmuxdBundleId), tag);
      if (ret < 0) {
        WriteLog(L"[USBMUXD_EnumerateThread] error: send_listen_packet, ret: %d\n", ret);
        startOver();
        continue;
      }
      long result = -1;
      ret = SrvUsbmuxdGetResult(fd, tag, &result, run.StopFd());
      // A return of 0, when no matching Result came, needs no test of its own: result is then
      // still -1, so the second condition catches it.
      if (ret < 0 || result != 0) {
        WriteLog(L"[USBMUXD_EnumerateThread] error: usbmuxd_get_result, ret: %d, ulResult: %d\n", ret, int(result));
        startOver();
        continue;
      }
    }
    SrvUsbmuxdPacket packet;
    const int ret = SrvUsbmuxdReceivePacket(fd, 1000, &packet, run.StopFd());
    // Zero means a quiet second or a stop request, and neither is an error. The subscription stays
    // open, and the loop condition decides whether to go on.
    if (ret == 0) {
      run.Sleep(1000ms);
      continue;
    }
    if (ret < 0) {
      WriteLog(L"[USBMUXD_EnumerateThread] error: receive_packet, ret: %d\n", ret);
      startOver();
      continue;
    }
    if (packet.header.message != usbmux::kMessagePlist) {
      WriteLog(L"[USBMUXD_EnumerateThread] message: %d, not supported\n", int(packet.header.message));
      // The whole message has been consumed, so the stream is still in step and the connection can
      // be kept.
      continue;
    }
    // The record is made before the message is understood because parsing fills its device
    // directly. If the status turns out to be 0, it is destroyed here without having been posted.
    auto record = std::make_unique<SrvUsbmuxdDeviceRecord>();
    const int status = SrvUsbmuxdParseDeviceMessage(packet.payload.data(), packet.payload.size(), record->device.get());
    if (status == 0) continue;
    // The id is copied out now because the record is moved into the message below.
    const uint32_t id = record->device->device_id;
    WriteLog(L"[USBMUXD_EnumerateThread] message: %d, deviceStatus: %s, device_id: %d, product_id: %d\n",
             int(packet.header.message), status == 1 ? L"attached" : L"detached", int(id),
             int(record->device->product_id));
    if (status == 1) {
      // usbmuxd reports the devices already attached after each new Listen, so a reconnect repeats
      // them. Without this test the window would get a second record for a device it holds.
      if (links.host->HasUsbmuxdRecord(id)) {
        WriteLog(L"[USBMUXD_EnumerateThread] device_id: %d, already in list. no need to process it\n", int(id));
        continue;
      }
      links.poster->PostMessage(UM_SRV_USBMUXD_ATTACHED, id, 0, std::move(record));
    } else {
      // A detach is posted without asking the host. The record with it is a fresh one that has no
      // connect thread, so destroying it stops nothing.
      links.poster->PostMessage(UM_SRV_USBMUXD_DETACHED, id, 0, std::move(record));
    }
  }
  WriteLog(L"[USBMUXD_EnumerateThread] <== thread finished\n");
  if (fd >= 0) ::close(fd);
}

// ---- the connect thread -------------------------------------------------------------------

namespace {

// What the connect thread does after a message: take the next one, close the control socket and
// connect again, or leave its loop for good.
enum class Served { kGoOn, kControlLost, kEnd };

// One whole message from the tablet's control connection.
Served ServeMessage(SrvThreadRun& run, const SrvUsbmuxdLinks& links, SrvUsbmuxdDevice& device, const SrvPacket& packet,
                    bool* refused) {
  SrvUsbHost& host = *links.host;
  const uint32_t id = device.device_id;
  const int control = device.control_socket.load();
  const uint32_t active = host.ActiveDeviceId();
  // Example: with device 7 active and connected, a message from device 9 is refused, while one
  // from device 7 passes. An active id of 0 means no USB device holds the claim. The flag belongs
  // to the calling thread and is not cleared here, so one refusal holds for the rest of that
  // thread, across reconnects too.
  if ((active != 0 && active != id && host.UsbDeviceConnected()) || host.TabletConnected() || host.GoogleConnected())
    *refused = true;
  if (*refused) {
    WriteLog(L"[USBMUXD_ConnectThread] other client is connected\n");
    WriteLog(L"[USBMUXD_ConnectThread] m_bConnected: %d, m_fGoogleConnected: %d, m_fUSBMUXDConnected: %d, "
             L"active_device_id: %d, device_id: %d\n",
             int(host.TabletConnected()), int(host.GoogleConnected()), int(host.UsbDeviceConnected()), int(active),
             int(id));
    // This comes before the message type is looked at, so whatever whole message a refused tablet
    // sends gets this answer.
    return SendConnectPortAnswer(control, packet.header, 0, VELMAR_ERROR_OTHER_DEVICE_CONNECTED) ? Served::kGoOn
                                                                                                 : Served::kControlLost;
  }
  // The claim is made on the first message that is not refused, whatever its type, and not when
  // the control tunnel opens.
  host.ClaimUsbmuxd(id);
  host.DisableAutoConnectControls(TRUE);
  // Other messages, and a request too short for its two 32-bit fields, are passed over without an
  // answer.
  if (packet.header.major_type != VELMAR_MAJOR_REQUEST || packet.header.minor_type != VELMAR_MINOR_CONNECT_PORT ||
      packet.payload.size() < 8)
    return Served::kGoOn;
  const uint32_t port = VelmarLoad<uint32_t>(packet.payload.data());
  const uint32_t type = VelmarLoad<uint32_t>(packet.payload.data() + 4);
  // Besides refusing unknown types, this check keeps the index into port_sockets within 0 to 4.
  // The tablet gets no answer; it sees its control connection close when the thread ends.
  if (type < VELMAR_PORT_TYPE_CONTROL || type > VELMAR_PORT_TYPE_CURSOR) {
    WriteLog(L"[USBMUXD_ConnectThread] pSocketPtr == NULL\n");
    return Served::kEnd;
  }
  if (!run.Sleep(200ms)) return Served::kEnd;
  // A port above 65535 counts as a failed connect. Without the test the cast would wrap, and 65537
  // would open port 1.
  const int tunnel = port <= 0xFFFF ? usbmuxd_connect(uint16_t(port), id, run.StopFd()) : -1;
  // Types start at 2, so type 4 uses slot 2.
  std::atomic<int>& slot = device.port_sockets[type - VELMAR_PORT_TYPE_CONTROL];
  slot.store(tunnel);
  WriteLog(L"[USBMUXD_ConnectThread] usbmuxd_connect, device_id: %d, port: %d, type: %d, ret: %d\n", int(id), int(port),
           int(type), tunnel);
  if (tunnel < 0) host.SetUSBMUXDConnected(FALSE);
  if (!SendConnectPortAnswer(control, packet.header, tunnel >= 0 ? 1 : 0, 0)) {
    // Never handed over: still ours.
    int expected = tunnel;
    // The exchange succeeds only if the slot still holds this tunnel. The descriptor is then
    // closed and its number does not linger in the shared record.
    if (tunnel >= 0 && slot.compare_exchange_strong(expected, -1)) ::close(tunnel);
    return Served::kControlLost;
  }
  // The post comes after the answer went out in full, so a tunnel the tablet was not told about
  // never reaches the window. From here on this thread leaves the descriptor alone.
  if (tunnel >= 0)
    links.poster->PostMessage(UM_SRV_USBMUXD_PORT_CONNECTED, type, tunnel, std::make_unique<SrvPostedSocket>(tunnel));
  return Served::kGoOn;
}

}  // namespace

void SrvUsbmuxdConnectThread(SrvThreadRun& run, const SrvUsbmuxdLinks& links,
                             const std::shared_ptr<SrvUsbmuxdDevice>& device) {
  device->control_socket.store(-1);
  WriteLog(L"[USBMUXD_ConnectThread] ==> thread started\n");
  // The count includes this device's own record if the window has stored it, hence the test for
  // more than one.
  if (const size_t count = links.host->UsbmuxdRecordCount(); count > 1) {
    WriteLog(L"[USBMUXD_ConnectThread] m_arrUSBMUXDDeviceRecord count: %d, wait some time\n", int(count));
    run.Sleep(2000ms);
  }
  bool refused = false;
  int errors = 0;
  // The reader lives outside the loop because a message may arrive over several receives, and it
  // has to keep the incomplete part between them.
  SrvReceiveState reader(kSrvUsbmuxdControlPort);
  bool end = false;
  while (!end && run.KeepRunning()) {
    int control = device->control_socket.load();
    if (control < 0) {
      control = usbmuxd_connect(kSrvUsbmuxdControlPort, device->device_id, run.StopFd());
      if (control < 0) {
        run.Sleep(1000ms);
        continue;
      }
      device->control_socket.store(control);
      // A half message left from the previous connection would otherwise be joined to the first
      // bytes of the new one.
      reader.Reset();
    }
    const int ready = SrvUsbmuxdCheckFd(control, 1000, run.StopFd());
    if (ready == -2) break;
    uint8_t buffer[1024];
    // The preset covers ready == -1: recv is then skipped, and the failed wait goes down the same
    // path as a failed receive.
    ssize_t n = -1;
    if (ready == 1) {
      do {
        n = ::recv(control, buffer, sizeof buffer, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
    }
    // Nothing to read is not a failure, so the error count is left alone. ready is tested first
    // because errno means nothing after a time-out.
    if (ready == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      run.Sleep(1000ms);
      continue;
    }
    if (n <= 0) {
      if (n == 0) std::fprintf(stderr, " fd=%d recv returned 0\n", control);
      ++errors;
      run.Sleep(1000ms);
      // The connection survives ten failures in a row. The eleventh, after about eleven seconds of
      // pauses, closes it, and the next round connects anew. An end of stream (n == 0) counts the
      // same way as an error.
      if (errors > 10) {
        CloseSocket(device->control_socket);
        errors = 0;
      }
      continue;
    }
    errors = 0;
    // One receive can complete several messages, or none. After kControlLost or kEnd the remaining
    // ones are dropped, since their connection is being given up.
    for (const SrvMessage& message : reader.Feed(std::span<const uint8_t>(buffer, size_t(n)))) {
      const Served served = ServeMessage(run, links, *device, *message.packet, &refused);
      if (served == Served::kEnd) {
        end = true;
        break;
      }
      if (served == Served::kControlLost) {
        CloseSocket(device->control_socket);
        break;
      }
    }
  }
  WriteLog(L"[USBMUXD_ConnectThread] <== thread finished\n");
  // Covers the ways out that leave the socket open, such as a stop or kEnd. After kControlLost the
  // slot is already -1 and nothing happens.
  CloseSocket(device->control_socket);
}

bool SrvUsbmuxdStartConnectThread(SrvUsbmuxdDeviceRecord& record, const SrvUsbmuxdLinks& links) {
  // The old thread is stopped first, because two threads on one device would share its
  // control_socket slot.
  record.StopConnectThread();
  record.connectThread = std::make_unique<SrvThread>(
      SrvThread::Names{L"USBMUXD_ConnectThread", L"pConnectThread", "usbmuxd_conn"}, kConnectThreadStopWait);
  // The lambda holds copies of both links and a shared pointer to the device, and no reference to
  // the record. The record can therefore go away without taking the thread's data with it.
  return record.connectThread->Start(
      [links, device = record.device](SrvThreadRun& run) { SrvUsbmuxdConnectThread(run, links, device); });
}

// ---- nxvdrsvc's Apple-device controls -----------------------------------------------------

void disable_apple_devices() { AppleDevicesControl(kControlDisableAppleDevices, L"disable_apple_devices"); }

void enable_apple_devices() { AppleDevicesControl(kControlEnableAppleDevices, L"enable_apple_devices"); }
