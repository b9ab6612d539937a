// USB transports on the window thread: the device records, the enumeration and connect
// threads, the claim, the sockets a transport hands over, and the USB device changes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>

#include <algorithm>

#include "msgloop/msgloop.h"
#include "srv_dlg.h"
#include "srv_log.h"
#include "velmar/velmar_protocol.h"

namespace msgloop = zelnor::platform::msgloop;

namespace {

// Values of m_active_device_type; 0 there means that no USB device holds the claim.
constexpr int kAdbDevice = 2;
constexpr int kUsbmuxdDevice = 1;

// Index in the accepted sockets (control, data, sound, HID, cursor) and in m_nUSBLocalPort
// (control, data, HID, cursor, sound) of port types 2 to 6.
constexpr int kAcceptedOfType[5] = {0, 1, 2, 3, 4};
// The two arrays order sound, HID and cursor differently, so one index cannot serve both. Port
// type 4 gives index 2: accepted socket 2, local port slot 4. Port type 6 gives index 4: accepted
// socket 4, local port slot 3.
constexpr int kLocalPortOfType[5] = {0, 1, 4, 2, 3};

}  // namespace

// Each usbmuxd thread gets its own copy of these links when it is started. The host is an aliasing
// pointer with no owner behind it, so dropping the last copy never deletes the window.
SrvUsbmuxdLinks CVelmar_SrvDlg::UsbmuxdLinks() {
  SrvUsbmuxdLinks links;
  // The window outlives every usbmuxd thread (CloseUSBThreads): the host is not owned.
  links.host = std::shared_ptr<SrvUsbHost>(std::shared_ptr<SrvUsbHost>(), this);
  links.poster = m_pPoster;
  return links;
}

