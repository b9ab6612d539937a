// The USB device manager: the USB I/O service and its thread, clients of attached devices and
// their monitors, the control connections' port requests, and the USB device feed.
#include "zelnorcore_usb.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "dbgout/dbgout.h"
#include "zelnorcore.h"
#include "zelnorcore_adb.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_global.h"
#include "zelnorcore_io.h"
#include "zelnorcore_itunes.h"
#include "zelnorcore_msgwnd.h"
#include "zelnorcore_error.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_socket.h"


namespace asio = boost::asio;
using boost::system::error_code;

// The largest message_length a control message may carry: header and body fill the queue.
constexpr uint32_t ZELNOR_USBC_MAX_MESSAGE_LENGTH = ZELNOR_USBC_BUFFER_SIZE - VELMAR_HEADER_SIZE;

// Results of ZelnorCore_USB_TakeControlMessage.
constexpr int ZELNOR_USBC_MESSAGE_INCOMPLETE = 0;  // nothing taken: wait for more bytes
constexpr int ZELNOR_USBC_MESSAGE_REQUEST = 1;     // a message taken; *info holds its request
constexpr int ZELNOR_USBC_MESSAGE_SHORT = -2;      // a message taken whose body is under 8 bytes
constexpr int ZELNOR_USBC_MESSAGE_TOO_LONG = -1;   // nothing taken: the connection must close

// The control connection's reassembly: takes the next whole message (header and all of its
// message_length bytes) from the front of the queue. Its first 8 body bytes are the request.
int ZelnorCore_USB_TakeControlMessage(boost::circular_buffer<uint8_t>& queue, USBC_CON_INFO* info,
                                      uint32_t* messageLength) {
  if (queue.size() < VELMAR_HEADER_SIZE) return ZELNOR_USBC_MESSAGE_INCOMPLETE;
  uint8_t head[VELMAR_HEADER_SIZE];
  std::copy(queue.begin(), queue.begin() + VELMAR_HEADER_SIZE, head);
  const uint32_t length = static_cast<uint32_t>(head[6]) | static_cast<uint32_t>(head[7]) << 8 |
                          static_cast<uint32_t>(head[8]) << 16 | static_cast<uint32_t>(head[9]) << 24;
  if (messageLength != nullptr) *messageLength = length;
  if (length > ZELNOR_USBC_MAX_MESSAGE_LENGTH) return ZELNOR_USBC_MESSAGE_TOO_LONG;
  if (queue.size() - VELMAR_HEADER_SIZE < length) return ZELNOR_USBC_MESSAGE_INCOMPLETE;
  int result = ZELNOR_USBC_MESSAGE_SHORT;
  if (length >= sizeof(USBC_CON_INFO)) {
    uint8_t body[8];
    std::copy(queue.begin() + VELMAR_HEADER_SIZE, queue.begin() + VELMAR_HEADER_SIZE + 8, body);
    USBC_CON_INFO request;
    request.port = static_cast<uint32_t>(body[0]) | static_cast<uint32_t>(body[1]) << 8 |
                   static_cast<uint32_t>(body[2]) << 16 | static_cast<uint32_t>(body[3]) << 24;
    request.type = static_cast<uint32_t>(body[4]) | static_cast<uint32_t>(body[5]) << 8 |
                   static_cast<uint32_t>(body[6]) << 16 | static_cast<uint32_t>(body[7]) << 24;
    if (info != nullptr) *info = request;
    result = ZELNOR_USBC_MESSAGE_REQUEST;
  }
  queue.erase_begin(VELMAR_HEADER_SIZE + static_cast<size_t>(length));
  return result;
}

