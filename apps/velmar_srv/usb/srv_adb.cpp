// The Android device transport (srv_adb.h).
#include "srv_adb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <utility>

#include "adb_tools.h"
#include "dbgout/dbgout.h"
#include "srv_log.h"
#include "srv_receive.h"
#include "velmar/velmar_protocol.h"


namespace {

// LaunchAdbDevices writes this file and GetDeviceListFromCmdLine reads it back from the same
// folder, so both must use the one name.
constexpr const char* kDeviceListFile = "devices.txt";
constexpr size_t kReceiveBufferSize = 1024;
constexpr std::chrono::milliseconds kSecond{1000};

// adb serials are matched without case here, both when listings are compared and when a device is
// checked against the active claim; comparing one of them exactly would make the two disagree.
bool SameSerial(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// adb with args, run to its end within the adb limit; its exit code, or -1 when it did not
// run or end (logged by ExecuteProcess).
int RunAdb(const std::vector<std::string>& args) {
  // A missing adb gives -1, the same as a run that failed, so callers need only test for a result
  // other than 0.
  const std::string adb = ZelnorAdb_Locate();
  if (adb.empty()) return -1;
  std::string folder;
  DlGetLogFolder(&folder);
  int exitCode = -1;
  if (!ExecuteProcess(folder, adb, args, "", &exitCode, kAdbCommandLimit)) return -1;
  return exitCode;
}

// A new connection to 127.0.0.1:port, or -1.
int ConnectLocal(int port) {
  // The range is checked before the cast to 16 bits: 65536 would otherwise turn into port 0. A
  // device whose usbcLocalPort is still 0 is turned away here too.
  if (port <= 0 || port > 65535) return -1;
  // Close-on-exec keeps the descriptor out of the adb processes this program starts; a child that
  // inherited it would hold the connection open after close().
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the whole buffer or returns -1. send() may take only part: of 12 bytes, 8 may go first,
// and the next round starts at p + 8 with 4 left.
int SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the process.
    const ssize_t n = send(fd, p + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  return static_cast<int>(sent);
}

// The answer to a CONNECT_PORT: the request's first six header bytes, length 5, the result.
void SendAnswer(int fd, const VELMAR_HEADER& request, uint8_t result, int32_t error) {
  // Starting from a copy of the request leaves its other header fields as the tablet sent them;
  // only the length changes. A failed send is just logged, and the caller carries on as if the
  // answer had gone out.
  VELMAR_HEADER header = request;
  header.message_length = sizeof(VELMAR_RESPONSE_RESULT);
  const VELMAR_RESPONSE_RESULT body{result, error};
  const int sentHeader = SendAll(fd, &header, sizeof header);
  if (sentHeader < 0) WriteLog(L"[USBADB_ConnectThread] send_buf, header, ret: %d\n", sentHeader);
  const int sentBody = SendAll(fd, &body, sizeof body);
  if (sentBody < 0) WriteLog(L"[USBADB_ConnectThread] send_buf, result, ret: %d\n", sentBody);
}

}  // namespace

BOOL ExecuteProcess(const std::string& folder, const std::string& program, const std::vector<std::string>& args,
                    const std::string& stdoutFile, int* exitCode, std::chrono::milliseconds limit) {
  // TRUE means only that the program started and ended. Its exit code may still be an error, so
  // callers check *exitCode themselves.
  const AdbRunResult run = ZelnorAdb_Run(program, folder, args, stdoutFile, limit, exitCode);
  if (run.spawnError != 0) {
    WriteLog(L"[ExecuteProcess] CreateProcess, ret: %d, lastError: %d (0x%08x)\n", 0, run.spawnError, run.spawnError);
    return FALSE;
  }
  if (!run.ended) {
    WriteLog(L"[ExecuteProcess] error: wfso, ret: %d, lastError: %d (0x%08x)\n", 258, 0, 0);
    return FALSE;
  }
  return TRUE;
}

BOOL LaunchAdbDevices(const std::string& logFolder) {
  const std::string adb = ZelnorAdb_Locate();
  if (adb.empty()) {
    WriteLog(L"[LaunchAdbDevices] error: adb file not found, %S\n", ZelnorAdb_FindPath().c_str());
    return FALSE;
  }
  // Starts at a value other than 0 so that only a code adb really returned can count as success.
  int exitCode = -1;
  const BOOL ran = ExecuteProcess(logFolder, adb, {"devices"}, logFolder + "/" + kDeviceListFile, &exitCode);
  if (!ran || exitCode != 0) {
    WriteLog(L"[LaunchAdbDevices] error: ExecuteProcess, %S, fRet: %d, dwExitCode: %d\n", adb.c_str(), ran, exitCode);
    return FALSE;
  }
  return TRUE;
}

BOOL GetDeviceListFromCmdLine(std::vector<std::string>* serials) {
  // Cleared before anything can fail, so after any FALSE the list is empty and never holds serials
  // from an earlier call.
  serials->clear();
  std::string folder;
  if (!DlGetLogFolder(&folder)) {
    WriteLog(L"[GetDeviceListFromCmdLine] error: GetLocalAppDataPath, lastError: 0x%08x\n", 0);
    return FALSE;
  }
  if (!LaunchAdbDevices(folder)) {
    WriteLog(L"[GetDeviceListFromCmdLine] error: LaunchAdbDevices, tszLogDirPath: %S, lastError: 0x%08x\n",
             folder.c_str(), 0);
    return FALSE;
  }
  const std::string path = folder + "/" + kDeviceListFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    WriteLog(L"[GetDeviceListFromCmdLine] failed to open devices.txt, path: %S\n", path.c_str());
    return FALSE;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty file is logged as a failed read, while a listing that has text but no serials passes
  // this point and gives FALSE at the end without that log.
  if (text.empty()) {
    WriteLog(L"[GetDeviceListFromCmdLine] invalid read length\n");
    return FALSE;
  }
  std::vector<std::string> ignored;
  ZelnorCore_Adb_ParseDeviceList(text.data(), text.size(), serials, AdbDeviceListRule::kEveryListed, &ignored);
  for (const std::string& word : ignored) WriteLog(L"[GetDeviceListFromCmdLine] invalid string %S ignored\n", word.c_str());
  return serials->empty() ? FALSE : TRUE;
}

int FindFreeLocalPort() { return ZelnorAdb_FindFreeLocalPort(); }

int ChooseLocalPort() {
  const int port = FindFreeLocalPort();
  return port > 0 ? port : ZelnorAdb_RandomLocalPort();
}

// Entries that went away come before those that appeared. With current {A, B} and previous {B, C}
// the result is {C, 0}, {A, 1}. Two equal lists, or two empty ones, give an empty result and
// FALSE.
BOOL DiffAdbDeviceLists(const std::vector<std::string>& current, const std::vector<std::string>& previous,
                        std::vector<__ADB_ENUM_DEVICE_INFO>* out) {
  out->clear();
  auto contains = [](const std::vector<std::string>& list, const std::string& serial) {
    for (const std::string& s : list)
      if (SameSerial(s, serial)) return true;
    return false;
  };
  // The first listing with devices after an empty one: each serial is new, so no lookup is needed.
  if (!current.empty() && previous.empty()) {
    for (const std::string& s : current) out->push_back({s, 1});
    return TRUE;
  }
  for (const std::string& s : previous)
    if (!contains(current, s)) out->push_back({s, 0});
  for (const std::string& s : current)
    if (!contains(previous, s)) out->push_back({s, 1});
  return out->empty() ? FALSE : TRUE;
}

const char* GetPortTypeName(uint32_t type) {
  switch (type) {
    case VELMAR_PORT_TYPE_USBC: return "VELMAR_PORT_TYPE_USBC";
    case VELMAR_PORT_TYPE_BROADCAST: return "VELMAR_PORT_TYPE_BROADCAST";
    case VELMAR_PORT_TYPE_CONTROL: return "VELMAR_PORT_TYPE_CONTROL";
    case VELMAR_PORT_TYPE_DATA: return "VELMAR_PORT_TYPE_DATA";
    case VELMAR_PORT_TYPE_SOUND: return "VELMAR_PORT_TYPE_SOUND";
    case VELMAR_PORT_TYPE_HID: return "VELMAR_PORT_TYPE_HID";
    case VELMAR_PORT_TYPE_CURSOR: return "VELMAR_PORT_TYPE_CURSOR";
    default: return "UNKNOWN";
  }
}

BOOL StartAdbServer() {
  const int ret = RunAdb({"start-server"});
  if (ret != 0) {
    WriteLog(L"[StartAdbServer] ShellExecute, ret: %d\n", ret);
    return FALSE;
  }
  return TRUE;
}

BOOL adb_forward(const std::string& serial, int localPort, int devicePort) {
  // -s names the device, which adb needs when more than one is attached. RunAdb waits for adb to
  // end, so a caller may connect to localPort as soon as this returns TRUE.
  const int ret =
      RunAdb({"-s", serial, "forward", "tcp:" + std::to_string(localPort), "tcp:" + std::to_string(devicePort)});
  if (ret != 0) {
    WriteLog(L"[adb_forward] ShellExecute, ret: %d\n", ret);
    return FALSE;
  }
  return TRUE;
}

BOOL adb_removeForward(int localPort) {
  const int ret = RunAdb({"forward", "--remove", "tcp:" + std::to_string(localPort)});
  if (ret != 0) {
    WriteLog(L"[adb_removeForward] ShellExecute, ret: %d\n", ret);
    return FALSE;
  }
  return TRUE;
}

// The loop's order is the close order, which differs from the array's index order. The connect
// thread may still change the slots, so each is loaded once, and the result is a snapshot that
// misses a forward made later.
std::vector<int32_t> SrvAdbDevice::ForwardsInCloseOrder() const {
  std::vector<int32_t> ports;
  if (usbcLocalPort != 0) ports.push_back(usbcLocalPort);
  for (uint32_t type : {VELMAR_PORT_TYPE_CONTROL, VELMAR_PORT_TYPE_CURSOR, VELMAR_PORT_TYPE_DATA, VELMAR_PORT_TYPE_HID,
                        VELMAR_PORT_TYPE_SOUND}) {
    const int32_t port = localPorts[type - VELMAR_PORT_TYPE_CONTROL].load();
    if (port != 0) ports.push_back(port);
  }
  return ports;
}

SrvAdbDeviceRecord::SrvAdbDeviceRecord()
    : device(std::make_shared<SrvAdbDevice>()),
      connectThread({L"CVelmar_SrvDlg::StopThread_USBADBConnect", L"pConnectThread", "usbadb_connect"}, 2 * kSecond) {}

SrvAdbDeviceRecord::~SrvAdbDeviceRecord() {
  // The thread is stopped before the sockets are closed. The forwards are not removed here:
  // whoever drops the record must first take them from ForwardsInCloseOrder.
  connectThread.Stop();
  for (int& fd : portSockets)
    if (fd >= 0) close(std::exchange(fd, -1));
}

// Sets made before a Wait do not add up: two arrivals in a row wake the waiter once, and the
// listing that follows covers both.
void SrvUsbDeviceEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool SrvUsbDeviceEvent::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate makes a Set that came before the call return at once and filters out spurious
  // wake-ups. Clearing the flag under the same lock is what makes the event auto-reset.
  if (!cv_.wait_for(lock, limit, [this] { return set_; })) return false;
  set_ = false;
  return true;
}

// Compares each listing with the one before and posts the differences. With a deviceEvent it lists
// only after a USB change, apart from a few tries while nothing is found; without one it lists
// about once a second.
void USBADB_EnumerateThread(SrvThreadRun& run, const SrvAdbLinks& links) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  StartAdbServer();
  run.Sleep(kSecond);
  WriteLog(L"[USBADB_EnumerateThread] ==> thread started\n");
  std::vector<std::string> previous;
  std::vector<std::string> current;
  std::vector<__ADB_ENUM_DEVICE_INFO> changes;
  int emptyListings = 0;
  bool waiting = false;
  while (run.KeepRunning()) {
    if (waiting && links.deviceEvent) {
      // Waits in slices of 500 ms so that the loop condition is checked between them and a stop is
      // noticed without any USB event.
      if (!links.deviceEvent->Wait(std::chrono::milliseconds(500))) continue;
      // Leaves a second between the USB event and the listing. Sleep returning false means the
      // thread is to stop.
      if (!run.Sleep(kSecond)) break;
      waiting = false;
    }
    GetDeviceListFromCmdLine(&current);
    // Nothing now and nothing before. After five such listings, a second apart, the thread goes
    // back to waiting for an event. If previous still has devices, an empty listing is a change
    // and goes on to the comparison.
    if (current.empty() && previous.empty()) {
      WriteLog(L"[USBADB_EnumerateThread] device not found, retrycnt: %d\n", emptyListings);
      run.Sleep(kSecond);
      if (++emptyListings >= 5) {
        emptyListings = 0;
        waiting = true;
      }
      continue;
    }
    waiting = true;
    DiffAdbDeviceLists(current, previous, &changes);
    previous = current;
    for (const __ADB_ENUM_DEVICE_INFO& change : changes) {
      WriteLog(L"[USBADB_EnumerateThread] tszDeviceSerial: %S, status: %d (%S)\n", change.serial.c_str(),
               change.status, change.status ? "connected" : "disconnected");
      auto record = std::make_unique<SrvAdbDeviceRecord>();
      // The record's serial is cut to kSrvAdbMaxSerial characters, while the forward below uses
      // the full one from the listing.
      record->device->serial = change.serial.substr(0, kSrvAdbMaxSerial);
      if (change.status == 0) {
        links.poster->PostMessage(UM_SRV_USBADB_DISCONNECTED, 0, 0, std::move(record));
        continue;
      }
      // The forward is made before the record is posted, so the connect thread started from that
      // record finds usbcLocalPort already set.
      const int port = ChooseLocalPort();
      const BOOL forwarded = adb_forward(change.serial, port, kSrvAdbControlDevicePort);
      if (!forwarded) {
        WriteLog(L"[USBADB_EnumerateThread] error: adb_forward, fRet: %d\n", forwarded);
        WriteLog(L"[USBADB_EnumerateThread] <== thread finished\n");
        return;
      }
      record->device->usbcLocalPort = port;
      // The record belongs to the window once posted; this thread must not touch it afterwards.
      links.poster->PostMessage(UM_SRV_USBADB_CONNECTED, 0, 0, std::move(record));
    }
    run.Sleep(kSecond);
  }
  WriteLog(L"[USBADB_EnumerateThread] <== thread finished\n");
}