// The handler owns `posted`, and a payload it does not release dies with the call. A missing
// payload or one of another type is ignored. The result is 1, except for a port message without a
// valid socket, which returns 0.
LRESULT CVelmar_SrvDlg::ProcessUSBMUXDMessage(UINT message, WPARAM wParam, LPARAM lParam,
                                              std::unique_ptr<SrvPosted> posted) {
  switch (message) {
    case UM_SRV_USBMUXD_ATTACHED: {
      // The cast gives null for an empty `posted` as well as for a wrong type, so one test covers
      // both.
      auto* record = dynamic_cast<SrvUsbmuxdDeviceRecord*>(posted.get());
      if (!record) return 1;
      const uint32_t id = record->device->device_id;
      // A second report of a device already kept (posted before the first was handled).
      if (HasUsbmuxdRecord(id)) {
        WriteLog(L"[CVelmar_SrvDlg::ProcessUSBMUXDMessage] device_id: %d, already in list\n", static_cast<int>(id));
        return 1;
      }
      // Ownership moves from the message to `owned`, so the record is not deleted twice. `record`
      // stays usable after the move into the list, because the list holds pointers and the object
      // itself does not move.
      posted.release();
      std::unique_ptr<SrvUsbmuxdDeviceRecord> owned(record);
      // -1 means no socket. The slots are reset before the connect thread starts, so that nothing
      // it stores is overwritten here.
      for (auto& s : owned->device->port_sockets) s.store(-1);
      owned->device->control_socket.store(-1);
      {
        std::lock_guard<std::mutex> lock(m_usbClaimLock);
        m_arrUSBMUXDDeviceRecord.push_back(std::move(owned));
      }
      // The record is already in the list at this point and stays there if the thread does not
      // start; a detach or CloseAllUSBMUXDThreads removes it.
      if (!SrvUsbmuxdStartConnectThread(*record, UsbmuxdLinks())) {
        WriteLog(L"[CVelmar_SrvDlg::ProcessUSBMUXDMessage] error: the connect thread did not start, device_id: %d\n",
                 static_cast<int>(id));
        return 1;
      }
      // The message popup is left open only while a connection is up and a USB device holds the
      // claim.
      if (!(m_bConnected && m_fUSBDeviceConnected)) HideMessagePopup();
      return 1;
    }
    case UM_SRV_USBMUXD_DETACHED: {
      auto* gone = dynamic_cast<SrvUsbmuxdDeviceRecord*>(posted.get());
      if (!gone) return 1;
      const uint32_t id = gone->device->device_id;
      // Another device going away must not drop the active claim. The type is tested too, because
      // ClaimAdb leaves m_active_device_id as it was.
      if (m_active_device_type == kUsbmuxdDevice && m_active_device_id == id) SetUSBMUXDConnected(0);
      std::vector<std::unique_ptr<SrvUsbmuxdDeviceRecord>> removed;
      {
        std::lock_guard<std::mutex> lock(m_usbClaimLock);
        // Moving a record out leaves a null entry behind. These entries are erased under the same
        // lock, since GetUSBMUXDDeviceRecord follows each pointer without a null test.
        for (auto& r : m_arrUSBMUXDDeviceRecord)
          if (r->device->device_id == id) removed.push_back(std::move(r));
        std::erase_if(m_arrUSBMUXDDeviceRecord, [](const auto& r) { return r == nullptr; });
      }
      // Stopped outside the lock: a connect thread may be asking the window meanwhile.
      for (auto& r : removed) {
        // The log shows 258 when Stop let the thread go and 0 otherwise. The records are destroyed
        // with `removed`, after their threads were stopped.
        const SrvThread::StopResult stopped = r->StopConnectThread();
        WriteLog(L"[CVelmar_SrvDlg::ProcessUSBMUXDMessage] m_pConnectThread, wfso, dwRet: %d, device_id: %d\n",
                 stopped == SrvThread::StopResult::kLetGo ? 258 : 0, static_cast<int>(id));
      }
      return 1;
    }
    case UM_SRV_USBMUXD_PORT_CONNECTED: {
      auto* socket = dynamic_cast<SrvPostedSocket*>(posted.get());
      // A missing payload counts as descriptor -1 and takes the same path as an invalid socket.
      const int fd = socket ? socket->fd : -1;
      if (fd < 0) {
        WriteLog(L"[CVelmar_SrvDlg::ProcessUSBMUXDMessage] socket invalid, socket: %d, port_type: %d\n",
                 static_cast<int>(lParam), static_cast<int>(wParam));
        return 0;
      }
      TakeUsbPortSocket(L"CVelmar_SrvDlg::ProcessUSBMUXDMessage", static_cast<uint32_t>(wParam), *socket);
      return 1;
    }
    case UM_SRV_USBMUXD_RESTART:
      RestartUSBMUXD_Enumerate();
      return 1;
    case UM_SRV_USBMUXD_SERVICE_STOPPED:
      // Same closing order as in RestartUSBMUXD_Enumerate, but with no new start: enumeration
      // resumes with UM_SRV_USBMUXD_SERVICE_RUNNING or a restart message.
      CloseAllUSBMUXDThreads();
      CloseUSBMUXD_EnumerateThread();
      return 1;
    case UM_SRV_USBMUXD_SERVICE_RUNNING:
      StartUSBMUXD_EnumerateThread();
      return 1;
    default:
      return 1;
  }
}

// Tries one connection to usbmuxd and closes it at once. The outcome is only logged; no state
// changes and no thread is started.
void CVelmar_SrvDlg::CheckAppleMobileDeviceService() {
  const int fd = SrvUsbmuxdConnectSocket();
  if (fd >= 0) ::close(fd);
  WriteLog(fd >= 0 ? L"[CVelmar_SrvDlg::OnInitDialog] info: Apple Mobile Device Service found\n"
                   : L"[CVelmar_SrvDlg::OnInitDialog] info: Apple Mobile Device Service not found\n");
}