namespace {

constexpr bool kAdb = true;
constexpr bool kMuxd = false;

uint32_t AreaOf(bool adb) { return adb ? DBG_ADB : DBG_ITUNES; }

// A read buffer from the pool, shared by the reads of one control connection.
using ReadBuffer = std::shared_ptr<uint8_t>;

ReadBuffer NewReadBuffer() {
  uint8_t* data = BufferPool::malloc(ZELNOR_USBC_BUFFER_SIZE);
  if (data == nullptr) return nullptr;
  try {
    return ReadBuffer(data, BufferPoolDeleter());
  } catch (const std::bad_alloc&) {
    BufferPool::free(data);
    return nullptr;
  }
}

// ---- Pauses of the monitors --------------------------------------------------------------

// A monitor pauses in slices so that a cleared run flag ends it within one slice.
// Waits ms milliseconds, or until the client's monitor is asked to stop.
void MonitorPause(const ClientPtr& client, int ms) {
  std::unique_lock<RankedMutex> lock(client->MonitoringWakeMutex);
  client->MonitoringWake.wait_for(lock, std::chrono::milliseconds(ms),
                                  [&] { return client->USBCMonitoringThreadRun == 0; });
}

// ---- Writing on a control connection -----------------------------------------------------

// Every write of a control connection (answers, keep-alives) runs on the USB I/O thread and
// goes through the record's queue, one at a time, so packets never interleave on the wire.
void StartNextControlWrite(const ConnectionPtr& connection, bool adb);

void OnControlWrite(const ConnectionPtr& connection, bool adb, const error_code& error) {
  _CLIENT_TCP_CONNECTION::PendingSend done{};
  {
    std::lock_guard<RankedMutex> lock(connection->AsyncQueueMutex);
    if (connection->AsyncQueue.empty()) {
      connection->AsyncWriting = false;
      return;
    }
    done = std::move(connection->AsyncQueue.front());
    connection->AsyncQueue.pop_front();
    connection->AsyncWriting = false;
  }
  if (adb)
    ZelnorCore_Adb_OnWrite(error, done.Packet.release(), done.Client);
  else
    ZelnorCore_iTunes_OnWrite(error, done.Packet.release(), done.Client);
  StartNextControlWrite(connection, adb);
}

void StartNextControlWrite(const ConnectionPtr& connection, bool adb) {
  uint8_t* packet;
  size_t length;
  {
    std::lock_guard<RankedMutex> lock(connection->AsyncQueueMutex);
    if (connection->AsyncWriting || connection->AsyncQueue.empty()) return;
    connection->AsyncWriting = true;
    packet = connection->AsyncQueue.front().Packet.get();
    length = connection->AsyncQueue.front().Length;
  }
  const ConnectionSocket socket = ConnectionSocket::Of(*connection);
  if (!socket) {
    OnControlWrite(connection, adb, asio::error::bad_descriptor);
    return;
  }
  // Never while a close runs on another thread.
  std::lock_guard<RankedMutex> lock(connection->SocketUseMutex);
  socket.Visit([&](auto& s) {
    asio::async_write(s, asio::buffer(packet, length),
                      [connection, adb, socket](const error_code& error, size_t) { OnControlWrite(connection, adb, error); });
  });
}

// Queues a 15-byte packet (ours until then; the write completion releases it). USB I/O thread.
void SendControlPacket(const ClientPtr& client, const ConnectionPtr& connection, uint8_t* packet, bool adb) {
  PoolBuffer owned(packet);
  if (!connection) return;
  try {
    std::lock_guard<RankedMutex> lock(connection->AsyncQueueMutex);
    connection->AsyncQueue.push_back({std::move(owned), VELMAR_RESPONSE_PACKET_SIZE, client});
  } catch (const std::bad_alloc&) {
    DBGOUT(AreaOf(adb), DBG_ERR, L"send queue allocation fail");
    return;
  }
  StartNextControlWrite(connection, adb);
}

// A 15-byte packet in a fresh 1 MiB pool buffer; null when the pool has none.
uint8_t* NewControlPacket(uint16_t major, uint16_t minor, uint8_t result, int32_t error) {
  uint8_t* packet = BufferPool::malloc(ZELNOR_USBC_BUFFER_SIZE);
  if (packet == nullptr) return nullptr;
  const VELMAR_HEADER header = VelmarMakeHeader(major, minor, sizeof(VELMAR_RESPONSE_RESULT));
  std::memcpy(packet, &header, VELMAR_HEADER_SIZE);
  packet[VELMAR_HEADER_SIZE] = result;
  const uint32_t e = static_cast<uint32_t>(error);
  for (int i = 0; i < 4; ++i) packet[VELMAR_HEADER_SIZE + 1 + i] = static_cast<uint8_t>(e >> (8 * i));
  return packet;
}

void SendAnswer(const ClientPtr& client, const ConnectionPtr& connection, uint8_t result, int32_t error, bool adb) {
  uint8_t* packet = NewControlPacket(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CONNECT_PORT, result, error);
  if (packet == nullptr) {
    DBGOUT(AreaOf(adb), DBG_ERR, L"Socket buffer allocation failed.");
    return;
  }
  SendControlPacket(client, connection, packet, adb);
}

// The adb keep-alive, written by the USB I/O thread like every answer.
void PostKeepAlive(const ClientPtr& client) {
  asio::post(Global.Io->IoUSBCService, [client] {
    const ConnectionPtr connection = client->USBCConnection.load();
    if (!connection || !ConnectionSocket::Of(*connection).IsOpen()) return;
    uint8_t* packet = NewControlPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_CHECKCONNECTION, 1, 0);
    if (packet == nullptr) {
      DBGOUT(DBG_ADB, DBG_ERR, L"Socket buffer allocation failed.");
      return;
    }
    SendControlPacket(client, connection, packet, kAdb);
  });
}

