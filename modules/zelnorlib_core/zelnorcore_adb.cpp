// The adb transport: Android tablets on a USB cable, reached through the adb program. The
// scan turns adb's device list into clients; port forwards lead the PC's TCP connections to the
// tablet's ports. adb always runs with an argument vector: serials come from the device and
// never pass through a shell.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbgout/dbgout.h"
#include "process/process.h"
#include "zelnorcore_adb.h"
#include "zelnorcore_client.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_event.h"
#include "zelnorcore_global.h"
#include "zelnorcore_io.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_usb.h"
#include "zelnorcore_error.h"

namespace {

namespace proc = zelnor::platform::process;
using boost::system::error_code;

// The limit handed to one connect attempt, for the control port as well as for the other ports.
// The control port gets one attempt; the other ports get kPortConnectAttempts of them.
constexpr auto kConnectLimit = std::chrono::milliseconds(5000);
constexpr int kScanPauseMs = 1500;
// Listings made after one device-change signal, unless a change is found sooner. A tablet may show
// up in adb's list some time after its USB event; four passes with a pause of 1500 ms after each
// keep looking for about 6 seconds, plus the time adb itself takes.
constexpr int kScanPasses = 4;
constexpr int kPortConnectAttempts = 6;
constexpr int kPortConnectPauseMs = 500;
constexpr int32_t kControlPort = VelmarPortOfType(VELMAR_PORT_TYPE_USBC);  // 5110
constexpr int kSocketBufferSize = static_cast<int>(ZELNOR_READ_BUFFER_SIZE);
constexpr const char* kDeviceListFile = "devices.txt";

// Stopping the scan. The scan thread raises Global.AdbScanRun when it starts, unless a stop is
// under way: a stop that comes before the new thread has run its first line must still end it.
// The scan's pauses wait on ScanWake, so a stop never waits for them.
std::mutex ScanMutex;  // innermost; guards ScanStopping
// Goes with ScanMutex and Global.AdbScanRun: StopScan clears the flag under the mutex and then
// notifies, so a pause cannot check the flag, miss the notification and sleep on.
std::condition_variable ScanWake;
// True while StopScan is joining the scan thread. A thread that gets going in that time leaves
// AdbScanRun at 0 and falls straight through its loop.
bool ScanStopping = false;

// Pauses the scan; false when it was stopped meanwhile.
bool ScanPause(int ms) {
  // The predicate form returns the predicate's value even on a timeout. A full pause therefore
  // yields false, which is turned into true (go on), and a cleared AdbScanRun yields true, turned
  // into false (stopped). A flag already cleared on entry returns without waiting.
  std::unique_lock<std::mutex> lock(ScanMutex);
  return !ScanWake.wait_for(lock, std::chrono::milliseconds(ms), [] { return Global.AdbScanRun == 0; });
}

// adb listed the devices, though some of them not usable yet.
bool AdbAnswered(int err) { return err >= 0 || err == ZELNOR_ERROR_DEVICE_NOT_READY; }

// The event is created by ZelnorLibCore_GlobalsInit; without one the signal is simply dropped.
void SignalDeviceChange() {
  if (Global.DeviceChangeEvent) ZelnorCore_Event_WakeupSignal(Global.DeviceChangeEvent.get());
}

// For log lines alone: the arguments are joined without quoting, so the text must not be run as a
// command. The real call passes the vector.
std::string JoinForLog(const std::string& program, const std::vector<std::string>& args) {
  std::string line = "\"" + program + "\"";
  for (const std::string& a : args) line += " " + a;
  return line;
}

// One adb run. When logFailure is set, a failed command is logged with its command line.
class CWinAdbCommand {
 public:
  // SetForwarding passes false because it logs a failure itself, with both ports. The other
  // callers in this file pass true.
  explicit CWinAdbCommand(bool logFailure) : logFailure_(logFailure) {}

  // In the adb working folder, with the adb found now.
  bool ZelnorCore_Adb_Command(const std::vector<std::string>& args, const std::string& stdoutFile = "") {
    std::string folder;
    if (!ZelnorCore_Adb_GetLocalAppDataPath(&folder))
      DBGOUT(DBG_ADB, DBG_ERR, L"Fail to getAppDataPath  szPath: %hs, fRet: %d", folder.c_str(), 0);
    return ZelnorCore_UserAdb_Command(ZelnorAdb_FindPath(), folder, args, stdoutFile);
  }