// A second call while the thread exists does nothing. The lambda keeps its own copy of the links,
// so they last as long as the thread's function.
void CVelmar_SrvDlg::StartUSBMUXD_ServiceCheckThread() {
  if (m_USBMUXDServiceThread.HasThread()) return;
  m_USBMUXDServiceThread.Start(
      [links = UsbmuxdLinks()](SrvThreadRun& run) { SrvUsbmuxdServiceCheckThread(run, links); });
}

void CVelmar_SrvDlg::CloseUSBMUXD_ServiceCheckThread() {
  SrvThread::StopOptions options;
  options.testFinished = false;
  if (m_USBMUXDServiceThread.HasThread()) m_USBMUXDServiceThread.Stop(options);
}

// Returns the record's position in the list, or -1 when the id is not there. The lock is released
// on return, so the position holds only until the list next changes; use it as a presence test, as
// HasUsbmuxdRecord does, or lock again.
int CVelmar_SrvDlg::GetUSBMUXDDeviceRecord(uint32_t deviceId) {
  std::lock_guard<std::mutex> lock(m_usbClaimLock);
  for (size_t i = 0; i < m_arrUSBMUXDDeviceRecord.size(); ++i)
    if (m_arrUSBMUXDDeviceRecord[i]->device->device_id == deviceId) return static_cast<int>(i);
  return -1;
}

// A snapshot: the count can be outdated as soon as the lock is released.
size_t CVelmar_SrvDlg::UsbmuxdRecordCount() {
  std::lock_guard<std::mutex> lock(m_usbClaimLock);
  return m_arrUSBMUXDDeviceRecord.size();
}

bool CVelmar_SrvDlg::HasUsbmuxdRecord(uint32_t deviceId) { return GetUSBMUXDDeviceRecord(deviceId) >= 0; }

// Does nothing but log while an earlier thread is still held, so a restart has to close that one
// first.
void CVelmar_SrvDlg::StartUSBMUXD_EnumerateThread() {
  if (m_USBMUXDEnumThread.HasThread()) {
    WriteLog(L"[CVelmar_SrvDlg::StartUSBMUXD_EnumerateThread] thread not finished\n");
    return;
  }
  m_USBMUXDEnumThread.Start([links = UsbmuxdLinks()](SrvThreadRun& run) { SrvUsbmuxdEnumerateThread(run, links); });
}

// Does nothing without a thread. A thread that did not end in time for Stop is let go, which is
// what the log line reports.
void CVelmar_SrvDlg::CloseUSBMUXD_EnumerateThread() {
  if (!m_USBMUXDEnumThread.HasThread()) return;
  SrvThread::StopOptions options;
  options.testFinished = false;
  if (m_USBMUXDEnumThread.Stop(options) == SrvThread::StopResult::kLetGo)
    WriteLog(L"[CVelmar_SrvDlg::CloseUSBMUXD_EnumerateThread] thread terminated\n");
}

// The order matters: StartUSBMUXD_EnumerateThread refuses to start while the old thread is held,
// and the old records have to be gone so that devices reported again are not rejected as already
// in the list.
void CVelmar_SrvDlg::RestartUSBMUXD_Enumerate() {
  CloseAllUSBMUXDThreads();
  CloseUSBMUXD_EnumerateThread();
  StartUSBMUXD_EnumerateThread();
}

// Drops the claim, then empties the list in one swap under the lock and stops the threads without
// it. A connect thread that needs m_usbClaimLock can therefore finish while it is being waited
// for. The records are freed on return, after the stops.
void CVelmar_SrvDlg::CloseAllUSBMUXDThreads() {
  SetUSBMUXDConnected(0);
  std::vector<std::unique_ptr<SrvUsbmuxdDeviceRecord>> records;
  {
    std::lock_guard<std::mutex> lock(m_usbClaimLock);
    records.swap(m_arrUSBMUXDDeviceRecord);
  }
  for (auto& record : records) {
    const SrvThread::StopResult stopped = record->StopConnectThread();
    WriteLog(L"[CVelmar_SrvDlg::CloseAllUSBMUXDThreads] wfso, device_id: %d, thread finished, dwRet: %d\n",
             static_cast<int>(record->device->device_id), stopped == SrvThread::StopResult::kLetGo ? 258 : 0);
    if (stopped == SrvThread::StopResult::kLetGo)
      WriteLog(L"[CVelmar_SrvDlg::CloseAllUSBMUXDThreads] thread terminated\n");
  }
}