// ---- Reading a control connection --------------------------------------------------------

void ArmControlRead(const ClientPtr& client, const ConnectionPtr& connection, ReadBuffer buffer, bool adb);

// The control connection failed (read error, end of file, or a message it cannot carry).
int ControlConnectionFailed(const ClientPtr& client, const ConnectionPtr& connection, bool adb) {
  {
    // Sockets of clients close under the client-list mutex, wherever they close.
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    ZelnorCore_Socket_CloseConnectionSockets(*connection);
  }
  // A connection that the monitor replaced already leaves the client as it is.
  if (client->USBCConnection.load() != connection) return ZELNOR_ERROR_GENERAL;
  if (adb && client->ClientNetworkType == CLIENT_NETWORK_ADB_USB)
    ZelnorCore_Adb_RemoveForwarding(client, connection, connection->LocalPort, client->USBDeviceID);
  if (ZelnorCore_Client_UpdateStatus(CLIENT_STATE_INITIALIZING, client) < 0)
    DBGOUT(AreaOf(adb), DBG_ERR, L"ZelnorCore_Client_UpdateStatus fail");
  // Only this record: the monitor may have put a new one in its place meanwhile.
  ConnectionPtr current = client->USBCConnection.exchange(nullptr);
  if (current && current != connection) client->USBCConnection.exchange(std::move(current));
  return ZELNOR_ERROR_GENERAL;
}

int Dispatch(const USBC_CON_INFO& info, const ClientPtr& client, bool adb);

int OnControlRead(const ClientPtr& client, const ConnectionPtr& connection, const ReadBuffer& buffer, size_t bytes,
                  const error_code& error, bool adb) {
  const char* function = adb ? "ZelnorCore_Adb_USBCOnRead" : "ZelnorCore_iTunes_USBCOnRead";
  // Both transports log the end of a control connection under the adb area.
  if (error) {
    if (error == asio::error::eof)
      DbgOut(DBG_ADB, DBG_ERR, function, __LINE__, 0, L"Disconnected. ClientID : %d, LocalPort : %d", client->ClientID,
             connection->LocalPort.load());
    else
      DbgOut(DBG_ADB, DBG_ERR, function, __LINE__, 0, L"Read - Error No : %d, Msg : %S, ClientID : %d, LocalPort : %d",
             error.value(), error.message().c_str(), client->ClientID, connection->LocalPort.load());
    return ControlConnectionFailed(client, connection, adb);
  }
  if (ZelnorCore_Socket_PushBuffer(bytes, buffer.get(), connection) < 0) {
    DbgOut(DBG_ADB, DBG_ERR, function, __LINE__, 0, L"ConnectionDataQueue overflow. ClientID : %d", client->ClientID);
    return ControlConnectionFailed(client, connection, adb);
  }
  for (;;) {
    USBC_CON_INFO info;
    uint32_t length = 0;
    const int taken = ZelnorCore_USB_TakeControlMessage(connection->ConnectionDataQueue, &info, &length);
    if (taken == ZELNOR_USBC_MESSAGE_INCOMPLETE) break;
    if (taken == ZELNOR_USBC_MESSAGE_TOO_LONG) {
      DbgOut(DBG_ADB, DBG_ERR, function, __LINE__, 0, L"message_length %u too long. ClientID : %d", length,
             client->ClientID);
      return ControlConnectionFailed(client, connection, adb);
    }
    if (taken == ZELNOR_USBC_MESSAGE_SHORT) {
      DbgOut(AreaOf(adb), DBG_WARN, function, __LINE__, 0, L"message_length %u: no port request, dropped. ClientID : %d",
             length, client->ClientID);
      continue;
    }
    if (!adb)
      DbgOut(DBG_ITUNES, DBG_INFO, function, __LINE__, 0, L"type : %d, port : %d", static_cast<int>(info.type),
             static_cast<int>(info.port));
    // A failed request gets no answer; the tablet's later requests are still read.
    if (Dispatch(info, client, adb) < 0) {
      if (adb)
        DbgOut(DBG_ADB, DBG_ERR, function, __LINE__, 0, L"ZelnorCore_Adb_USBC_Dispacher fail. conInfo.type : %d, conInfo.port : %d",
               static_cast<int>(info.type), static_cast<int>(info.port));
      else
        DbgOut(DBG_ITUNES, DBG_ERR, function, __LINE__, 0,
               L"ZelnorCore_iTunes_USBC_Dispatcher fail. conInfo.type : %d, conInfo.port : %d",
               static_cast<int>(info.type), static_cast<int>(info.port));
    }
  }
  ArmControlRead(client, connection, buffer, adb);
  return 0;
}