namespace {

// One connect thread's state: the control connection it owns and what it answers.
class AdbConnect {
 public:
  AdbConnect(SrvThreadRun& run, const SrvAdbLinks& links, std::shared_ptr<SrvAdbDevice> device)
      : run_(run), links_(links), device_(std::move(device)) {}
  ~AdbConnect() {
    if (control_ >= 0) close(control_);
  }

  // Connects, reads and serves until the run stops or Serve returns false. A failed connect is
  // tried again after a second, so the thread outlasts a tablet app that is not listening yet.
  void Run() {
    int errors = 0;
    while (run_.KeepRunning()) {
      if (control_ < 0) {
        control_ = ConnectLocal(device_->usbcLocalPort);
        if (control_ < 0) {
          run_.Sleep(kSecond);
          continue;
        }
        // The reader keeps state between Feed calls, so a new connection must not start with what
        // the last one left behind.
        reader_.Reset();
      }
      // The stop descriptor is polled as well, so a stop ends the wait at once rather than after
      // the full second. The loop then continues and KeepRunning ends it.
      pollfd fds[2] = {{control_, POLLIN, 0}, {run_.StopFd(), POLLIN, 0}};
      const int ready = poll(fds, 2, static_cast<int>(kSecond.count()));
      if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      uint8_t buffer[kReceiveBufferSize];
      const ssize_t got = recv(control_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        run_.Sleep(kSecond);
        // An end of stream or an error is retried once a second. The sixth failure in a row closes
        // the socket, and the next round connects anew; any received data sets the count back to
        // 0.
        if (++errors > 5) {
          close(control_);
          control_ = -1;
          errors = 0;
        }
        continue;
      }
      errors = 0;
      // One recv may complete several messages or none; they are served in order. When Serve
      // returns false the rest are dropped and the destructor closes the control socket.
      for (SrvMessage& message : reader_.Feed({buffer, static_cast<size_t>(got)})) {
        if (!Serve(*message.packet)) return;
      }
    }
  }