  // adbPath is taken by value because the fallback below may replace it for this one run.
  bool ZelnorCore_UserAdb_Command(std::string adbPath, const std::string& folder, const std::vector<std::string>& args,
                                  const std::string& stdoutFile = "") {
    ZelnorCore_Adb_PrintPid();
    if (!proc::IsExecutable(adbPath)) {
      // A configured path is binding: if it cannot be executed, the command fails rather than
      // running a different adb. The fallback is tried when nothing was configured, and an empty
      // fallback path means there is no adb to run.
      if (!ZelnorAdb_ConfiguredPath().empty()) {
        DBGOUT(DBG_ADB, DBG_WARN, L"Can not access adb(%hs). adb command failed.", adbPath.c_str());
        return false;
      }
      DBGOUT(DBG_ADB, DBG_WARN, L"Can not access current running adb(%hs). try again new adb", adbPath.c_str());
      adbPath = ZelnorAdb_FallbackPath();
      if (adbPath.empty()) {
        DBGOUT(DBG_ADB, DBG_WARN, L"Can not access adb(%hs). adb command failed.", ZelnorAdb_PathOnPath().c_str());
        return false;
      }
    }
    int exitCode = -1;
    const bool ended = ZelnorCore_Adb_ExecuteProcess(adbPath, folder, args, stdoutFile, &exitCode);
    // Success needs both: adb ended within the limit and its exit code was 0. An adb that ran but
    // refused the request counts as a failure like one that never started.
    if (ended && exitCode == 0) return true;
    if (logFailure_)
      DBGOUT(DBG_ADB, DBG_ERR, L"ExecuteProcess, tszCmdLine: %hs, fRet: %d, dwExitCode: %d",
             JoinForLog(adbPath, args).c_str(), ended ? 1 : 0, exitCode);
    return false;
  }

  // Runs adb and waits at most the command limit; a child still running then is left to end
  // on its own (it is reaped later) and the command counts as failed.
  bool ZelnorCore_Adb_ExecuteProcess(const std::string& adbPath, const std::string& folder,
                                     const std::vector<std::string>& args, const std::string& stdoutFile,
                                     int* exitCode) {
    // Two failures are told apart for the log: a nonzero spawnError means that adb never started,
    // and ended == false that it was still running when the limit passed. The exit code is judged
    // by the caller.
    const AdbRunResult run = ZelnorAdb_Run(adbPath, folder, args, stdoutFile, kAdbCommandLimit, exitCode);
    if (run.spawnError != 0) {
      DBGOUT(DBG_ADB, DBG_ERR, L"CreateProcess failed, lastError: %d (0x%08x)", run.spawnError, run.spawnError);
      return false;
    }
    if (!run.ended) {
      DBGOUT(DBG_ADB, DBG_ERR, L"wfso, ret: %d, lastError: %d (0x%08x)", 258, 0, 0);
      return false;
    }
    return true;
  }

  void ZelnorCore_Adb_PrintPid() {
    for (pid_t pid : ZelnorAdb_Processes()) DBGOUT(DBG_ADB, DBG_WARN, L"pid(of adb.exe) : %lu", static_cast<unsigned long>(pid));
  }

  // Kills every process that ZelnorAdb_Processes lists, whether or not this library started it,
  // and then reaps children that earlier commands left running past their limit. A kill that fails
  // is logged and the rest still get theirs.
  void ZelnorCore_Adb_Terminate() {
    for (pid_t pid : ZelnorAdb_Processes())
      if (proc::Kill(pid) != 0) DBGOUT(DBG_ADB, DBG_WARN, L"TerminateProcess(adb) failed.");
    proc::ReapLeftovers();
  }

 private:
  bool logFailure_;
};

// A free local port, as the system hands one out; not held until the forward takes it.
int32_t ChooseLocalPort() {
  // Zero or less means that no free port was found, and a random one is tried instead. Neither is
  // reserved, so the forward command itself is the test: if it fails, SetForwarding returns an
  // error and records no port.
  const int32_t port = ZelnorAdb_FindFreeLocalPort();
  return port > 0 ? port : ZelnorAdb_RandomLocalPort();
}

bool SocketOpen(const ConnectionPtr& c) { return c && ZelnorCore_Socket_IsOpen(*c); }

// A port record that will not serve: its forward removed, its socket closed, its slot emptied,
// so that the tablet may ask for that type again.
void DropPortRecord(const ClientPtr& client, int32_t socketType, const ConnectionPtr& record) {
  // The order is socket, forward, connection list, slot. A LocalPort of 0 means that no forward
  // was set up, so adb is not run for it. The slot is emptied when it still holds this very
  // record; a different record found there stays.
  if (!record) return;
  ZelnorCore_Socket_CloseConnectionSockets(*record);
  if (record->LocalPort != 0) ZelnorCore_Adb_RemoveForwarding(client, record, record->LocalPort, client->USBDeviceID);
  ZelnorCore_Socket_ConnectionRemove(record);
  if (socketType >= 0 && socketType < VELMAR_PORT_TYPE_COUNT &&
      client->ClientConnectionArray[socketType].load() == record)
    client->ClientConnectionArray[socketType].reset();
}

}  // namespace