void ArmControlRead(const ClientPtr& client, const ConnectionPtr& connection, ReadBuffer buffer, bool adb) {
  const ConnectionSocket socket = ConnectionSocket::Of(*connection);
  if (!socket) {
    ControlConnectionFailed(client, connection, adb);
    return;
  }
  // Never more than the queue can take: a read cannot overflow it. A queue holding less than
  // one whole message always has room.
  const size_t room = std::max<size_t>(1, std::min(ZELNOR_USBC_BUFFER_SIZE, ZelnorCore_Socket_ReadRoom(*connection)));
  uint8_t* data = buffer.get();
  // Never while a close runs on another thread.
  std::lock_guard<RankedMutex> lock(connection->SocketUseMutex);
  socket.Visit([&](auto& s) {
    s.async_read_some(asio::buffer(data, room),
                      [client, connection, socket, buffer = std::move(buffer), adb](const error_code& error, size_t bytes) {
                        OnControlRead(client, connection, buffer, bytes, error, adb);
                      });
  });
}

int ReadAsync(const ClientPtr& client, bool adb) {
  if (!client) {
    DBGOUT(AreaOf(adb), DBG_ERR, L"ClientContext is null");
    return ZELNOR_ERROR_GENERAL;
  }
  const ConnectionPtr connection = client->USBCConnection.load();
  if (!connection) {
    DBGOUT(AreaOf(adb), DBG_ERR, L"USBCConnection is null");
    return ZELNOR_ERROR_GENERAL;
  }
  ReadBuffer buffer = NewReadBuffer();
  if (!buffer) {
    DBGOUT(AreaOf(adb), DBG_ERR, L"Socket buffer allocation failed.");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  // The read starts on the USB I/O thread, which runs everything else of this connection.
  asio::post(Global.Io->IoUSBCService, [client, connection, buffer = std::move(buffer), adb]() mutable {
    if (connection->ConnectionDataQueue.capacity() != ZELNOR_USBC_BUFFER_SIZE)
      connection->ConnectionDataQueue.set_capacity(ZELNOR_USBC_BUFFER_SIZE);
    ArmControlRead(client, connection, std::move(buffer), adb);
  });
  return 0;
}

// ---- Port requests -----------------------------------------------------------------------

int Dispatch(const USBC_CON_INFO& info, const ClientPtr& client, bool adb) {
  const char* function = adb ? "ZelnorCore_Adb_USBC_Dispacher" : "ZelnorCore_iTunes_USBC_Dispatcher";
  const uint32_t area = AreaOf(adb);
  if (!client) {
    DbgOut(area, DBG_ERR, function, __LINE__, 0, L"ClientContext is null");
    return ZELNOR_ERROR_GENERAL;
  }
  if (info.port < 1 || info.port > 65535 || info.type >= VELMAR_PORT_TYPE_COUNT) {
    DbgOut(area, DBG_ERR, function, __LINE__, 0, L"Wrong port request. type : %u, port : %u, ClientID : %d", info.type,
           info.port, client->ClientID);
    return ZELNOR_ERROR_GENERAL;
  }
  const ConnectionPtr control = client->USBCConnection.load();
  if (!control) {
    DbgOut(area, DBG_ERR, function, __LINE__, 0, L"ClientContext->USBCConnection is null.");
    return ZELNOR_ERROR_GENERAL;
  }
  if (!ConnectionSocket::Of(*control)) {
    DbgOut(area, DBG_ERR, function, __LINE__, 0,
           adb ? L"ClientContext->USBCConnection->Socket is null." : L"ClientContext->USBCConnection->stream.pClientSocket is null.");
    return ZELNOR_ERROR_GENERAL;
  }

  const int connected = ZelnorCore_Client_GetCountConnectedDevice();
  int maxClient;
  {
    std::lock_guard<RankedMutex> lock(Global.MaxClientMutex);
    maxClient = Global.MaxClient;
  }
  if (connected >= maxClient) {
    DbgOut(area, DBG_INFO, function, __LINE__, 0, L"Connection Limited. currConnectedNum : %d, maxClientNum : %d",
           connected, maxClient);
    SendAnswer(client, control, 0, VELMAR_ERROR_OTHER_DEVICE_CONNECTED, adb);
    return 0;
  }

  const int32_t type = static_cast<int32_t>(info.type);
  const int32_t port = static_cast<int32_t>(info.port);
  const int err = adb ? ZelnorCore_Adb_ConnectVelmarCPort(client, type, port)
                      : ZelnorCore_iTunes_ConnectVelmarCPort(client, type, port);
  if (err < 0) {
    if (adb)
      DbgOut(area, DBG_ERR, function, __LINE__, 0, L"ZelnorCore_Adb_ConnectVelmarCPort fail. ClientID : %d",
             client->ClientID);
    else
      DbgOut(area, DBG_ERR, function, __LINE__, 0,
             L"ZelnorCore_iTunes_ConnectVelmarCPort, error: %d, ClientID : %d, ClientSocketType : %d, PortNum: %d", err,
             client->ClientID, type, port);
    return ZELNOR_ERROR_GENERAL;
  }
  if (adb)
    DbgOut(area, DBG_TRACE, function, __LINE__, 0, L"[ADB][KORA-132] Velmar Port open success. ClientID : %d, PortNum : %d",
           client->ClientID, port);
  SendAnswer(client, control, 1, 0, adb);

  const int32_t network = adb ? CLIENT_NETWORK_ADB_USB : CLIENT_NETWORK_ITUNES_USB;
  if (ZelnorCore_Client_IsConnectedAllVelmarPort(network, client, nullptr) != 0) return 0;
  if (adb)
    DbgOut(area, DBG_TRACE, function, __LINE__, 0, L"[ADB][KORA-132] All Velmar Port opened. ClientID : %d",
           client->ClientID);
  const int updated = ZelnorCore_Client_UpdateStatus(CLIENT_STATE_READY, client);
  if (updated < 0) {
    DbgOut(area, DBG_ERR, function, __LINE__, 0, L"ZelnorCore_Client_UpdateStatus fail. ClientID : %d, Error Code : %d",
           client->ClientID, updated);
    return ZELNOR_ERROR_GENERAL;
  }
  client->USBCMonitoringthreadWait = 1;
  return 0;
}

// ---- Monitors ----------------------------------------------------------------------------

void Monitor(const ClientPtr& client, bool adb) {
  const char* function = adb ? "ZelnorCore_Adb_USBC_MonitoringThread" : "ZelnorCore_iTunes_USBC_MonitoringThread";
  if (!client) {
    DbgOut(AreaOf(adb), DBG_ERR, function, __LINE__, 0, L"ClientContext is null");
    return;
  }
  uint8_t previousWait = 0;
  do {
    const uint8_t wait = client->USBCMonitoringthreadWait;
    if (adb && wait != previousWait)
      DbgOut(DBG_ADB, DBG_INFO, function, __LINE__, 0, L"flag changed, USBCMonitoringthreadWait: %d", wait);
    previousWait = wait;
    if (wait == 1) {
      MonitorPause(client, ZELNOR_USBC_READY_PAUSE_MS);
      continue;
    }
    const int opened = adb ? ZelnorCore_Adb_OpenUSBCPort(client) : ZelnorCore_iTunes_OpenUSBCPort(client);
    if (opened == 0) continue;
    if (opened == 5 && adb) PostKeepAlive(client);
    MonitorPause(client, client->MonitoringPeriod);
  } while (client->USBCMonitoringThreadRun != 0);
  DbgOut(AreaOf(adb), DBG_TRACE, function, __LINE__, 0,
         adb ? L"ZelnorCore_Adb_USBC_MonitoringThread end." : L"ZelnorCore_iTunes_USBC_MonitoringThread end.");
}

int CleanupDevice(const std::string& usbDeviceId, bool adb) {
  const ClientPtr client = ZelnorCore_Client_FindByUSBDeviceID(usbDeviceId);
  if (!client) {
    DBGOUT(AreaOf(adb), DBG_ERR, L"ZelnorCore_Client_Find fail. USBDeviceID : %S", usbDeviceId.c_str());
    return ZELNOR_ERROR_CLIENT_NOT_FOUND;
  }
  DBGOUT(AreaOf(adb), adb ? DBG_TRACE : DBG_INFO, L"ZelnorCore_Client_Find success. USBDeviceID : %S, ClientID : %d",
         usbDeviceId.c_str(), client->ClientID);
  // The monitor goes first, so that it opens nothing while the sockets close.
  ZelnorCore_Client_USBC_MonitoringThreadStop(client);
  {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    ZelnorCore_Socket_CloseClientConnections(client);
  }
  ZelnorCore_Client_Remove(client);
  return 0;
}

}  // namespace