size_t CVelmar_SrvDlg::AdbRecordCount() {
  std::lock_guard<std::mutex> lock(m_usbClaimLock);
  return m_arrUSBADBDeviceRecord.size();
}

// Returns a copy made under the lock, so the caller can compare it without holding the lock. It is
// empty once SetUSBADBConnected(0) has run.
std::string CVelmar_SrvDlg::ActiveDeviceStr() {
  std::lock_guard<std::mutex> lock(m_usbClaimLock);
  return m_active_device_str;
}

// Makes this device the active one. Id, flag and type change under one lock, so a reader that
// holds it never sees a mix of two claims. The controls are updated after the lock is released.
void CVelmar_SrvDlg::ClaimUsbmuxd(uint32_t deviceId) {
  {
    std::lock_guard<std::mutex> lock(m_usbClaimLock);
    m_active_device_id = deviceId;
    m_fUSBDeviceConnected = TRUE;
    m_active_device_type = kUsbmuxdDevice;
  }
  DisableAutoConnectControls(TRUE);
}

// The adb counterpart of ClaimUsbmuxd, keyed by the serial; m_active_device_id is left alone.
void CVelmar_SrvDlg::ClaimAdb(const std::string& serial) {
  {
    std::lock_guard<std::mutex> lock(m_usbClaimLock);
    m_active_device_str = serial;
    m_fUSBDeviceConnected = TRUE;
    m_active_device_type = kAdbDevice;
  }
  DisableAutoConnectControls(TRUE);
}

// Switching on sets the flag and the type but not the id, which comes from ClaimUsbmuxd. Switching
// off clears all three. The flag and the type are shared with the adb transport.
void CVelmar_SrvDlg::SetUSBMUXDConnected(BOOL on) {
  {
    std::lock_guard<std::mutex> lock(m_usbClaimLock);
    m_fUSBDeviceConnected = on ? TRUE : FALSE;
    if (on) {
      m_active_device_type = kUsbmuxdDevice;
    } else {
      m_active_device_id = 0;
      m_active_device_type = 0;
    }
  }
  DisableAutoConnectControls(on);
}

// As SetUSBMUXDConnected, with the serial in place of the id: switching on keeps the serial that
// ClaimAdb stored, switching off clears it.
void CVelmar_SrvDlg::SetUSBADBConnected(BOOL on) {
  {
    std::lock_guard<std::mutex> lock(m_usbClaimLock);
    m_fUSBDeviceConnected = on ? TRUE : FALSE;
    if (on) {
      m_active_device_type = kAdbDevice;
    } else {
      m_active_device_str.clear();
      m_active_device_type = 0;
    }
  }
  DisableAutoConnectControls(on);
}

// The page is touched only on the window's own thread: the call is queued to its event loop, even
// when the caller is already on that thread. The controls therefore change after this returns, and
// `disable` is captured by value. Qt drops the queued call if the window is destroyed first.
void CVelmar_SrvDlg::DisableAutoConnectControls(BOOL disable) {
  QMetaObject::invokeMethod(this, [this, disable] { DisableAutoConnectControlsOnPage(disable); }, Qt::QueuedConnection);
}