// GetDeviceList returns the parser's result unconverted, and AdbAnswered compares it with the
// library's error code, so the two constants have to stay equal.
static_assert(kAdbDeviceNotReady == ZELNOR_ERROR_DEVICE_NOT_READY);

// The log folder doubles as adb's working folder and as the place of devices.txt.
bool ZelnorCore_Adb_GetLocalAppDataPath(std::string* path) { return DlGetLogFolder(path); }

// Runs "adb devices" with its output sent to a file, reads the file whole and parses it into
// serials that replace AdbDeviceList.Current. Every return before the parsing leaves Current as it
// was, so a failed listing does not make known tablets look unplugged.
int ZelnorCore_Adb_GetDeviceList() {
  std::string folder;
  if (!ZelnorCore_Adb_GetLocalAppDataPath(&folder)) {
    DBGOUT(DBG_ADB, DBG_ERR, L"Fail to getAppDataPath  szPath: %hs, fRet: %d", folder.c_str(), 0);
    return ZELNOR_ERROR_GENERAL;
  }
  const std::string file = folder + "/" + kDeviceListFile;
  if (!CWinAdbCommand(true).ZelnorCore_UserAdb_Command(ZelnorAdb_FindPath(), folder, {"devices"}, file)) {
    DBGOUT(DBG_ADB, DBG_ERR, L"Fail to get device list.");
    return ZELNOR_ERROR_GENERAL;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    DBGOUT(DBG_ADB, DBG_ERR, L"failed to open devices.txt, path: %hs", file.c_str());
    return ZELNOR_ERROR_GENERAL;
  }
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::bad_alloc&) {
    DBGOUT(DBG_ADB, DBG_ERR, L"Memory allocation fail.");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  // adb writes its heading line even when no device is attached: a file without one holds no
  // listing (its output was lost, as on a full disk), and taking it as "no device" would
  // remove every tablet.
  if (text.find('\n') == std::string::npos) {
    DBGOUT(DBG_ADB, DBG_ERR, L"no device list in devices.txt (%d bytes), path: %hs", static_cast<int>(text.size()),
           file.c_str());
    return ZELNOR_ERROR_DEVICE_LIST_LOST;
  }
  // Parsed into a local list without the mutex, which is then held just for the swap. The swap
  // happens even when the result is negative: with one tablet not ready yet, the parsed list still
  // takes effect and the error tells the scan to ask again.
  std::vector<std::string> serials;
  const int result = ZelnorCore_Adb_ParseDeviceList(text.data(), text.size(), &serials);
  std::lock_guard<RankedMutex> lock(Global.AdbDeviceList.Mutex);
  Global.AdbDeviceList.Current.swap(serials);
  return result;
}

// Runs while IsDeviceListChanged holds AdbDeviceList.Mutex, so nothing called from here may take
// that mutex or wait for a thread that needs it. A negative result keeps the serial out of the
// known list.
int ZelnorCore_Adb_ConnectedDeviceEvent(const std::string& serial) {
  USBInfo info;
  info.USBDeviceID = serial;
  const int err = ZelnorCore_USB_DeviceCreate(CLIENT_NETWORK_ADB_USB, info);
  if (err < 0) DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_USB_DeviceCreate() fail. ErrorCode : %d", err);
  return err;
}

int ZelnorCore_Adb_DisconnectedDeviceEvent(const std::string& serial) { return ZelnorCore_Adb_CleanupDevice(serial); }