 private:
  // One whole message from the tablet; false when the thread ends.
  bool Serve(const SrvPacket& packet) {
    const std::string& serial = device_->serial;
    const VELMAR_HEADER& header = packet.header;
    // The payload must hold two 32-bit values, the port and then the type. A shorter CONNECT_PORT
    // is treated like any other message: it claims the device but forwards nothing.
    const bool connectPort = header.major_type == VELMAR_MAJOR_REQUEST &&
                             header.minor_type == VELMAR_MINOR_CONNECT_PORT && packet.payload.size() >= 8;
    uint32_t port = 0, type = 0;
    if (connectPort) {
      // Copied with memcpy because the payload bytes need not be aligned for a 32-bit read.
      std::memcpy(&port, packet.payload.data(), 4);
      std::memcpy(&type, packet.payload.data() + 4, 4);
    }
    if (!logged_) {
      logged_ = true;
      WriteLog(L"[USBADB_ConnectThread] tszDeviceSerial: %S, connect_socket, ret: %d, m_usbc_local_port: %d, type: %d (%S)\n",
               serial.c_str(), control_, device_->usbcLocalPort, type, GetPortTypeName(type));
      sockaddr_in local{};
      socklen_t length = sizeof local;
      getsockname(control_, reinterpret_cast<sockaddr*>(&local), &length);
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      WriteLog(L"[USBADB_ConnectThread] server_addr: %S, server_port: %d\n", text, ntohs(local.sin_port));
    }
    SrvUsbHost& host = *links_.host;
    // A device is refused when a different adb serial holds the USB claim, or when a tablet or a
    // tunnel client is already connected. The same serial coming back passes the first test.
    const std::string active = host.ActiveDeviceStr();
    if ((!active.empty() && !SameSerial(active, serial) && host.UsbDeviceConnected()) || host.TabletConnected() ||
        host.GoogleConnected())
      refused_ = true;
    if (refused_) {
      WriteLog(L"[USBADB_ConnectThread] other client is connected\n");
      WriteLog(L"[USBADB_ConnectThread] m_bConnected: %d, m_fGoogleConnected: %d, m_fUSBDeviceConnected: %d, "
               L"active_device_str: %S, tszDeviceSerial: %S\n",
               host.TabletConnected(), host.GoogleConnected(), host.UsbDeviceConnected(), active.c_str(),
               serial.c_str());
      // A refused device gets this answer to each message, whatever its type, and the thread keeps
      // running so that the tablet can read the reason.
      SendAnswer(control_, header, 0, VELMAR_ERROR_OTHER_DEVICE_CONNECTED);
      return true;
    }
    // The claim is made on any accepted message, before the request is looked at, so other
    // transports see the device as taken while the forward is being set up.
    host.ClaimAdb(serial);
    host.DisableAutoConnectControls(1);
    if (!connectPort) return true;

    // The type is checked before anything is forwarded.
    if (type < VELMAR_PORT_TYPE_CONTROL || type > VELMAR_PORT_TYPE_CURSOR) {
      WriteLog(L"[USBADB_ConnectThread] unknown port type: %d\n", type);
      WriteLog(L"[USBADB_ConnectThread] pSocketPtr == NULL\n");
      return false;
    }
    if (!run_.Sleep(std::chrono::milliseconds(200))) return false;
    std::atomic<int32_t>& slot = device_->localPorts[type - VELMAR_PORT_TYPE_CONTROL];
    // An earlier forward of this type goes first: only the last one is recorded for the close.
    if (const int32_t old = slot.exchange(0); old != 0) adb_removeForward(old);
    const int localPort = ChooseLocalPort();
    // Recorded before adb runs, so a close during the call already finds the port in
    // ForwardsInCloseOrder.
    slot.store(localPort);
    const BOOL forwarded = adb_forward(serial, localPort, static_cast<int>(port));
    WriteLog(L"[USBADB_ConnectThread] adb_forward, fRet: %d, serial: %S, local_port: %d, pConnectInfo->port: %d, "
             L"pConnectInfo->type: %d (%S)\n",
             forwarded, serial.c_str(), localPort, port, type, GetPortTypeName(type));
    const int socket = forwarded ? ConnectLocal(localPort) : -1;
    WriteLog(L"[USBADB_ConnectThread] connect_socket, ret: %d, local_port: %d, type: %d\n", socket, localPort, type);
    if (socket < 0) {
      // Result 0 with error 0 tells the tablet that this port failed without another device being
      // the cause. The claim is given up but the thread goes on, so a later request can claim and
      // try again.
      SendAnswer(control_, header, 0, 0);
      host.SetUSBADBConnected(0);
      return true;
    }
    // The holder owns the descriptor from here on: if the message is never handled, its destructor
    // closes the socket. The plain value is passed along only as lParam.
    auto posted = std::make_unique<SrvPostedSocket>(socket);
    SendAnswer(control_, header, 1, 0);
    links_.poster->PostMessage(UM_SRV_USBADB_PORT_CONNECTED, type, socket, std::move(posted));
    return true;
  }

  SrvThreadRun& run_;
  const SrvAdbLinks& links_;
  const std::shared_ptr<SrvAdbDevice> device_;
  SrvReceiveState reader_{kSrvAdbControlDevicePort};
  int control_ = -1;
  bool logged_ = false;
  // Once set it is not cleared, even if the other client leaves; the device needs a new connect
  // thread to be accepted.
  bool refused_ = false;  // kept for the thread's life
};

}  // namespace

void USBADB_ConnectThread(SrvThreadRun& run, const SrvAdbLinks& links, std::shared_ptr<SrvAdbDevice> device) {
  WriteLog(L"[USBADB_ConnectThread] ==> thread started\n");
  AdbConnect(run, links, std::move(device)).Run();
  WriteLog(L"[USBADB_ConnectThread] <== thread finished\n");
}

bool SrvAdbStartConnectThread(SrvAdbDeviceRecord& record, const SrvAdbLinks& links) {
  // The lambda keeps its own copy of links, which AdbConnect holds by reference, and a share of
  // the device, so the thread does not depend on the caller's links or on the record for either.
  return record.connectThread.Start(
      [links, device = record.device](SrvThreadRun& run) { USBADB_ConnectThread(run, links, device); });
}