// Poster and host are plain pointers here, so the adb threads have to end before the window does.
// The device event is passed only while the USB notification is registered, otherwise null. A
// running thread keeps the links it started with, so a later registration reaches the enumeration
// only after a restart.
SrvAdbLinks CVelmar_SrvDlg::AdbLinks() {
  SrvAdbLinks links;
  links.poster = m_pPoster.get();
  links.host = this;
  links.deviceEvent = m_pUsbDeviceEvents ? m_hUSBDeviceEvent : nullptr;
  return links;
}

// Same contract as ProcessUSBMUXDMessage: payloads not released die with the call, and only a port
// message without a valid socket returns 0.
LRESULT CVelmar_SrvDlg::ProcessUSBADBMessage(UINT message, WPARAM wParam, LPARAM lParam,
                                             std::unique_ptr<SrvPosted> posted) {
  switch (message) {
    case UM_SRV_USBADB_CONNECTED: {
      auto* record = dynamic_cast<SrvAdbDeviceRecord*>(posted.get());
      if (!record) return 1;
      posted.release();
      std::unique_ptr<SrvAdbDeviceRecord> owned(record);
      owned->portSockets.fill(-1);
      // The thread works on the record itself. Moving `owned` into the list afterwards moves just
      // the pointer, so the record's address stays valid for the thread and for the log line
      // below.
      const bool started = SrvAdbStartConnectThread(*owned, AdbLinks());
      {
        std::lock_guard<std::mutex> lock(m_usbClaimLock);
        m_arrUSBADBDeviceRecord.push_back(std::move(owned));
      }
      if (!started) {
        WriteLog(L"[CVelmar_SrvDlg::ProcessUSBADBMessage] error: the connect thread did not start, tszDeviceSerial: %S\n",
                 record->device->serial.c_str());
        return 1;
      }
      if (!(m_bConnected && m_fUSBDeviceConnected)) HideMessagePopup();
      return 1;
    }
    case UM_SRV_USBADB_DISCONNECTED: {
      auto* gone = dynamic_cast<SrvAdbDeviceRecord*>(posted.get());
      if (!gone) return 1;
      const std::string serial = gone->device->serial;
      // An empty serial means no adb claim and must match nothing. Serials are compared without
      // regard to case, so "ab12" ends a claim held by "AB12".
      const std::string active = ActiveDeviceStr();
      if (!active.empty() && strcasecmp(active.c_str(), serial.c_str()) == 0) SetUSBADBConnected(0);
      std::vector<std::unique_ptr<SrvAdbDeviceRecord>> removed;
      {
        std::lock_guard<std::mutex> lock(m_usbClaimLock);
        auto same = [&serial](const std::unique_ptr<SrvAdbDeviceRecord>& r) {
          return strcasecmp(r->device->serial.c_str(), serial.c_str()) == 0;
        };
        // Takes every record with this serial, then erases the null entries left by the moves
        // before the lock is released, as `same` follows the pointers without a test.
        for (auto& r : m_arrUSBADBDeviceRecord)
          if (same(r)) removed.push_back(std::move(r));
        std::erase_if(m_arrUSBADBDeviceRecord, [](const auto& r) { return r == nullptr; });
      }
      // Stopped outside the lock: a connect thread may be asking the window meanwhile.
      for (auto& r : removed) {
        const SrvThread::StopResult stopped = r->connectThread.Stop();
        WriteLog(L"[CVelmar_SrvDlg::ProcessUSBADBMessage] m_pConnectThread, wfso, dwRet: %d, tszDeviceSerial: %S\n",
                 stopped == SrvThread::StopResult::kLetGo ? 258 : 0, r->device->serial.c_str());
      }
      return 1;
    }
    case UM_SRV_USBADB_PORT_CONNECTED: {
      auto* socket = dynamic_cast<SrvPostedSocket*>(posted.get());
      const int fd = socket ? socket->fd : -1;
      if (fd < 0) {
        WriteLog(L"[CVelmar_SrvDlg::ProcessUSBADBMessage] socket invalid, socket: %d, port_type: %d\n",
                 static_cast<int>(lParam), static_cast<int>(wParam));
        return 0;
      }
      TakeUsbPortSocket(L"CVelmar_SrvDlg::ProcessUSBADBMessage", static_cast<uint32_t>(wParam), *socket);
      return 1;
    }
    case UM_SRV_USBADB_RESTART:
      RestartUSBADB_Enumerate();
      return 1;
    case UM_SRV_USBADB_STOP:
      CloseAllUSBADBThreads();
      CloseUSBADB_EnumerateThread();
      return 1;
    case UM_SRV_USBADB_START:
      StartUSBADB_EnumerateThread();
      return 1;
    default:
      return 1;
  }
}