// Serials match exactly: ABC and ABC1 are two devices.
bool ZelnorCore_Adb_IsDeviceListChanged() {
  // Compares the newest listing with the serials already turned into clients. With known {A, B}
  // and current {B, C}, C gets a client and is appended, A is erased and collected in gone, known
  // ends as {B, C} and the result is true. A serial that is in both lists causes no event.
  bool changed = false;
  std::vector<std::string> gone;
  {
    std::lock_guard<RankedMutex> lock(Global.AdbDeviceList.Mutex);
    auto& current = Global.AdbDeviceList.Current;
    auto& known = Global.AdbDeviceList.ArrPrevSerialNum;
    for (const std::string& serial : current) {
      // known grows during this loop, so a serial listed twice still creates one client.
      if (std::find(known.begin(), known.end(), serial) != known.end()) continue;
      DBGOUT(DBG_ADB, DBG_TRACE, L"ADB Device Connected. SerialNumber : %hs", serial.c_str());
      const int err = ZelnorCore_Adb_ConnectedDeviceEvent(serial);
      if (err < 0) {
        // Left out, so that the next listing tries again.
        DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Adb_ConnectedDeviceEvent() fail. ErrorCode : %d", err);
        continue;
      }
      known.push_back(serial);
      changed = true;
    }
    // This pass also meets the serials just added above; they are in current and so stay.
    for (auto it = known.begin(); it != known.end();) {
      if (std::find(current.begin(), current.end(), *it) != current.end()) {
        ++it;
        continue;
      }
      DBGOUT(DBG_ADB, DBG_TRACE, L"ADB Device Disconnected. SerialNumber : %hs", it->c_str());
      gone.push_back(*it);
      it = known.erase(it);
      changed = true;
    }
  }
  // Removal stops the client's monitor: never under the list's mutex.
  for (const std::string& serial : gone) {
    // The serial has already left the known list, so a failed removal is logged but not repeated;
    // if the device is listed again, it is treated as new.
    const int err = ZelnorCore_Adb_DisconnectedDeviceEvent(serial);
    if (err < 0) DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Adb_DisconnectedDeviceEvent() fail. ErrorCode : %d", err);
  }
  return changed;
}

bool ZelnorCore_Adb_StartServer(const std::string& adbPath) {
  std::string folder;
  if (!ZelnorCore_Adb_GetLocalAppDataPath(&folder))
    DBGOUT(DBG_ADB, DBG_ERR, L"Fail to getAppDataPath  szPath: %hs, fRet: %d", folder.c_str(), 0);
  if (!CWinAdbCommand(true).ZelnorCore_UserAdb_Command(adbPath, folder, {"start-server"})) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Adb_StartServer fail.");
    return false;
  }
  return true;
}

bool ZelnorCore_Adb_Restart() {
  // Looked up before kill-server and the kill, so that the start at the end uses the path found
  // while the old adb processes were still there.
  const std::string adbPath = ZelnorAdb_FindPath();
  // A server that does not answer kill-server is the one that most needs the kill below.
  if (!CWinAdbCommand(true).ZelnorCore_Adb_Command({"kill-server"}))
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Adb_KillServer fail.");
  CWinAdbCommand(true).ZelnorCore_Adb_Terminate();
  // The new server's start alone decides the result; failures of the two steps before it are only
  // logged.
  return ZelnorCore_Adb_StartServer(adbPath);
}

// The scan thread's body. It sleeps on DeviceChangeEvent, then lists up to kScanPasses times; a
// changed device list ends the passes and sends it back to the event. A stop is noticed at the
// loop heads and in the pauses, not in the middle of an adb command.
void ZelnorCore_Adb_EnumDeviceThread() {
  {
    std::lock_guard<std::mutex> lock(ScanMutex);
    if (!ScanStopping) Global.AdbScanRun = 1;
  }
  SignalDeviceChange();  // the first wait returns at once
  while (Global.AdbScanRun) {
    // StopScan signals this same event, so returning from the wait does not mean that a device
    // changed; the check at the head of the pass tells the two apart.
    if (Global.DeviceChangeEvent) ZelnorCore_Event_WaitSignal(Global.DeviceChangeEvent.get());
    for (int pass = 0; pass < kScanPasses; ++pass) {
      if (!Global.AdbScanRun) {
        DBGOUT(DBG_ADB, DBG_VERB, L"ZelnorCore_Adb_EnumDeviceThread end.");
        return;
      }
      int err = ZelnorCore_Adb_GetDeviceList();
      // One immediate second try before the costly restart. With the two tries after a restart, a
      // pass makes at most four listings.
      if (err < 0 && !AdbAnswered(err)) err = ZelnorCore_Adb_GetDeviceList();
      // A lost listing is not adb's fault: a restart would only cut every tablet's forwards.
      if (err < 0 && !AdbAnswered(err) && err != ZELNOR_ERROR_DEVICE_LIST_LOST) {
        if (!ZelnorCore_Adb_Restart()) DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Adb_Restart fail.");
        // False means a stop: leaving the passes brings the thread to the outer loop's check,
        // where AdbScanRun is 0.
        if (!ScanPause(kScanPauseMs)) break;
        err = ZelnorCore_Adb_GetDeviceList();
        if (err < 0 && !AdbAnswered(err)) err = ZelnorCore_Adb_GetDeviceList();
      }
      if (err < 0) {
        DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Adb_GetDeviceList() fail. Error Code : %d", err);
        // A device waiting for its user's consent, or a listing lost on its way (the known
        // devices stay as they were): keep polling without a USB event.
        if (err == ZELNOR_ERROR_DEVICE_NOT_READY || err == ZELNOR_ERROR_DEVICE_LIST_LOST) SignalDeviceChange();
      }
      // Compared even after a failed listing. Current is then unchanged or holds the devices that
      // are ready, and a serial whose client could not be created earlier gets another try here.
      if (ZelnorCore_Adb_IsDeviceListChanged()) {
        DBGOUT(DBG_ADB, DBG_TRACE, L"ADB device list is changed.");
        break;
      }
      if (!ScanPause(kScanPauseMs)) break;
    }
  }
  DBGOUT(DBG_ADB, DBG_VERB, L"ZelnorCore_Adb_EnumDeviceThread end.");
}

