// The usbmuxd transport: Apple tablets on a USB cable, reached through the usbmuxd service.
//
// One listening connection asks usbmuxd to report attached and detached devices ("Listen");
// every other connection (a tablet's control connection and port connections) is a fresh
// connection to usbmuxd that a "Connect" request turns into a tunnel to one port of the tablet.
// usbmuxd is wherever USBMUXD_SOCKET_ADDRESS says ("UNIX:<path>" or "<host>:<port>"), by default
// the Unix socket /var/run/usbmuxd.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"
#include "usbmux.h"
#include "zelnorcore.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_io.h"
#include "zelnorcore_itunes.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_usb.h"
#include "zelnorcore_error.h"

namespace asio = boost::asio;
namespace usbmux = zelnor::usbmux;
using boost::system::error_code;

namespace {

// Short local names for the usbmux.h values. The stream parser takes any message number up to
// MESSAGE_PLIST as part of a valid header, while the Connect reply counts as a refusal when it is
// a MESSAGE_RESULT.
constexpr uint32_t MESSAGE_RESULT = usbmux::kMessageResult;
constexpr uint32_t MESSAGE_PLIST = usbmux::kMessagePlist;
constexpr size_t kHeaderSize = usbmux::kHeaderSize;
// Largest message the listening connection takes; also the capacity of its ring.
constexpr size_t kMaxMessage = usbmux::kMaxMessage;
// Size of the pool buffers taken here, for the listening read as well as for outgoing requests. A
// framed request is copied in whole, so its header and text together must stay within this size.
constexpr size_t kReadBufferSize = ZELNOR_READ_BUFFER_SIZE;
// Size of the reply buffer on the stack of ZelnorCore_iTunes_SetForwarding, and so also the
// largest header length accepted for a reply. The two must change together.
constexpr size_t kConnectReplyMax = 2048;
// Applies to each step by itself, not to the whole opening of a tunnel: connect, request and reply
// each get up to 5000 ms. With the 200 ms pause, a tunnel can hold its calling thread for about
// 15.2 s.
constexpr int kBlockingTimeoutMs = 5000;
constexpr int kConnectRetryMs = 500;
constexpr int kConnectPauseMs = 200;
constexpr int32_t kControlPort = VelmarPortOfType(VELMAR_PORT_TYPE_USBC);  // 5110
constexpr const char* kBundleId = "com.zelnor.zelnorlib";

constexpr uint32_t SERVICE_CONTROL_USER_DISABLE_APPLE_DEVICES = 132;
constexpr uint32_t SERVICE_CONTROL_USER_ENABLE_APPLE_DEVICES = 133;
constexpr const char* kServiceName = "nxvdrsvc";

#define ILOG(level, ...) DBGOUT(DBG_ITUNES, (level), __VA_ARGS__)

using MuxdHeader = usbmux::Header;

// Decodes a header and traces it; bytes must hold at least kHeaderSize bytes. The stream parser
// calls this only once a message is complete, so offsets it skips while searching for a header
// leave no trace lines.
MuxdHeader SplitHeader(const uint8_t* bytes) {
  const MuxdHeader h = usbmux::ReadHeader(bytes);
  DbgOut(DBG_ITUNES, DBG_TRACE, "ZelnorCore_iTunes_CheckMsgLength", __LINE__, 0,
         L"USBMUXD_HEADER Length : %d, Version : %d, Message : %d Tag : %d", h.length, h.version, h.message, h.tag);
  return h;
}

// Header and text of a request, ready to write: {16 + text length, 1, 8, 0}.
std::string Framed(const std::string& text) { return usbmux::Framed(text, 0); }

// Takes 1 to 10 digits and nothing else: no sign, space or empty string. Ten digits are enough for
// the largest 32-bit number, 4294967295, but the value itself is not compared, so 9999999999
// passes too.
bool IsDecimal(const std::string& s) {
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- where usbmuxd listens -------------------------------------------------------------

// nullptr when the address cannot be used (logged).
std::shared_ptr<StreamEndpointType> MuxdEndpoint() {
  // The endpoint is built from the raw socket address, so one endpoint type serves both the Unix
  // socket and a TCP host. The constructor throws when it cannot take the address length, which is
  // why it stands in a try block.
  usbmux::Address address;
  std::string error;
  if (!usbmux::ResolveAddress(&address, &error)) {
    ILOG(DBG_ERR, L"%hs", error.c_str());
    return nullptr;
  }
  try {
    return std::make_shared<StreamEndpointType>(reinterpret_cast<const sockaddr*>(&address.storage), address.length,
                                                address.protocol);
  } catch (const std::exception& e) {
    ILOG(DBG_ERR, L"usbmuxd address %hs : %hs", address.text.c_str(), e.what());
    return nullptr;
  }
}

// ---- blocking socket work, bounded ------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Cut to whole milliseconds and never negative: with 0.9 ms left it gives 0, which PollUntil takes
// as expired. A negative value must not reach poll(), which would then wait without limit.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Waits for events on the socket until the deadline; false on time-out (errno ETIMEDOUT).
bool PollUntil(int fd, short events, Clock::time_point deadline, const std::atomic<uint8_t>* run = nullptr) {
  for (;;) {
    // Tested before the deadline, so a wait that is both cancelled and expired reports ECANCELED.
    // With a flag given, poll() sleeps at most 100 ms at a time, so a stop is noticed within about
    // that time even when 5000 ms are left.
    if (run && *run == 0) {
      errno = ECANCELED;
      return false;
    }
    const int left = RemainingMs(deadline);
    if (left == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    // Short slices while a run flag can end the wait.
    const int n = ::poll(&p, 1, run ? std::min(left, 100) : left);
    // Also true when poll() reports only an error or a hang-up; the send or recv that follows then
    // returns the actual error. An interrupted poll (EINTR) goes round again with the time left
    // computed afresh, so signals do not lengthen the wait.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Opens the socket with the endpoint's own protocol, Unix or TCP, and sets its options before any
// connect. The record must already have both its socket and its endpoint. Returns 0 or
// ZELNOR_ERROR_GENERAL, with the reason in the log.
int OpenStream(_CLIENT_TCP_CONNECTION& record) {
  StreamSocket& socket = *record.stream.pClientSocket;
  error_code ec;
  socket.open(record.StreamEndpoint->protocol(), ec);
  if (ec) {
    ILOG(DBG_ERR, L"MuxdConnection open(reuse_Addr) fail. Error value : %d", ec.value());
    return ZELNOR_ERROR_GENERAL;
  }
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) {
    ILOG(DBG_ERR, L"MuxdConnection SetOption(reuse_Addr) fail. Error value : %d", ec.value());
    return ZELNOR_ERROR_GENERAL;
  }
  // Linger with a time of zero makes closing a TCP connection drop unsent data and reset the
  // connection at once, so that a close does not wait for the peer.
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  if (ec) {
    ILOG(DBG_ERR, L"MuxdConnection SetOption(linger) fail. Error value : %d", ec.value());
    return ZELNOR_ERROR_GENERAL;
  }
  return 0;
}

// Connects the record's stream socket to usbmuxd, giving up after 5 s (or when run drops to 0).
// A failed socket is closed; the next attempt opens it afresh.
// A local endpoint whose socket file is not there: a connect could only fail with ENOENT.
bool LocalSocketMissing(const StreamEndpointType& endpoint) {
  // An address no longer than this offset holds only the family and no path, so there is no file
  // to look for.
  constexpr size_t kPathAt = offsetof(sockaddr_un, sun_path);
  if (endpoint.data()->sa_family != AF_UNIX || endpoint.size() <= kPathAt) return false;
  const auto* address = reinterpret_cast<const sockaddr_un*>(endpoint.data());
  if (address->sun_path[0] == '\0') return false;  // an abstract name has no file
  // The path need not end in a zero byte when it fills the address, so its length is bounded by
  // the endpoint's size as well as by a terminator.
  const std::string path(address->sun_path, strnlen(address->sun_path, endpoint.size() - kPathAt));
  struct stat st;
  // Only a file that does not exist counts as missing. Any other stat failure, such as a directory
  // that may not be searched, returns false and leaves it to the real connect to report the error.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// An empty error code means connected. After a failed connect the socket is closed, because a
// socket whose connect failed is not fit for another try; the record itself stays usable and may
// be passed in again. Without run, only the time limit ends the attempt early.
error_code ConnectStream(_CLIENT_TCP_CONNECTION& record, const std::atomic<uint8_t>* run = nullptr) {
  StreamSocket* socket = record.stream.pClientSocket.get();
  if (!socket || !record.StreamEndpoint) return asio::error::bad_descriptor;
  // Without usbmuxd the connect thread tries twice a second for as long as the core runs: the
  // same failure without a socket made, registered with the I/O service and dropped each time.
  if (!socket->is_open() && LocalSocketMissing(*record.StreamEndpoint))
    return error_code(ENOENT, boost::system::system_category());
  // A record from ZelnorCore_iTunes_MuxdConnectionNew arrives with its socket already open, so its
  // first try is a real connect. The check for the missing socket file and this reopening come
  // into play from the second try on, after a failure has closed the socket.
  if (!socket->is_open() && OpenStream(record) < 0) return asio::error::bad_descriptor;
  const error_code ec = ZelnorCore_Socket_ConnectWithin(*socket, *record.StreamEndpoint,
                                                       std::chrono::milliseconds(kBlockingTimeoutMs), run);
  if (ec) {
    error_code ignored;
    socket->close(ignored);
  }
  return ec;
}

// Writes all of it within the deadline; false on error or time-out.
bool WriteAll(int fd, const uint8_t* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!PollUntil(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process. MSG_DONTWAIT keeps the deadline in force: if the socket is no longer
    // writable after the poll, the call returns EAGAIN and the loop polls again.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    // A send may take only part of the data: of 300 bytes with 120 accepted, the next round sends
    // the remaining 180 from offset 120, still against the same deadline.
    data += n;
    size -= size_t(n);
  }
  return true;
}

// One read within the deadline: bytes read, 0 at end of stream, -1 on error or time-out.
ssize_t ReadSome(int fd, uint8_t* data, size_t size, Clock::time_point deadline) {
  // Returns after the first bytes that arrive, which may be fewer than size; the caller loops for
  // the rest. It must also tell 0, the peer's orderly close, from -1.
  for (;;) {
    if (!PollUntil(fd, POLLIN, deadline)) return -1;
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return n;
  }
}

// ---- the listening connection ----------------------------------------------------------

// The connect thread's pause, ended at once by its stop.
std::mutex connectWaitMutex;
std::condition_variable connectWait;
// Preparing runs on the starting thread and on the USB I/O thread (reconnection), stopping the
// connect thread on those and on the sleeping one: one at a time. Preparing stops it too.
std::recursive_mutex prepareMutex;
// The listening connection the ring's bytes came from (USB I/O thread only).
const _CLIENT_TCP_CONNECTION* ringOwner = nullptr;

using ReadBuffer = std::shared_ptr<uint8_t[]>;

// The listening connection is armed on the USB I/O thread and closed from others (shutdown,
// sleep): both under its socket-use mutex, so a close never meets an arming read.
void CloseStream(const ConnectionPtr& record) {
  // Null is accepted because callers pass on what an exchange() returned, which is null when there
  // was no earlier connection.
  if (!record) return;
  ZelnorCore_Socket_CloseConnectionSockets(*record);
}

// Declared ahead because arming and completion call each other: each completed read arms the next
// one.
void ArmMuxdRead(const ConnectionPtr& record, ReadBuffer buffer);

// Gives up the current listening connection and starts over, on the USB I/O thread that owns the
// ring. The old socket and its half-received bytes go first, then ZelnorCore_iTunes_ReconnectMuxd
// removes the Apple clients and starts a new connect thread. During sleep that call does nothing
// and returns 0.
void FailListening(const ConnectionPtr& record) {
  CloseStream(record);
  Global.Io->MuxdReadBuffer.clear();
  // ringOwner is a bare address that is only compared. It is cleared with the ring because a later
  // record could be allocated at the same address and would then pass for the old one.
  ringOwner = nullptr;
  DBGOUT_FN(DBG_ITUNES, DBG_INFO, "ZelnorCore_iTunes_OnRead", L"==========================================================");
  DBGOUT_FN(DBG_ITUNES, DBG_INFO, "ZelnorCore_iTunes_OnRead", L"==================== Muxd Disconnected ==================");
  DBGOUT_FN(DBG_ITUNES, DBG_INFO, "ZelnorCore_iTunes_OnRead", L"==========================================================");
  const int err = ZelnorCore_iTunes_ReconnectMuxd();
  if (err < 0)
    DBGOUT_FN(DBG_ITUNES, DBG_ERR, "ZelnorCore_iTunes_OnRead", L"ZelnorCore_iTunes_ReconnectMuxd fail. ErrorCode : %d", err);
}

// Read completion of the listening connection, on the USB I/O thread.
void OnMuxdRead(const ConnectionPtr& record, ReadBuffer buffer, const error_code& error, size_t bytes) {
  // A completion of a connection that has been replaced (or closed for sleep) only lets go.
  if (Global.iTunesMuxdConnection.load() != record) return;
  if (error) {
    // The end of the stream means usbmuxd closed the connection, so it is logged as a warning and
    // other failures as errors. Both take the same way afterwards: the buffer is given back and
    // listening starts anew.
    if (error == asio::error::eof)
      DBGOUT_FN(DBG_ITUNES, DBG_WARN, "ZelnorCore_iTunes_OnRead", L"Muxd Disconnected");
    else
      DBGOUT_FN(DBG_ITUNES, DBG_ERR, "ZelnorCore_iTunes_OnRead", L"Read - Error No : %d, Msg : %hs", error.value(),
                error.message().c_str());
    // Given back before the reconnection, whose connect thread takes a buffer of its own.
    buffer.reset();
    FailListening(record);
    return;
  }
  DBGOUT_FN(DBG_ITUNES, DBG_INFO, "ZelnorCore_iTunes_OnRead", L"========= Receive ituens data. size : %d =========",
            int(bytes));
  boost::circular_buffer<uint8_t>& ring = Global.Io->MuxdReadBuffer;
  if (ringOwner != record.get()) {
    // Bytes left from an earlier connection belong to no message of this one.
    ring.clear();
    ringOwner = record.get();
  }
  // The parser waits in the ring for a whole message, so the ring must hold the longest one it
  // accepts. Setting the capacity here, before the first bytes are fed, keeps
  // ZelnorCore_iTunes_MuxdStreamFeed from running out of room.
  if (ring.capacity() != kMaxMessage) ring.set_capacity(kMaxMessage);
  // The messages are handled inside this call, on this thread. The payload pointer is good only
  // until the handler returns, as the parser reuses the same storage for the next message. A
  // message the dispatcher fails on is logged and the rest of the stream is still read.
  const int fed = ZelnorCore_iTunes_MuxdStreamFeed(ring, buffer.get(), bytes, [](const uint8_t* p, size_t n, uint32_t m) {
    const int err = ZelnorCore_iTunes_Dispatcher(p, n, m);
    if (err < 0)
      DBGOUT_FN(DBG_ITUNES, DBG_WARN, "ZelnorCore_iTunes_OnRead", L"ZelnorCore_iTunes_Dispatcher fail. ErrorCode : %d", err);
  });
  if (fed < 0) {
    // Only a ring smaller than a message gets here; the stream is out of step: start over.
    DBGOUT_FN(DBG_ITUNES, DBG_ERR, "ZelnorCore_iTunes_OnRead",
              L"MuxdDataQueue is full. QueueSize : %d, QueueCapacity : %d, ReceivedSize : %d", int(ring.size()),
              int(ring.capacity()), int(bytes));
    DBGOUT_FN(DBG_ITUNES, DBG_INFO, "ZelnorCore_iTunes_OnRead", L"Global.MuxdReadBuffer.clear();");
    buffer.reset();
    FailListening(record);
    return;
  }
  DBGOUT_FN(DBG_ITUNES, DBG_TRACE, "ZelnorCore_iTunes_OnRead",
            L"async_read_some. QueueSize : %d, QueueCapacity : %d, ReceivedSize : %d", int(ring.size()),
            int(ring.capacity()), int(bytes));
  // The next read starts only after these bytes are in the ring, so one read at a time is pending
  // and the same buffer can be used again without being overwritten during parsing.
  ArmMuxdRead(record, std::move(buffer));
}

// Starts one asynchronous read. The completion handler holds the record, the socket and the
// buffer, so all three live until the read has ended, even if the connection is replaced
// meanwhile. A record without a socket ends the chain of reads here, and the buffer is released.
void ArmMuxdRead(const ConnectionPtr& record, ReadBuffer buffer) {
  std::shared_ptr<StreamSocket> socket = record->stream.pClientSocket;
  if (!socket) return;
  // Taken before the call, since the same call moves buffer into the handler and the order in
  // which arguments are evaluated is not fixed. Asking buffer for its address there could find it
  // already empty.
  uint8_t* data = buffer.get();
  std::lock_guard<RankedMutex> lock(record->SocketUseMutex);
  socket->async_read_some(asio::buffer(data, kReadBufferSize),
                          [record, socket, buffer = std::move(buffer)](const error_code& error, size_t bytes) mutable {
                            OnMuxdRead(record, std::move(buffer), error, bytes);
                          });
}

// Writes a request on the USB I/O thread; the packet goes to ZelnorCore_iTunes_OnWrite.
int PostWrite(const ConnectionPtr& record, const std::string& message) {
  // The message is copied because the write happens later, on another thread. It must be no longer
  // than kReadBufferSize. The return value 0 means queued, not written: the outcome of the write
  // reaches ZelnorCore_iTunes_OnWrite.
  uint8_t* raw = BufferPool::malloc(kReadBufferSize);
  if (!raw) {
    DBGOUT_FN(DBG_ITUNES, DBG_ERR, "ZelnorCore_iTunes_EnumDevices", L"Socket buffer allocation failed.");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  std::memcpy(raw, message.data(), message.size());
  auto packet = std::make_shared<PoolBuffer>(raw);
  const size_t size = message.size();
  // Called from the connect thread, but an Asio socket must not be used by two threads at once;
  // posting puts the write on the thread that also runs the reads.
  asio::post(Global.Io->IoUSBCService, [record, packet, size] {
    std::shared_ptr<StreamSocket> socket = record->stream.pClientSocket;
    if (!socket) return;
    asio::async_write(*socket, asio::buffer(packet->get(), size), [socket, packet](const error_code& error, size_t) {
      ZelnorCore_iTunes_OnWrite(error, packet->release(), nullptr);
    });
  });
  return 0;
}

// Tells whether a client came through usbmuxd. A client with the Wi-Fi type counts only when it
// has a USB id and usbmuxd reported that id; a tablet really on Wi-Fi, with no id, stays out. The
// reported ids must therefore still be in place when clients are removed.
bool IsAppleClient(const _CLIENT_CONTEXT& client, const std::vector<std::string>& reported) {
  if (client.ClientNetworkType == CLIENT_NETWORK_ITUNES_USB) return true;
  // Until its control connection opens, a client keeps the initial network type.
  return client.ClientNetworkType == CLIENT_NETWORK_WIFI && !client.USBDeviceID.empty() &&
         std::find(reported.begin(), reported.end(), client.USBDeviceID) != reported.end();
}

// DeviceIDs that usbmuxd reported attached (USB I/O thread only).
std::vector<std::string> reportedDevices;

// Closes every Apple client's connections, empties its slots and removes it.
void RemoveAppleClients() {
  // Works in two phases. Under the list mutex it picks the clients and takes their connections
  // away; ZelnorCore_Client_Remove runs afterwards with that mutex released. This vector keeps the
  // clients alive in between.
  std::vector<ClientPtr> apple;
  {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    for (const ClientPtr& client : Global.ClientContextList)
      if (IsAppleClient(*client, reportedDevices)) apple.push_back(client);
    for (const ClientPtr& client : apple) {
      for (auto& slot : client->ClientConnectionArray) {
        // exchange() takes the record out of the slot in one step, so if another thread empties
        // the same slot at that moment, just one of them gets the record to close.
        if (ConnectionPtr c = slot.exchange(nullptr)) {
          c->Attached = false;
          ZelnorCore_Socket_CloseConnectionSockets(*c);
          ZelnorCore_Socket_ConnectionRemove(c);
        }
      }
      if (ConnectionPtr usbc = client->USBCConnection.exchange(nullptr)) CloseStream(usbc);
    }
  }
  for (const ClientPtr& client : apple) ZelnorCore_Client_Remove(client);
  // Cleared last, after IsAppleClient has used it. The list fills again from the attach reports
  // that usbmuxd sends to the next listening connection.
  reportedDevices.clear();
}

// Empties a port slot that still holds the record of a failed request.
void DropPortRecord(const ClientPtr& client, int32_t socketType, const ConnectionPtr& record) {
  CloseStream(record);
  if (socketType >= 0 && socketType < VELMAR_PORT_TYPE_COUNT) {
    auto& slot = client->ClientConnectionArray[socketType];
    // The slot is emptied only while it holds the failed record; one that by now holds another
    // connection is left as it is.
    if (slot.load() == record) slot.reset();
  }
}

// Sends one control code to the driver service. Nothing is returned: a manager or service that
// cannot be reached, or a refused control, shows only in the log. The function name is passed to
// the log by hand so that the lines carry the name of the public function that was called.
void ServiceControl(uint32_t code, bool disable) {
  const char* function = disable ? "disable_apple_devices" : "enable_apple_devices";
  auto manager = zelnor::platform::CreateServiceManager();
  if (uint32_t err = manager->Connect()) {
    DbgOut(DBG_ITUNES, DBG_ERR, function, __LINE__, 0, L"OpenSCManager error, lastError: 0x%08x", err);
    return;
  }
  if (uint32_t err = manager->OpenService(kServiceName)) {
    DbgOut(DBG_ITUNES, DBG_ERR, function, __LINE__, 0, L"OpenService error, lastError: 0x%08x", err);
    return;
  }
  const auto result = manager->Control(kServiceName, code);
  if (result.ok) {
    if (disable)
      DbgOut(DBG_ITUNES, DBG_ERR, function, __LINE__, 0, L"disable iDevice Driver");
    else
      DbgOut(DBG_ITUNES, DBG_TRACE, function, __LINE__, 0, L"Enable iDevice Driver");
  } else if (disable) {
    DbgOut(DBG_ITUNES, DBG_WARN, function, __LINE__, 0,
           L"ControlService, SERVICE_CONTROL_USER_DISABLE_APPLE_DEVICES, fRet: %d, serviceStatus.dwCurrentState: "
           L"0x%08x\n",
           0, result.currentState);
  } else {
    DbgOut(DBG_ITUNES, DBG_WARN, function, __LINE__, 0,
           L"ControlService, SERVICE_CONTROL_USER_ENABLE_APPLE_DEVICES, fRet: %d, serviceStatus.dwCurrentState: 0x%08x",
           0, result.currentState);
  }
  // Reached after an accepted and a refused control alike, but not after the two early returns. In
  // ZelnorLibiDeviceDrvRefresh it keeps at least 500 ms between the disable and the enable.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace

// ---- messages -----------------------------------------------------------------------------

std::string ZelnorCore_iTunes_ListenText() { return usbmux::ListenText(kBundleId); }

// Gives the text alone, without the header that Framed adds. The id and the port are not checked
// here; ZelnorCore_iTunes_SetForwarding checks both before it calls this.
std::string ZelnorCore_iTunes_ConnectText(const std::string& usbDeviceId, int32_t devicePort) {
  return usbmux::ConnectText(usbDeviceId, devicePort);
}

// Judges a complete reply to a Connect request: 0 when the tunnel stands, an error otherwise. The
// header's length counts the header itself, so a reply of length 300 carries 284 bytes of text
// after its 16-byte header.
int ZelnorCore_iTunes_ReadConnectReply(const uint8_t* reply, size_t size) {
  if (!reply || size < kHeaderSize) return ZELNOR_ERROR_GENERAL;
  const MuxdHeader h = SplitHeader(reply);
  // Checked before the text is touched: a length below the header size would make the subtraction
  // further down wrap round to a huge number, and one above size would read past the bytes
  // received.
  if (h.length < kHeaderSize || h.length > kConnectReplyMax || h.length > size) {
    DBGOUT_FN(DBG_ITUNES, DBG_ERR, "ZelnorCore_iTunes_SetForwarding", L"header.length: %d.", h.length);
    return ZELNOR_ERROR_GENERAL;
  }
  if (h.message == MESSAGE_RESULT) {
    DBGOUT_FN(DBG_ITUNES, DBG_ERR, "ZelnorCore_iTunes_SetForwarding", L"Muxd connect failed. header.message == MESSAGE_RESULT.");
    return ZELNOR_ERROR_GENERAL;
  }
  if (h.message != MESSAGE_PLIST) return 0;
  long number = 0;
  if (!GetResultFromxml(reply + kHeaderSize, h.length - kHeaderSize, &number)) {
    DBGOUT_FN(DBG_ITUNES, DBG_ERR, "ZelnorCore_iTunes_SetForwarding", L"header.length: %d.", h.length);
    DBGOUT_FN(DBG_ITUNES, DBG_ERR, "ZelnorCore_iTunes_SetForwarding", L"header.version: %d.", h.version);
    DBGOUT_FN(DBG_ITUNES, DBG_ERR, "ZelnorCore_iTunes_SetForwarding", L"header.message: %d.", h.message);
    DBGOUT_FN(DBG_ITUNES, DBG_ERR, "ZelnorCore_iTunes_SetForwarding", L"header.tag: %d.", h.tag);
    DBGOUT_FN(DBG_ITUNES, DBG_ERR, "ZelnorCore_iTunes_SetForwarding", L"Muxd connect failed. GetResultFromxml return fail.");
    return ZELNOR_ERROR_GENERAL;
  }
  // A well-formed answer can still be a refusal: zero is the only result number that means usbmuxd
  // made the tunnel.
  if (number != 0) {
    DBGOUT_FN(DBG_ITUNES, DBG_ERR, "ZelnorCore_iTunes_SetForwarding", L"Muxd connect failed. Number : %d", int(number));
    return ZELNOR_ERROR_GENERAL;
  }
  return 0;
}

// Cuts the byte stream into messages whatever the sizes of the reads. Take a message of length
// 300: a first read of 200 bytes stays in the ring, since 200 is less than 300. When 150 more
// arrive the ring holds 350; the handler gets the 284 bytes after the header, and 50 bytes stay as
// the start of the next message. Returns 0 when all bytes were taken.
int ZelnorCore_iTunes_MuxdStreamFeed(boost::circular_buffer<uint8_t>& ring, const uint8_t* bytes, size_t count,
                                     const MuxdMessageHandler& handle) {
  std::vector<uint8_t> payload;
  for (;;) {
    // Every complete message at the front, in order.
    while (ring.size() >= kHeaderSize) {
      // The ring's storage may wrap in the middle of a header, so the header is copied into a
      // plain array before it is decoded.
      uint8_t head[kHeaderSize];
      std::copy(ring.begin(), ring.begin() + kHeaderSize, head);
      const usbmux::Header h = usbmux::ReadHeader(head);
      const uint32_t length = h.length, version = h.version, message = h.message;
      // usbmuxd writes version 1 (0 in its older binary form). Without that check the bytes
      // of a bad header, shifted by two, pass for a 64 KiB message that swallows what follows.
      if (message > MESSAGE_PLIST || length < kHeaderSize || length > kMaxMessage || version > 1) {
        // Not a header: look one byte further.
        ring.pop_front();
        continue;
      }
      // The message is not complete yet. It stays at the front of the ring, and its header is
      // decoded again when more bytes have come.
      if (ring.size() < length) break;
      SplitHeader(head);
      // The payload is copied out and the whole message removed before the handler runs, so the
      // ring already starts at the next message whatever the handler does.
      payload.assign(ring.begin() + kHeaderSize, ring.begin() + length);
      ring.erase_begin(length);
      if (handle) handle(payload.data(), payload.size(), message);
    }
    if (count == 0) return 0;
    // A message never exceeds the ring, so once the complete ones are out the rest goes in.
    const size_t room = std::min(count, ring.reserve());
    // The ring is full and still holds no complete message. With a capacity of 64 and a message of
    // length 300, the first 64 bytes go in, nothing can be taken out, and the rest has no place.
    // Bytes already stored stay in the ring; the caller has to clear it.
    if (room == 0) return ZELNOR_ERROR_GENERAL;
    ring.insert(ring.end(), bytes, bytes + room);
    bytes += room;
    count -= room;
  }
}

// ---- records ------------------------------------------------------------------------------

int ZelnorCore_iTunes_MuxdConnectionNew(ConnectionPtr* out, boost::asio::io_context& service) {
  // Builds a record whose socket is open but not yet connected. The service passed in decides
  // which I/O thread runs the socket's completions. out is written only on success, so after an
  // error the caller's pointer is unchanged and the half-built record frees itself.
  ConnectionPtr record;
  try {
    record = std::make_shared<_CLIENT_TCP_CONNECTION>();
  } catch (const std::bad_alloc&) {
    ILOG(DBG_TRACE, L"MuxdConnection allocation fail");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  try {
    record->stream.pClientSocket = std::make_shared<StreamSocket>(service);
  } catch (const std::exception&) {
    ILOG(DBG_ERR, L"ClientSocket create fail");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  record->StreamEndpoint = MuxdEndpoint();
  if (!record->StreamEndpoint) {
    ILOG(DBG_TRACE, L"MuxdConnection endpoint create fail");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  if (const int err = OpenStream(*record); err < 0) return err;
  record->ConnectionType = CONNECTION_TYPE_MUXD;
  if (out) *out = std::move(record);
  return 0;
}

// ---- the listening connection -------------------------------------------------------------

int ZelnorCore_USB_PrepareAppleDevice() {
  // The mutex is recursive because ZelnorCore_iTunes_MuxdOpenThreadCleanUp, called below, locks it
  // again on the same thread. The old connect thread is told to stop before the run flag is raised
  // for the new one, as both threads read the same flag. Success means that connecting has begun,
  // not that usbmuxd has answered.
  std::lock_guard<std::recursive_mutex> lock(prepareMutex);
  ILOG(DBG_VERB, L"==================================================");
  ILOG(DBG_VERB, L"ZelnorCore_USB_PrepareAppleDevice >>");
  ZelnorCore_iTunes_MuxdOpenThreadCleanUp();
  ConnectionPtr record;
  const int err = ZelnorCore_iTunes_MuxdConnectionNew(&record, Global.Io->IoUSBCService);
  if (err < 0) {
    ILOG(DBG_ERR, L"ZelnorCore_iTunes_MuxdConnectionNew fail. ErrorCode : %d", err);
    return err;
  }
  // A previous listening connection still open is closed; its read completion sees it replaced.
  CloseStream(Global.iTunesMuxdConnection.exchange(record));
  {
    std::lock_guard<std::mutex> wait(connectWaitMutex);
    Global.MuxdConnectThreadRun = 1;
  }
  // Started last: the thread loads Global.iTunesMuxdConnection once at its beginning and leaves
  // its loop as soon as the run flag is 0, so both must be set by now.
  Global.MuxdConnectThread.Start("muxd_connect", ZelnorCore_iTunse_MuxdPortOpen);
  ILOG(DBG_VERB, L"ZelnorCore_USB_PrepareAppleDevice <<");
  ILOG(DBG_VERB, L"==================================================");
  return 0;
}

// Body of the connect thread. It tries one record until it connects, is told to stop, or finds the
// record replaced. Once connected it hands the reading to the USB I/O thread, queues the Listen
// request and ends; a later loss of the connection starts a new thread through FailListening.
void ZelnorCore_iTunse_MuxdPortOpen() {
  const ConnectionPtr record = Global.iTunesMuxdConnection.load();
  if (!record) {
    ILOG(DBG_ERR, L"Global.iTunesMuxdConnection is null.");
    return;
  }
  // Without usbmuxd every try fails alike, twice a second for as long as the core runs: the
  // first failure of a kind is a warning, its repeats are traces.
  error_code lastError;
  while (Global.MuxdConnectThreadRun) {
    // The run flag goes along so that a stop can also end a connect under way, not just the pause
    // between two tries.
    const error_code ec = ConnectStream(*record, &Global.MuxdConnectThreadRun);
    if (!ec) {
      ILOG(DBG_TRACE, L"Muxd Open Success. Connected Port Num : %d", 0);
      record->ConnectionState = CONNECTION_STATE_CONNECTED;
      uint8_t* raw = BufferPool::malloc(kReadBufferSize);
      if (!raw) {
        ILOG(DBG_ERR, L"socket buffer allocation failed.");
        return;
      }
      // The memory comes from the buffer pool, so the shared pointer gets a deleter that returns
      // it there. If the posted handler finds the record replaced, the buffer goes back the same
      // way.
      ReadBuffer buffer(raw, [](uint8_t* p) { BufferPool::free(p); });
      // The read and every write of this connection happen on the USB I/O thread.
      asio::post(Global.Io->IoUSBCService, [record, buffer = std::move(buffer)]() mutable {
        if (Global.iTunesMuxdConnection.load() == record) ArmMuxdRead(record, std::move(buffer));
      });
      // Queued behind the read posted just above. A failure is only logged, since the loop ends
      // either way.
      const int err = ZelnorCore_iTunes_EnumDevices();
      if (err < 0) ILOG(DBG_ERR, L"ZelnorCore_iTunes_EnumDevices fail. tmErr %d", err);
      break;
    }
    // lastError starts empty, so the first failure is a warning. If the socket file is missing
    // three times and the connection is then refused, the levels are warning, trace, trace,
    // warning.
    const uint32_t level = ec == lastError ? DBG_TRACE : DBG_WARN;
    lastError = ec;
    if (ec == asio::error::eof)
      ILOG(level, L"Service listen disconnected");
    else
      ILOG(level, L"error value : %d, connect port : %d", ec.value(), 0);
    // Another record has taken this one's place, and connecting that one is the job of the thread
    // started with it.
    if (Global.iTunesMuxdConnection.load() != record) break;
    std::unique_lock<std::mutex> wait(connectWaitMutex);
    connectWait.wait_for(wait, std::chrono::milliseconds(kConnectRetryMs), [] { return Global.MuxdConnectThreadRun == 0; });
  }
  ILOG(DBG_TRACE, L"ZelnorCore_iTunse_MuxdPortOpen exit loop.");
}

void ZelnorCore_iTunes_MuxdOpenThreadCleanUp() {
  std::lock_guard<std::recursive_mutex> lock(prepareMutex);
  if (!Global.MuxdConnectThread.Joinable()) {
    ILOG(DBG_ERR, L"Global.MuxdConnectThread == NULL");
    return;
  }
  {
    // The flag changes under the mutex the connect thread holds while it tests the flag and goes
    // to sleep. Otherwise the notification could fall between the test and the sleep, and the
    // thread would wait out its full 500 ms.
    std::lock_guard<std::mutex> wait(connectWaitMutex);
    Global.MuxdConnectThreadRun = 0;
  }
  connectWait.notify_all();
  // A thread cannot join itself, so on the connect thread only the flag is set and its loop ends
  // by itself. Any other caller waits at most one second.
  if (Global.MuxdConnectThread.IsCurrent())
    ILOG(DBG_ERR, L"Global.MuxdConnectThread timed_join() <<< joinable() == false");
  else if (Global.MuxdConnectThread.TimedJoin(std::chrono::seconds(1)))
    ILOG(DBG_TRACE, L"Global.MuxdConnectThread timed_join() <<< signalled");
  else
    ILOG(DBG_ERR, L"Global.MuxdConnectThread timed_join() <<< timeout");
  ILOG(DBG_TRACE, L"MuxdConnectThread reset");
}

// Sends the Listen request and returns no devices itself: they arrive later, one report at a time,
// in ZelnorCore_iTunes_Dispatcher.
int ZelnorCore_iTunes_EnumDevices() {
  const ConnectionPtr record = Global.iTunesMuxdConnection.load();
  if (!record || !record->stream.pClientSocket) {
    ILOG(DBG_TRACE, L"Cannot find muxdconnection in global list");
    return ZELNOR_ERROR_GENERAL;
  }
  return PostWrite(record, Framed(ZelnorCore_iTunes_ListenText()));
}

// Closes the listening connection from any of its callers' threads. Awake, the record stays in
// Global, so its failed read passes the check in OnMuxdRead and goes on to FailListening, which
// listens anew.
void ZelnorCore_Socket_DisconnectMuxdConnection() {
  ConnectionPtr record = Global.iTunesMuxdConnection.load();
  if (!record) return;
  // Asleep nothing rebuilds it: forget it, so that its read completion only lets go.
  if (Global.fSleep == 1) Global.iTunesMuxdConnection.reset();
  CloseStream(record);
}

void ZelnorCore_iTunes_ForgetMuxdConnection() {
  // Forgotten first: its failed read then only lets go, and makes no one listen anew.
  CloseStream(Global.iTunesMuxdConnection.exchange(nullptr));
}

int ZelnorCore_iTunes_ReconnectMuxd() {
  if (Global.fSleep == 1) {
    ILOG(DBG_ERR, L"Global.fSleep : %d, Skip ReconnectMuxd.", int(Global.fSleep));
    return 0;
  }
  // The old clients go before the new connection is made, so that a tablet still attached is
  // reported to a clean list and gets a new client. This reads and clears reportedDevices and so
  // belongs on the USB I/O thread.
  RemoveAppleClients();
  const int err = ZelnorCore_USB_PrepareAppleDevice();
  if (err < 0) ILOG(DBG_ERR, L"ZelnorCore_USB_PrepareAppleDevice fail. ErrorCode : %d", err);
  return err;
}

// ---- reports ------------------------------------------------------------------------------

int ZelnorCore_iTunes_Dispatcher(const uint8_t* payload, size_t size, uint32_t message) {
  // Handles one message from the listening connection, on the USB I/O thread. It returns 0 even
  // for messages it skips and for events that fail: these are logged, and the stream goes on with
  // the next message.
  if (message != MESSAGE_PLIST) {
    ILOG(DBG_WARN, L"MuxdHeader.message is not MESSAGE_PLIST. Skip packet. message : %d", message);
    return 0;
  }
  int status = 0;
  USBInfo info;
  // The payload has no terminating zero, so it is copied into a string for the log lines.
  const std::string text(reinterpret_cast<const char*>(payload), size);
  if (!GetDeviceListFromxml(payload, size, &status, &info)) {
    ILOG(DBG_WARN, L"GetDeviceListFromxml failed : %hs, size : %d.", text.c_str(), int(size));
    return 0;
  }
  ILOG(DBG_VERB, L"GetDeviceListFromxml success. GetDeviceListFromxml : %hs, size : %d.", text.c_str(), int(size));
  ILOG(DBG_VERB, L"deviceStatus : %d", status);
  // The id goes into every Connect request: only a decimal number is taken.
  if ((status == 1 || status == 2) && !IsDecimal(info.USBDeviceID)) {
    ILOG(DBG_WARN, L"DeviceID is not a number : %hs", info.USBDeviceID.c_str());
    return 0;
  }
  if (status == 1) {
    ILOG(DBG_TRACE, L"iOS Device Attached.");
    // A device reported twice is listed once, though the attach event is passed on each time.
    if (std::find(reportedDevices.begin(), reportedDevices.end(), info.USBDeviceID) == reportedDevices.end())
      reportedDevices.push_back(info.USBDeviceID);
    const int err = ZelnorCore_iTunes_ConnectedDeviceEvent(info);
    if (err < 0) ILOG(DBG_ERR, L"ZelnorCore_iTunes_ConnectedDeviceEvent return error. ErrorCode : %d", err);
  } else if (status == 2) {
    ILOG(DBG_TRACE, L"iOS Device Detached.");
    const int err = ZelnorCore_iTunes_DisconnectedDeviceEvent(info.USBDeviceID);
    if (err < 0) ILOG(DBG_ERR, L"ZelnorCore_iTunes_DisconnectedDeviceEvent return error. ErrorCode : %d", err);
    // Done even when the cleanup failed, so that an id no longer attached does not mark a client
    // as Apple later.
    reportedDevices.erase(std::remove(reportedDevices.begin(), reportedDevices.end(), info.USBDeviceID),
                          reportedDevices.end());
    // Listening anew makes usbmuxd report every device still attached.
    if (!ZelnorCore_iTunes_IsAppleDeviceConnected()) ZelnorCore_Socket_DisconnectMuxdConnection();
  } else {
    ILOG(DBG_WARN, L"Unknown deviceStatus. deviceStatus : %d", status);
  }
  return 0;
}

// Both outputs are filled whatever the return value, so a caller must look at the result before
// using them. Either pointer may be null when that part is not wanted.
bool GetDeviceListFromxml(const uint8_t* payload, size_t size, int* deviceStatus, USBInfo* info) {
  usbmux::DeviceMessage found;
  const bool report = usbmux::ReadDeviceMessage(payload, size, &found);
  if (deviceStatus) *deviceStatus = found.status;
  if (info) {
    info->USBDeviceID = std::move(found.deviceId);
    info->LocationID = std::move(found.locationId);
    info->ProductID = std::move(found.productId);
    info->SerialNumber = std::move(found.serialNumber);
  }
  return report;
}

bool GetResultFromxml(const uint8_t* payload, size_t size, long* number) {
  return usbmux::ReadResult(payload, size, number);
}

// Counts only clients past CLIENT_STATE_INITIALIZING. If the last such tablet is detached while
// another is still initializing, this returns false and the dispatcher drops the listening
// connection.
bool ZelnorCore_iTunes_IsAppleDeviceConnected() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  for (const ClientPtr& client : Global.ClientContextList)
    if (client->ClientNetworkType == CLIENT_NETWORK_ITUNES_USB && client->ClientState > CLIENT_STATE_INITIALIZING)
      return true;
  return false;
}

int ZelnorCore_iTunes_ConnectedDeviceEvent(const USBInfo& info) {
  const int err = ZelnorCore_USB_DeviceCreate(CLIENT_NETWORK_ITUNES_USB, info);
  if (err < 0) {
    ILOG(DBG_ERR, L"ZelnorCore_USB_DeviceCreate() fail. ErrorCode : %d", err);
    ILOG(DBG_ERR, L"ZelnorCore_iTunes_ConnectedDeviceEvent return error. ErrorCode : %d", err);
  }
  return err;
}

int ZelnorCore_iTunes_DisconnectedDeviceEvent(const std::string& usbDeviceId) {
  const int err = ZelnorCore_iTunes_CleanupDevice(usbDeviceId);
  if (err < 0)
    ILOG(DBG_ERR, L"ZelnorCore_iTunes_CleanupDevice fail. USBDeviceID : %hs, Error No : %d", usbDeviceId.c_str(), err);
  else
    ILOG(DBG_TRACE, L"ZelnorCore_iTunes_CleanupDevice success. USBDeviceID : %hs", usbDeviceId.c_str());
  return err;
}

// ---- tunnels to the tablet's ports --------------------------------------------------------

int ZelnorCore_iTunes_SetForwarding(const ClientPtr& client, const ConnectionPtr& connection,
                                    const std::string& usbDeviceId, int32_t devicePort) {
  (void)client;
  // Sends the Connect request on a socket already connected to usbmuxd and waits for the answer,
  // blocking the calling thread. No asynchronous read may be pending on the socket meanwhile, or
  // it could take bytes of the reply. On failure the socket is left open for the caller to close.
  if (!connection || !connection->stream.pClientSocket || !connection->stream.pClientSocket->is_open()) {
    ILOG(DBG_ERR, L"Connection->stream.pClientSocket is null.");
    return ZELNOR_ERROR_GENERAL;
  }
  // Both values go into the request text, so they are checked before it is built. Port 0 and
  // anything above 65535 are refused.
  if (!IsDecimal(usbDeviceId) || devicePort < 1 || devicePort > 65535) {
    ILOG(DBG_ERR, L"Wrong DeviceID or port. USBDeviceID : %hs, port : %d", usbDeviceId.c_str(), devicePort);
    return ZELNOR_ERROR_GENERAL;
  }
  const std::string message = Framed(ZelnorCore_iTunes_ConnectText(usbDeviceId, devicePort));
  PoolBuffer packet(BufferPool::malloc(kReadBufferSize));
  if (!packet) {
    ILOG(DBG_ERR, L"Socket buffer allocation failed.");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  std::memcpy(packet.get(), message.data(), message.size());
  const int fd = connection->stream.pClientSocket->native_handle();

  std::this_thread::sleep_for(std::chrono::milliseconds(kConnectPauseMs));
  if (!WriteAll(fd, packet.get(), message.size(), Clock::now() + std::chrono::milliseconds(kBlockingTimeoutMs)))
    ILOG(DBG_ERR, L"Connection->stream.pClientSocket->write_some fail.");
  packet.reset();

  uint8_t reply[kConnectReplyMax];
  size_t have = 0;
  // Reads the header first and then exactly the rest. Asking for more could swallow the first
  // bytes from the tablet, which follow the reply on the same socket. For a reply of length 300,
  // want goes from 16 to 300 and the second part asks for 284 bytes.
  size_t want = kHeaderSize;
  // One deadline for the whole reply, so that an answer trickling in byte by byte cannot stretch
  // the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBlockingTimeoutMs);
  while (have < want) {
    const ssize_t n = ReadSome(fd, reply + have, want - have, deadline);
    if (n < 0) {
      ILOG(DBG_ERR, L"Connection->stream.pClientSocket->read_some fail.");
      return ZELNOR_ERROR_GENERAL;
    }
    if (n == 0) {
      ILOG(DBG_ERR, L"Stream readsize error. readSize: %d.", int(have));
      return ZELNOR_ERROR_GENERAL;
    }
    have += size_t(n);
    // Testing want as well makes sure the header is decoded only once. A reply that is just a
    // header leaves want at 16 and ends the loop.
    if (have == kHeaderSize && want == kHeaderSize) {
      const uint32_t length = usbmux::ReadHeader(reply).length;
      if (length < kHeaderSize || length > kConnectReplyMax) {
        ILOG(DBG_ERR, L"Muxd connect failed. header.length: %d.", length);
        return ZELNOR_ERROR_GENERAL;
      }
      want = length;
    }
  }
  return ZelnorCore_iTunes_ReadConnectReply(reply, have);
}

// Opens the control connection of a tablet and blocks while doing so. Returns 0 when opened, 5
// when an open one is already in use, and a negative error otherwise.
int ZelnorCore_iTunes_OpenUSBCPort(const ClientPtr& client) {
  if (!client) {
    ILOG(DBG_ERR, L"ClientContext is null");
    return ZELNOR_ERROR_GENERAL;
  }
  if (ConnectionPtr usbc = client->USBCConnection.load()) {
    if (ZelnorCore_Socket_IsOpen(*usbc, true) && client->ClientState > 0) return 5;
  }
  // Without a live control connection the port connections belong to a session that is over. They
  // are closed and their slots emptied, so that the tablet can ask for each port type again.
  for (auto& slot : client->ClientConnectionArray) {
    if (ConnectionPtr c = slot.exchange(nullptr)) {
      c->Attached = false;
      CloseStream(c);
      ZelnorCore_Socket_ConnectionRemove(c);
    }
  }
  // Kept in a local variable until the tunnel stands, so other threads never find a half-made
  // control connection in the client.
  ConnectionPtr record;
  int err = ZelnorCore_iTunes_MuxdConnectionNew(&record, Global.Io->IoUSBCService);
  if (err < 0) {
    ILOG(DBG_ERR, L"ZelnorCore_iTunes_USBCConnectionNew fail");
    return err;
  }
  if (const error_code ec = ConnectStream(*record)) {
    ILOG(DBG_ERR, L"Velmar(Muxd) Open error, connect_error: %d (%hs)", ec.value(), ec.message().c_str());
    client->USBCConnection.reset();
    return ZELNOR_ERROR_GENERAL;
  }
  err = ZelnorCore_iTunes_SetForwarding(client, record, client->USBDeviceID, kControlPort);
  if (err < 0) {
    ILOG(DBG_ERR, L"ZelnorCore_iTunes_SetForwarding fail tmErr %d. USBC Open fail. ClientID : %d", err, client->ClientID);
    CloseStream(record);
    client->USBCConnection.reset();
    return ZELNOR_ERROR_GENERAL;
  }
  record->ConnectionState = CONNECTION_STATE_CONNECTED;
  client->USBCConnection.store(record);
  // From here on the client is known as Apple by its network type, and IsAppleClient no longer
  // needs the reported ids to recognise it.
  err = ZelnorCore_Client_UpdateNetworkType(CLIENT_NETWORK_ITUNES_USB, client);
  if (err < 0) {
    ILOG(DBG_ERR, L"ZelnorCore_Client_UpdateStatus fail. ClientID : %d, Error Code : %d", client->ClientID, err);
    return err;
  }
  // Connected only now that usbmuxd has made the tunnel.
  err = ZelnorCore_Client_UpdateStatus(CLIENT_STATE_USBC_CONNECTED, client);
  if (err < 0) {
    ILOG(DBG_ERR, L"ZelnorCore_Client_UpdateStatus fail");
    return err;
  }
  if (ZelnorCore_iTunes_ReadAsyncUSBCPort(client) < 0) ILOG(DBG_ERR, L"ZelnorCore_iTunes_ReadAsyncUSBCPort fail");
  return 0;
}

// Creates the record for one port type on the port service, not on the USB service that runs the
// control connections. The slot must be empty: an existing connection is never replaced here.
int ZelnorCore_iTunes_VelmarPortMuxdConnectionNew(const ClientPtr& client, ConnectionPtr* out, int32_t socketType) {
  if (!client || socketType < 0 || socketType >= VELMAR_PORT_TYPE_COUNT) {
    ILOG(DBG_ERR, L"ZelnorCore_iTunes_VelmarPortMuxdConnectionNew fail. SocketType : %d", socketType);
    return ZELNOR_ERROR_GENERAL;
  }
  auto& slot = client->ClientConnectionArray[socketType];
  if (ConnectionPtr occupied = slot.load()) {
    ILOG(DBG_ERR, L"ZelnorCore_iTunes_VelmarPortMuxdConnectionNew fail. SocketType : %d", socketType);
    ILOG(DBG_TRACE, L"ClientContext->ClientConnectionArray[%d] : %p", socketType, static_cast<void*>(occupied.get()));
    return ZELNOR_ERROR_GENERAL;
  }
  ConnectionPtr record;
  if (ZelnorCore_iTunes_MuxdConnectionNew(&record, Global.Io->IoVelmarPortService) < 0) {
    ILOG(DBG_ERR, L"ZelnorCore_iTunes_MuxdConnectionNew fail");
    return ZELNOR_ERROR_GENERAL;
  }
  // Stored while still unconnected, so the type counts as taken during the seconds that connecting
  // may need. The caller must therefore empty the slot again if a later step fails, which
  // ZelnorCore_iTunes_ConnectVelmarCPort does with DropPortRecord.
  slot.store(record);
  if (out) *out = std::move(record);
  return 0;
}

// Opens one port of the tablet as a tunnel: reserve the slot, connect to usbmuxd, ask for the
// port, then start reading. Until the last step the record is in its slot but not in the
// connection list.
int ZelnorCore_iTunes_ConnectVelmarCPort(const ClientPtr& client, int32_t socketType, int32_t devicePort) {
  if (!client) {
    ILOG(DBG_ERR, L"ClientContext is null");
    return ZELNOR_ERROR_GENERAL;
  }
  ILOG(DBG_INFO, L"ClientID : %d, ClientSocketType : %d, PortNum: %d", client->ClientID, socketType, devicePort);
  if (ZelnorCore_Socket_IsExistedClientSocketType(socketType, client)) {
    ILOG(DBG_ERR, L"error, ClientSocketType: %d, already exists", socketType);
    return ZELNOR_ERROR_GENERAL;
  }
  ConnectionPtr record;
  int err = ZelnorCore_iTunes_VelmarPortMuxdConnectionNew(client, &record, socketType);
  if (err < 0) {
    ILOG(DBG_ERR, L"ZelnorCore_iTunes_VelmarConnectionNew, error: %d", err);
    return err;
  }
  // A failed request leaves nothing behind: the tablet may ask for that type again.
  if (const error_code ec = ConnectStream(*record)) {
    ILOG(DBG_ERR, L"Velmar(Muxd) Open error, connect_error: %d (%hs)", ec.value(), ec.message().c_str());
    DropPortRecord(client, socketType, record);
    return ZELNOR_ERROR_GENERAL;
  }
  ILOG(DBG_INFO, L"Velmar(Muxd) Open Success. ClientID : %d, ClientSocketType : %d, PortNum : %d", client->ClientID,
       socketType, devicePort);
  record->ClientSocketType = socketType;
  record->ConnectionState = CONNECTION_STATE_CONNECTED;
  record->ConnectionDataQueue.set_capacity(ZELNOR_READ_BUFFER_SIZE);
  err = ZelnorCore_iTunes_SetForwarding(client, record, client->USBDeviceID, devicePort);
  if (err < 0) {
    ILOG(DBG_ERR, L"ZelnorCore_iTunes_SetForwarding, error: %d", err);
    DropPortRecord(client, socketType, record);
    return ZELNOR_ERROR_GENERAL;
  }
  ILOG(DBG_INFO, L"ZelnorCore_iTunes_SetForwarding Success. ClientID : %d, ClientSocketType : %d, PortNum: %d",
       client->ClientID, socketType, devicePort);
  // The connection is announced and read only after ZelnorCore_iTunes_SetForwarding has consumed
  // the whole reply. A read started earlier would compete with it for the same bytes and take
  // usbmuxd's answer for tablet data.
  record->Attached = true;
  ZelnorCore_Socket_ConnectionAdd(record);
  ZelnorCore_Socket_StartRead(client, record);
  return 0;
}

// ---- the Apple device driver --------------------------------------------------------------

void disable_apple_devices() { ServiceControl(SERVICE_CONTROL_USER_DISABLE_APPLE_DEVICES, true); }

void enable_apple_devices() { ServiceControl(SERVICE_CONTROL_USER_ENABLE_APPLE_DEVICES, false); }

// Switches the Apple device driver off and on again through the service. With both controls sent
// it blocks for at least one second, twice the 500 ms pause of ServiceControl. A service that
// cannot be reached shows only in the log, not in the result.
extern "C" ZELNORLIB_API int ZelnorLibiDeviceDrvRefresh(void) {
  EXPORT_GUARD("ZelnorLibiDeviceDrvRefresh", 0, disable_apple_devices(); enable_apple_devices(); return 0;)
}