// Hands a transport's socket to the accepted sockets and notes its local port. For port type 5,
// with control as 2, the index is 3: accepted socket 3 and local port slot 2.
void CVelmar_SrvDlg::TakeUsbPortSocket(const wchar_t* handler, uint32_t portType, SrvPostedSocket& socket) {
  // Any other type changes nothing; its socket closes with the message.
  if (portType < VELMAR_PORT_TYPE_CONTROL || portType > VELMAR_PORT_TYPE_CURSOR) {
    WriteLog(L"[%s] unknown port type: %d\n", handler, static_cast<int>(portType));
    return;
  }
  HideBalloon();
  // From here the message no longer owns the descriptor and will not close it. This comes after
  // the type check, so a rejected socket stays with its message.
  const int fd = socket.Take();
  const int type = static_cast<int>(portType - VELMAR_PORT_TYPE_CONTROL);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The port arrives in network byte order. If the address cannot be read, 0 is stored as the
  // local port and the connection is still used.
  const uint32_t localPort =
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? ntohs(local.sin_port) : 0;
  TakeConnection(kAcceptedOfType[type], fd);
  m_nUSBLocalPort[kLocalPortOfType[type]] = localPort;
  const int on = 1;
  // Sends small writes at once instead of gathering them (Nagle's algorithm). The results are not
  // tested: without the option the connection still works.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void CVelmar_SrvDlg::StartUSBADB_EnumerateThread() {
  if (m_USBADBEnumThread.HasThread()) {
    WriteLog(L"[CVelmar_SrvDlg::StartUSBADB_EnumerateThread] thread not finished\n");
    return;
  }
  m_USBADBEnumThread.Start([links = AdbLinks()](SrvThreadRun& run) { USBADB_EnumerateThread(run, links); });
}

// The wake-up sets the same event that ProcessDeviceChange uses, so a thread waiting for a device
// change need not sit out its wait before it sees the stop.
void CVelmar_SrvDlg::CloseUSBADB_EnumerateThread() {
  if (!m_USBADBEnumThread.HasThread()) return;
  SrvThread::StopOptions options;
  options.testFinished = false;
  // Its wait for a device change ends with the stop.
  options.wake = [event = m_hUSBDeviceEvent] { event->Set(); };
  m_USBADBEnumThread.Stop(options);
}

// Same order as for usbmuxd: the start is refused while the old thread is still held.
void CVelmar_SrvDlg::RestartUSBADB_Enumerate() {
  CloseAllUSBADBThreads();
  CloseUSBADB_EnumerateThread();
  StartUSBADB_EnumerateThread();
}