// ---- USB side ----------------------------------------------------------------------------

int ZelnorCore_USB_Init() {
  try {
    Global.Io->IoUSBCServiceWork.emplace(asio::make_work_guard(Global.Io->IoUSBCService));
  } catch (const std::bad_alloc&) {
    DBGOUT(DBG_USB, DBG_ERR, L"IoUSBCServiceWork allocation fail");
    return ZELNOR_ERROR_GENERAL;
  }
  // Reset here rather than on the new thread, so a stop that follows at once is not undone.
  Global.Io->IoUSBCService.restart();
  Global.IoThreadGroup.Create("ZelnorUsbIo", ZelnorCore_USB_DispatcherThread);
  ZelnorCore_USB_Prepare();
  const int err = ZelnorCore_Adb_RegisterNotification();
  if (err < 0) DBGOUT(DBG_USB, DBG_ERR, L"ZelnorCore_Adb_RegisterNotification fail. ErrorCode : %d", err);
  return err;
}

void ZelnorCore_USB_DispatcherThread() {
  DBGOUT(DBG_USB, DBG_VERB, L"Begin");
  // A completion handler's exception must end neither the process nor the service.
  for (;;) {
    try {
      Global.Io->IoUSBCService.run();
      break;
    } catch (const std::exception& e) {
      DBGOUT(DBG_USB, DBG_ERR, L"exception in a completion handler: %S", e.what());
    } catch (...) {
      DBGOUT(DBG_USB, DBG_ERR, L"unknown exception in a completion handler");
    }
  }
  DBGOUT(DBG_USB, DBG_VERB, L"Ends");
}