// Ends the scan thread and waits for it. It may be called when no scan is running, and a new scan
// can start once it has returned.
void ZelnorCore_Adb_StopScan() {
  {
    std::lock_guard<std::mutex> lock(ScanMutex);
    // Set together with the run flag under one lock: a starting thread either raised AdbScanRun
    // before this, and it is cleared here, or sees ScanStopping and leaves it at 0.
    ScanStopping = true;
    Global.AdbScanRun = 0;
  }
  // The thread can be waiting in either of two places, in ScanPause or on the device event, so
  // both are woken.
  ScanWake.notify_all();
  SignalDeviceChange();
  // Joined without ScanMutex, which the thread needs for its first lines and to leave a pause. An
  // adb command in progress is not cut short, so the join can last as long as that command.
  Global.AdbThreadGroup.JoinAll();
  std::lock_guard<std::mutex> lock(ScanMutex);
  ScanStopping = false;
}

int ZelnorCore_Adb_SetForwarding(const std::string& serial, int32_t remotePort, const ClientPtr& client,
                                 const ConnectionPtr& connection) {
  if (!connection) return ZELNOR_ERROR_NO_MEMORY;
  const int32_t localPort = ChooseLocalPort();
  const bool ok = CWinAdbCommand(false).ZelnorCore_Adb_Command(
      {"-s", serial, "forward", "tcp:" + std::to_string(localPort), "tcp:" + std::to_string(remotePort)});
  if (!ok) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Adb_Forward fail. deviceID : %hs, localPort : %d, remotePort : %d",
           serial.c_str(), localPort, remotePort);
    return ZELNOR_ERROR_GENERAL;
  }
  DBGOUT(DBG_ADB, DBG_TRACE, L"ZelnorCore_Adb_Forward success. deviceID : %hs, localPort : %d, remotePort : %d",
         serial.c_str(), localPort, remotePort);
  try {
    connection->PeerEndpoint = std::make_shared<TcpEndpoint>(boost::asio::ip::address_v4::loopback(),
                                                             static_cast<unsigned short>(localPort));
  } catch (const std::exception&) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ClientEndpoint create fail. remove forward");
    // The port is not yet in the record, so later clean-up would not know of this forward; it has
    // to be undone here.
    ZelnorCore_Adb_RemoveForwarding(client, connection, localPort, serial);
    return ZELNOR_ERROR_NO_MEMORY;
  }
  // A nonzero LocalPort marks a forward in place, and the clean-up paths go by it. It is set last,
  // when the forward and the endpoint both exist.
  connection->LocalPort = localPort;
  return 0;
}

int ZelnorCore_Adb_RemoveForwarding(const std::string& serial, int32_t localPort) {
  // Port 0 stands for "no forward": nothing to do, and a success.
  if (localPort == 0) return 0;
  if (!CWinAdbCommand(true).ZelnorCore_Adb_Command({"-s", serial, "forward", "--remove", "tcp:" + std::to_string(localPort)})) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Adb_Forward_Remove fail. deviceID : %hs, localPort : %d", serial.c_str(),
           localPort);
    return ZELNOR_ERROR_GENERAL;
  }
  DBGOUT(DBG_ADB, DBG_TRACE, L"ZelnorCore_Adb_Forward_Remove success. deviceID : %hs, localPort : %d", serial.c_str(),
         localPort);
  return 0;
}