// Works like CloseAllUSBMUXDThreads, and also removes each device's port forwards once its connect
// thread was stopped.
void CVelmar_SrvDlg::CloseAllUSBADBThreads() {
  SetUSBADBConnected(0);
  std::vector<std::unique_ptr<SrvAdbDeviceRecord>> records;
  {
    std::lock_guard<std::mutex> lock(m_usbClaimLock);
    records.swap(m_arrUSBADBDeviceRecord);
  }
  for (auto& record : records) {
    const SrvThread::StopResult stopped = record->connectThread.Stop();
    WriteLog(L"[CVelmar_SrvDlg::CloseAllUSBADBThreads] wfso, tszDeviceSerial: %S, thread finished, dwRet: %d\n",
             record->device->serial.c_str(), stopped == SrvThread::StopResult::kLetGo ? 258 : 0);
    if (stopped == SrvThread::StopResult::kLetGo)
      WriteLog(L"[CVelmar_SrvDlg::CloseAllUSBADBThreads] thread terminated\n");
    for (int32_t port : record->device->ForwardsInCloseOrder()) {
      // A forward that cannot be removed is logged, and the loop goes on with the next one.
      const BOOL removed = adb_removeForward(port);
      if (!removed)
        WriteLog(L"[CVelmar_SrvDlg::CloseAllUSBADBThreads] adb_removeForward return false. localport : %d ret : %d\n",
                 port, removed);
    }
    // The sockets it handed over belong to the accepted sockets now: forgotten, not closed.
    record->portSockets.fill(-1);
  }
}

// The usbmuxd and adb threads' end (the program's end); the service watch first, so that it
// posts no start meanwhile.
void CVelmar_SrvDlg::CloseUSBThreads() {
  CloseAllUSBADBThreads();
  CloseUSBADB_EnumerateThread();
  // Ends before the usbmuxd threads below: a UM_SRV_USBMUXD_SERVICE_RUNNING handled after them
  // would start the enumeration again.
  CloseUSBMUXD_ServiceCheckThread();
  CloseAllUSBMUXDThreads();
  CloseUSBMUXD_EnumerateThread();
}

// Arrival and removal wake the adb enumeration through the event. Any other device change only
// refreshes the controls, which happens in each case.
void CVelmar_SrvDlg::ProcessDeviceChange(WPARAM wParam, LPARAM) {
  if (wParam == msgloop::DBT_DEVICEARRIVAL || wParam == msgloop::DBT_DEVICEREMOVECOMPLETE) {
    WriteLog(wParam == msgloop::DBT_DEVICEARRIVAL ? L"[CVelmar_SrvDlg::ProcessDeviceChange] DBT_DEVICEARRIVAL, %S\n"
                                                  : L"[CVelmar_SrvDlg::ProcessDeviceChange] DBT_DEVICEREMOVECOMPLETE, %S\n",
             "usb_device");
    m_hUSBDeviceEvent->Set();
  }
  UpdateExtend2Controls();
}

// platform/usb's device events through platform/msgloop, posted to the window as
// WM_DEVICECHANGE.
BOOL CVelmar_SrvDlg::RegisterUsbDeviceNotification() {
  // One registration at a time: a repeated call reports success and keeps the existing loop.
  if (m_pUsbDeviceEvents) return TRUE;
  msgloop::Options options;
  options.watchDevTree = false;
  auto loop = msgloop::CreateMessageLoop(options);
  // The callback holds its own reference to the poster and does nothing but post, so the window
  // handles the change in its own message order.
  const int started = loop->Start([poster = m_pPoster](uint32_t msg, uintptr_t wParam, intptr_t lParam) -> intptr_t {
    if (msg == msgloop::WM_DEVICECHANGE) poster->PostMessage(msg, wParam, lParam);
    return 0;
  });
  // WatchUsb is tried only if the loop started. The logged value is the start's result, so 0 there
  // means that WatchUsb failed. On failure the local loop is dropped and m_pUsbDeviceEvents stays
  // null, so a later call can try again.
  if (started != 0 || loop->WatchUsb() != 0) {
    WriteLog(L"[CVelmar_SrvDlg::RegisterUsbDeviceNotification] error: no USB device notification, ret: %d\n", started);
    return FALSE;
  }
  m_pUsbDeviceEvents = std::move(loop);
  return TRUE;
}

// After this AdbLinks passes no device event to newly started threads.
void CVelmar_SrvDlg::UnregisterUsbDeviceNotification() { m_pUsbDeviceEvents.reset(); }