void ZelnorCore_USB_Prepare() {
  const int err = ZelnorCore_USB_PrepareAppleDevice();
  if (err < 0) DBGOUT(DBG_USB, DBG_ERR, L"ZelnorCore_USB_PrepareAppleDevice fail. ErrorCode : %d", err);
  {
    std::lock_guard<RankedMutex> lock(Global.AdbDeviceList.Mutex);
    Global.AdbDeviceList.Current.clear();
    Global.AdbDeviceList.ArrPrevSerialNum.clear();
  }
  // Set before the thread starts, so that a stop that follows at once is not undone.
  Global.AdbScanRun = 1;
  Global.AdbThreadGroup.Create("ZelnorAdbScan", ZelnorCore_Adb_EnumDeviceThread);
}

int ZelnorCore_Adb_RegisterNotification() {
  // The hidden window's event loop takes USB arrivals and removals from now on; it alone logs
  // them and wakes the adb scan.
  if (ZelnorCore_MsgWnd_WatchUsb() < 0) {
    DBGOUT(DBG_ADB, DBG_ERR, L"Register usb device notification(windows) fail.");
    return ZELNOR_ERROR_GENERAL;
  }
  DBGOUT(DBG_ADB, DBG_VERB, L"Register usb device notification(windows) success.");
  return 0;
}