int ZelnorCore_Adb_RemoveForwarding(const ClientPtr&, const ConnectionPtr& connection, int32_t localPort,
                                    const std::string& serial) {
  const int err = ZelnorCore_Adb_RemoveForwarding(serial, localPort);
  // Cleared only after adb confirmed the removal; after a failure the record still names the port.
  if (err == 0 && localPort != 0 && connection) connection->LocalPort = 0;
  return err;
}

// Builds a record with an open, configured but unconnected IPv4 socket. out is written at the very
// end, so on failure the caller's pointer is untouched and the half-built record closes its socket
// as it goes.
int ZelnorCore_Adb_ConnectionNew(ConnectionPtr* out, boost::asio::io_context& service) {
  ConnectionPtr record;
  try {
    record = std::make_shared<_CLIENT_TCP_CONNECTION>();
  } catch (const std::bad_alloc&) {
    DBGOUT(DBG_ADB, DBG_TRACE, L"AdbConnection allocation fail");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  try {
    record->Socket = std::make_shared<TcpSocket>(service);
  } catch (const std::exception&) {
    DBGOUT(DBG_ADB, DBG_TRACE, L"ClientSocket create fail");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  TcpSocket& socket = *record->Socket;
  error_code ec;
  // Opened explicitly rather than by the connect, because options can be set on an open socket
  // only.
  socket.open(boost::asio::ip::tcp::v4(), ec);
  if (ec) {
    DBGOUT(DBG_ADB, DBG_ERR, L"AdbConnection Open fail. Error value : %d", ec.value());
    return ZELNOR_ERROR_GENERAL;
  }
  socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (ec) {
    DBGOUT(DBG_ADB, DBG_ERR, L"AdbConnection SetOption(reuse_Addr) fail. Error value : %d", ec.value());
    return ZELNOR_ERROR_GENERAL;
  }
  // Closing resets the connection at once.
  socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
  if (ec) {
    DBGOUT(DBG_ADB, DBG_ERR, L"AdbConnection SetOption(reuse_Addr) fail. Error value : %d", ec.value());
    return ZELNOR_ERROR_GENERAL;
  }
  // Small messages go out at once instead of waiting to be merged with later ones.
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    DBGOUT(DBG_ADB, DBG_ERR, L"AdbConnection SetOption(no_delay) fail. Error value : %d", ec.value());
    return ZELNOR_ERROR_GENERAL;
  }
  boost::asio::socket_base::send_buffer_size sendSize;
  boost::asio::socket_base::receive_buffer_size receiveSize;
  // The system's defaults are read for the log line and used for nothing else.
  socket.get_option(sendSize, ec);
  socket.get_option(receiveSize, ec);
  DBGOUT(DBG_ADB, DBG_INFO, L"def_send_buffer_size: %d, def_receive_buffer_size: %d", sendSize.value(),
         receiveSize.value());
  socket.set_option(boost::asio::socket_base::send_buffer_size(kSocketBufferSize), ec);
  if (ec) {
    DBGOUT(DBG_ADB, DBG_ERR, L"AdbConnection SetOption(send_buffer_size) fail. Error value : %d", ec.value());
    return ZELNOR_ERROR_GENERAL;
  }
  // Sized before the connect, since TCP settles its window scaling in the handshake; a larger
  // receive buffer set afterwards might not be used in full.
  socket.set_option(boost::asio::socket_base::receive_buffer_size(kSocketBufferSize), ec);
  if (ec) {
    DBGOUT(DBG_ADB, DBG_ERR, L"AdbConnection SetOption(receive_buffer_size) fail. Error value : %d", ec.value());
    return ZELNOR_ERROR_GENERAL;
  }
  record->ConnectionType = CONNECTION_TYPE_TCP;
  DBGOUT(DBG_ADB, DBG_INFO, L"tcp socket %p", static_cast<void*>(record->Socket.get()));
  *out = std::move(record);
  return 0;
}

int ZelnorCore_Adb_VelmarPortConnectionNew(const ClientPtr& client, ConnectionPtr* out, int32_t socketType) {
  if (!client || socketType < 0 || socketType >= VELMAR_PORT_TYPE_COUNT) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Adb_VelmarPortConnectionNew fail. SocketType : %d", socketType);
    return ZELNOR_ERROR_GENERAL;
  }
  // A taken slot is refused, not replaced: the old record has to be dropped first, or its forward
  // and socket would lose their owner.
  if (ConnectionPtr held = client->ClientConnectionArray[socketType].load()) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_iTunes_VelmarPortMuxdConnectionNew fail. SocketType : %d", socketType);
    DBGOUT(DBG_ADB, DBG_ERR, L"ClientContext->ClientConnectionArray[%d] : %p", socketType, static_cast<void*>(held.get()));
    return ZELNOR_ERROR_GENERAL;
  }
  ConnectionPtr record;
  // Port connections run on the port service, while the control connection in OpenUSBCPort uses
  // IoUSBCService.
  if (ZelnorCore_Adb_ConnectionNew(&record, Global.Io->IoVelmarPortService) != 0) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Adb_ConnectionNew fail");
    return ZELNOR_ERROR_GENERAL;
  }
  DBGOUT(DBG_ADB, DBG_TRACE, L"ZelnorCore_Adb_ConnectionNew success");
  // The slot is taken before the port is connected. From here a failure in ConnectVelmarCPort must
  // go through DropPortRecord, or the tablet could not ask for this type again.
  client->ClientConnectionArray[socketType].store(record);
  *out = std::move(record);
  return 0;
}

// Opens the tablet's control connection: clears what an earlier one left, forwards a local port to
// kControlPort, connects, marks the client connected and starts reading. Returns 0 when newly
// opened, 5 when it was already open and nothing was done, and a negative error otherwise.
int ZelnorCore_Adb_OpenUSBCPort(const ClientPtr& client) {
  if (!client) return ZELNOR_ERROR_GENERAL;
  ConnectionPtr usbc = client->USBCConnection.load();
  if (SocketOpen(usbc) && client->ClientState > CLIENT_STATE_INITIALIZING) return 5;

  // Reopening: the old port connections go, with their forwards.
  for (int type = 0; type < VELMAR_PORT_TYPE_COUNT; ++type) {
    // Taken out of the slot in one step, so no other thread can pick the record up from there
    // while it is being closed.
    ConnectionPtr record = client->ClientConnectionArray[type].exchange(nullptr);
    if (!record) continue;
    record->Attached = false;
    ZelnorCore_Socket_CloseConnectionSockets(*record);
    if (record->LocalPort != 0) ZelnorCore_Adb_RemoveForwarding(client, record, record->LocalPort, client->USBDeviceID);
    ZelnorCore_Socket_ConnectionRemove(record);
  }
  if (usbc && client->ClientNetworkType == CLIENT_NETWORK_ADB_USB) {
    ZelnorCore_Socket_CloseConnectionSockets(*usbc);
    if (usbc->LocalPort != 0) ZelnorCore_Adb_RemoveForwarding(client, usbc, usbc->LocalPort, client->USBDeviceID);
    client->USBCConnection.reset();
  }

  ConnectionPtr record;
  const int created = ZelnorCore_Adb_ConnectionNew(&record, Global.Io->IoUSBCService);
  if (created != 0) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Adb_ConnectionNew fail");
    return created;
  }
  // Stored before the forward and the connect, so both failure branches below have to empty it
  // again.
  client->USBCConnection.store(record);
  const int forwarded = ZelnorCore_Adb_SetForwarding(client->USBDeviceID, kControlPort, client, record);
  if (forwarded != 0) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Adb_SetForwarding, error: %d, ClientID : %d", forwarded, client->ClientID);
    ZelnorCore_Socket_CloseConnectionSockets(*record);
    client->USBCConnection.reset();
    return ZELNOR_ERROR_GENERAL;
  }

  const error_code ec = ZelnorCore_Socket_ConnectWithin(*record->Socket, *record->PeerEndpoint, kConnectLimit);
  if (ec) {
    // A failed connect gives up the whole client, not just this connection: forward, sockets,
    // known serial and client entry all go, and the next listing starts over with a new client.
    DBGOUT(DBG_ADB, DBG_ERR, L"USBC_Connect - Error No : %d  Error Msg : %hs", ec.value(), ec.message().c_str());
    client->USBCMonitoringThreadRun = 0;  // this monitor ends after its pass
    // adb runs outside every mutex: its forward first, then the sockets.
    ZelnorCore_Socket_CloseConnectionSockets(*record);
    ZelnorCore_Adb_RemoveForwarding(client, record, record->LocalPort, client->USBDeviceID);
    {
      std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
      ZelnorCore_Socket_CloseClientConnections(client);
    }
    client->USBCConnection.reset();
    // Forget this device so that the next listing creates it afresh.
    {
      // Without this the serial would still count as known, and a tablet that stays plugged in
      // would never get a new client.
      std::lock_guard<RankedMutex> lock(Global.AdbDeviceList.Mutex);
      auto& known = Global.AdbDeviceList.ArrPrevSerialNum;
      if (known.empty()) DBGOUT(DBG_ADB, DBG_ERR, L"Global.AdbDeviceList.ArrPrevSerialNum.size() == 0.");
      for (auto it = known.begin(); it != known.end();) {
        DBGOUT(DBG_ADB, DBG_TRACE, L"SerialNumber prev : %hs, ClientContext's SerialNumber : %hs", it->c_str(),
               client->USBDeviceID.c_str());
        // erase returns the iterator after the removed entry, so the loop advances either way.
        it = *it == client->USBDeviceID ? known.erase(it) : it + 1;
      }
    }
    // Called on this client's own monitor: erase without joining it.
    {
      std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
      ZelnorCore_Client_Erase_WithoutLock(client);
    }
    // The device is still attached: list again now rather than at the next USB event.
    SignalDeviceChange();
    return ZELNOR_ERROR_GENERAL;
  }

  int err = ZelnorCore_Client_UpdateNetworkType(CLIENT_NETWORK_ADB_USB, client);
  if (err < 0) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Client_UpdateStatus fail. ClientID : %d, Error Code : %d", client->ClientID, err);
    return err;
  }
  // The state is raised before the first read is started, so that data arriving at once finds the
  // client already marked as connected.
  err = ZelnorCore_Client_UpdateStatus(CLIENT_STATE_USBC_CONNECTED, client);
  if (err < 0) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Client_UpdateStatus fail");
    return err;
  }
  err = ZelnorCore_Adb_ReadAsyncUSBCPort(client);
  if (err < 0) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_iTunes_ReadAsyncUSBCPort fail");
    return err;
  }
  return 0;
}