int ZelnorCore_USB_DeviceCreate(int32_t deviceType, const USBInfo& info) {
  if (ZelnorCore_Client_FindByUSBDeviceID(info.USBDeviceID)) {
    DBGOUT(DBG_USB, DBG_INFO, L"Find matched USB device id : %S  device type : %d", info.USBDeviceID.c_str(), deviceType);
    return 0;
  }
  ClientPtr client;
  const int err = ZelnorCore_Client_New(&client);
  if (err < 0) {
    DBGOUT(DBG_USB, DBG_ERR, L"ZelnorCore_Client_New fail");
    return err;
  }
  DBGOUT(DBG_USB, DBG_INFO, L"ZelnorCore_Client_New success");
  client->USBDeviceID = info.USBDeviceID;
  client->ProductID = info.ProductID;
  client->SerialNumber = info.SerialNumber;
  client->LocationID = info.LocationID;
  ZelnorCore_Client_Add(client);

  void (*body)(ClientPtr);
  const char* name;
  if (deviceType == CLIENT_NETWORK_ITUNES_USB) {
    body = ZelnorCore_iTunes_USBC_MonitoringThread;
    name = "ZelnorMuxdMon";
  } else if (deviceType == CLIENT_NETWORK_ADB_USB) {
    body = ZelnorCore_Adb_USBC_MonitoringThread;
    name = "ZelnorAdbMon";
  } else {
    DBGOUT(DBG_USB, DBG_ERR, L"Unknown Client network type. enumDeviceType : %d", deviceType);
    return ZELNOR_ERROR_UNKNOWN_DEVICE_TYPE;
  }
  if (client->USBCMonitoringThread.Joinable()) ZelnorCore_Client_USBC_MonitoringThreadStop(client);
  std::lock_guard<RankedMutex> lock(client->MonitoringMutex);
  client->USBCMonitoringThreadRun = 1;
  // The thread holds the context for as long as it runs.
  client->USBCMonitoringThread.Start(name, [body, client] { body(client); });
  return 0;
}

int ZelnorCore_Adb_CleanupDevice(const std::string& usbDeviceId) { return CleanupDevice(usbDeviceId, kAdb); }
int ZelnorCore_iTunes_CleanupDevice(const std::string& usbDeviceId) { return CleanupDevice(usbDeviceId, kMuxd); }

void ZelnorCore_Adb_USBC_MonitoringThread(ClientPtr client) { Monitor(client, kAdb); }
void ZelnorCore_iTunes_USBC_MonitoringThread(ClientPtr client) { Monitor(client, kMuxd); }

int ZelnorCore_Adb_ReadAsyncUSBCPort(const ClientPtr& client) { return ReadAsync(client, kAdb); }
int ZelnorCore_iTunes_ReadAsyncUSBCPort(const ClientPtr& client) { return ReadAsync(client, kMuxd); }

int ZelnorCore_Adb_USBC_Dispacher(const USBC_CON_INFO& info, const ClientPtr& client) {
  return Dispatch(info, client, kAdb);
}
int ZelnorCore_iTunes_USBC_Dispatcher(const USBC_CON_INFO& info, const ClientPtr& client) {
  return Dispatch(info, client, kMuxd);
}

namespace {

// The PC side of the client's control forward, for the log (0: none).
int32_t ControlLocalPort(const ClientPtr& client) {
  const ConnectionPtr c = client ? client->USBCConnection.load() : nullptr;
  return c ? c->LocalPort.load() : 0;
}

}  // namespace

void ZelnorCore_Adb_OnWrite(const error_code& error, uint8_t* packet, const ClientPtr& client) {
  if (error == asio::error::eof)
    DBGOUT(DBG_ADB, DBG_ERR, L"Disconnected. ClientID : %d, LocalPort : %d", client ? client->ClientID : -1,
           ControlLocalPort(client));
  else if (error)
    DBGOUT(DBG_ADB, DBG_ERR, L"Write - Error No : %d, Msg : %S, ClientID : %d, LocalPort : %d", error.value(),
           error.message().c_str(), client ? client->ClientID : -1, ControlLocalPort(client));
  BufferPool::free(packet);
}

void ZelnorCore_iTunes_OnWrite(const error_code& error, uint8_t* packet, const ClientPtr&) {
  if (error == asio::error::eof)
    DBGOUT(DBG_ITUNES, DBG_WARN, L"Muxd Disconnected");
  else if (error)
    DBGOUT(DBG_ITUNES, DBG_ERR, L"Write - Error No : %d  Error Msg : %S", error.value(), error.message().c_str());
  BufferPool::free(packet);
}