// Opens one further port of the tablet: takes the type's slot, forwards a new local port to
// devicePort, connects with retries and starts reading. It blocks its caller meanwhile, so it does
// not belong on a thread that others wait for.
int ZelnorCore_Adb_ConnectVelmarCPort(const ClientPtr& client, int32_t socketType, int32_t devicePort) {
  if (!client) return ZELNOR_ERROR_GENERAL;
  if (ZelnorCore_Socket_IsExistedClientSocketType(socketType, client)) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ClientSocketType is already exist. ClientSocketType : %d", socketType);
    return ZELNOR_ERROR_GENERAL;
  }
  ConnectionPtr record;
  const int created = ZelnorCore_Adb_VelmarPortConnectionNew(client, &record, socketType);
  if (created != 0) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_iTunes_VelmarConnectionNew fail. ClientID : %d, Error : %d", client->ClientID,
           created);
    return created;
  }
  // The record is filled in before any data can arrive. CONNECTED does not yet mean a live socket
  // here; Attached, raised after the connect, tells that.
  record->ClientSocketType = socketType;
  record->ConnectionState = CONNECTION_STATE_CONNECTED;
  record->ConnectionDataQueue.set_capacity(ZELNOR_READ_BUFFER_SIZE);

  if (ZelnorCore_Adb_SetForwarding(client->USBDeviceID, devicePort, client, record) != 0) {
    DBGOUT(DBG_ADB, DBG_ERR, L"ZelnorCore_Adb_SetForwarding fail. ClientID : %d, ClientSocketType : %d",
           client->ClientID, socketType);
    DropPortRecord(client, socketType, record);
    return ZELNOR_ERROR_GENERAL;
  }

  // left runs from 5 down to 0, which makes six attempts with five pauses between them. If every
  // attempt uses up its limit, that is 6 x 5000 ms + 5 x 500 ms = 32.5 seconds.
  for (int left = kPortConnectAttempts - 1;; --left) {
    const error_code ec = ZelnorCore_Socket_ConnectWithin(*record->Socket, *record->PeerEndpoint, kConnectLimit);
    if (!ec) break;
    DBGOUT(DBG_ADB, DBG_ERR, L"Velmar Port(adb) Open fail. Retry Count : %d", left);
    if (left == 0) {
      DropPortRecord(client, socketType, record);
      return ZELNOR_ERROR_GENERAL;
    }
    // A connect given up while in progress is dissolved, so the next attempt can start.
    sockaddr unspec{};
    // Connecting to AF_UNSPEC undoes the association but keeps the descriptor, so the retries go
    // on with the same configured socket and the same forward.
    unspec.sa_family = AF_UNSPEC;
    ::connect(record->Socket->native_handle(), &unspec, sizeof unspec);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPortConnectPauseMs));
  }
  DBGOUT(DBG_ADB, DBG_TRACE, L"Velmar Port(adb) Open Success");
  record->Attached = true;
  ZelnorCore_Socket_ConnectionAdd(record);
  // Reading starts last: its handler may run on the I/O thread at once and must find the record
  // attached and listed.
  ZelnorCore_Socket_StartRead(client, record);
  return 0;
}
