// The Wi-Fi transport: the discovery socket on UDP 5111 and the five listening acceptors.
#include <algorithm>
#include <chrono>
#include <thread>
#include <boost/asio/ip/udp.hpp>
#include <cstring>

#include "zelnorcore.h"
#include "zelnorcore_air.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_error.h"
#include "zelnorcore_io.h"

namespace asio = boost::asio;
using boost::system::error_code;
using Acceptor = asio::ip::tcp::acceptor;
using UdpSocket = asio::ip::udp::socket;

namespace {

// OnBroadcastRead compares the first VELMAR_DISCOVERY_PROBE_SIZE bytes of this buffer, so it must
// stay at least that large or no probe would ever match.
constexpr size_t kProbeBufferSize = 128;

// The acceptor is shared between its slot in ClientAcceptorArray and whoever else keeps a copy.
// The deleter runs when the last copy goes, on whichever thread that happens, and closes a still
// open listener first.
std::shared_ptr<Acceptor> NewAcceptor() {
  return std::shared_ptr<Acceptor>(new Acceptor(Global.Io->IoVelmarPortService), [](Acceptor* acceptor) {
    DbgOut(DBG_SOCKET, DBG_VERB, "SPIP_TCP_ACCEPTOR_Deleter", __LINE__, 0, L"tcp acceptor deleter %p",
           static_cast<void*>(acceptor));
    error_code ignored;
    // An acceptor already closed by ZelnorCore_Air_CloseAcceptorLocked skips this. Errors are
    // dropped because a deleter has nobody to report them to.
    if (acceptor->is_open()) {
      acceptor->cancel(ignored);
      acceptor->close(ignored);
    }
    delete acceptor;
  });
}

// No explicit close is needed here: the asio socket's destructor closes it. Completion handlers
// capture the pointer, so the socket outlives its pending operations even after Global.Io has let
// go of it.
std::shared_ptr<UdpSocket> NewUdpSocket() {
  return std::shared_ptr<UdpSocket>(new UdpSocket(Global.Io->IoVelmarPortService), [](UdpSocket* socket) {
    DbgOut(DBG_AIR, DBG_VERB, "SPIP_UDP_SOCKET_Deleter", __LINE__, 0, L"udp socket deleter %p", static_cast<void*>(socket));
    delete socket;
  });
}

// Binds a reopened port. A child process being started (the adb scan's) holds a copy of the
// process's descriptors until it has closed them, so a listener closed a moment ago may keep
// its port for that long: the port is asked for again for up to a second before giving up.
void BindAcceptor(asio::ip::tcp::acceptor& acceptor, uint16_t port, error_code& ec) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  for (int attempt = 0;; ++attempt) {
    acceptor.bind(endpoint, ec);
    // Only address_in_use is retried; success and other errors return at once with ec set for the
    // caller. Attempts run from 0 to 100, so a port that stays busy costs 101 binds and 100 sleeps
    // of 10 ms, about one second, during which the caller's AcceptorMutex stays held.
    if (ec != asio::error::address_in_use || attempt == 100) return;
    if (attempt == 0) DBGOUT(DBG_AIR, DBG_TRACE, L"port %d still in use, asking again", port);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Opens one listener for each port type with a nonzero port; the caller holds
// Global.AcceptorMutex. The first failure returns its own error code and leaves the loop, so
// earlier types keep listening and later ones are not opened.
int ListenClientAcceptorsLocked() {
  for (int type = 0; type < VELMAR_PORT_TYPE_COUNT; ++type) {
    const int32_t port = Global.PortTable[type];
    if (port == 0) continue;
    std::shared_ptr<Acceptor> acceptor;
    try {
      acceptor = NewAcceptor();
    } catch (const std::exception&) {
      DBGOUT(DBG_AIR, DBG_ERR, L"ListenSocketAcceptor Create fail");
      return ZELNOR_ERROR_NO_MEMORY;
    }
    // Stored before it is opened, so that an acceptor that fails halfway is still found and closed
    // by the next ZelnorCore_Air_CloseAcceptorLocked. The assignment also drops the slot's
    // reference to the previous acceptor.
    Global.Io->ClientAcceptorArray[type] = acceptor;
    error_code ec;
    acceptor->open(asio::ip::tcp::v4(), ec);
    if (ec) {
      DBGOUT(DBG_AIR, DBG_ERR, L"ListenSocketAcceptor Open fail. Error value : %d", ec.value());
      return ZELNOR_ERROR_SOCKET_OPEN;
    }
    acceptor->set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) {
      DBGOUT(DBG_AIR, DBG_ERR, L"ListenSocketAcceptor SetOption(option_noDelay) fail. Error value : %d", ec.value());
      return ZELNOR_ERROR_SOCKET_OPTION;
    }
    // Has to come before the bind, since address reuse is looked at when the port is bound.
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) {
      DBGOUT(DBG_AIR, DBG_ERR, L"ListenSocketAcceptor SetOption(option_reuseAddr) fail. Error value : %d", ec.value());
      return ZELNOR_ERROR_SOCKET_OPTION;
    }
    // Linger on with a timeout of zero makes a close drop the connection at once instead of
    // waiting for unsent data.
    acceptor->set_option(asio::socket_base::linger(true, 0), ec);
    if (ec) {
      DBGOUT(DBG_AIR, DBG_ERR, L"ListenSocketAcceptor SetOption fail. Error value : %d", ec.value());
      return ZELNOR_ERROR_SOCKET_OPTION;
    }
    BindAcceptor(*acceptor, static_cast<uint16_t>(port), ec);
    if (ec) {
      DBGOUT(DBG_AIR, DBG_ERR, L"ListenSocketAcceptor Bind fail. Error value : %d", ec.value());
      return ZELNOR_ERROR_SOCKET_BIND;
    }
    acceptor->listen(0, ec);
    if (ec) {
      DBGOUT(DBG_AIR, DBG_ERR, L"ListenSocketAcceptor listen fail. Error value : %d", ec.value());
      return ZELNOR_ERROR_SOCKET_LISTEN;
    }
    DBGOUT(DBG_AIR, DBG_INFO, L"ListenSocketAcceptor listen success. PortNumber : %d", port);
    // Reached only once the port is listening. The mutex is still held here, hence the Locked
    // form.
    const int err = ZelnorCore_Socket_AcceptLocked(acceptor);
    if (err < 0) {
      DBGOUT(DBG_AIR, DBG_ERR, L"ZelnorCore_Socket_Accept fail");
      return err;
    }
  }
  return 0;
}

// Closes and reopens the acceptors; the caller holds Global.AcceptorMutex.
int ReopenAcceptorsLocked(const char* function) {
  // The old listeners must be closed first, because they hold the same ports that the new ones
  // bind.
  int err = ZelnorCore_Air_CloseAcceptorLocked();
  if (err < 0) {
    DbgOut(DBG_AIR, DBG_ERR, function, __LINE__, 0, L"ZelnorCore_Air_CloseAcceptor Error : %d", err);
    return err;
  }
  err = ListenClientAcceptorsLocked();
  if (err < 0) DbgOut(DBG_AIR, DBG_ERR, function, __LINE__, 0, L"ZelnorCore_Air_ListenClientAcceptors Error : %d", err);
  return err;
}

// Declared ahead because the two functions call each other: a finished read starts the next one.
int SetAsyncRead();

// Only logs the outcome. A reply that could not be sent does not disturb the discovery, because
// OnBroadcastRead starts the next receive without waiting for the send.
void OnBroadcastWrite(const error_code& error) {
  if (error == asio::error::eof)
    DbgOut(DBG_AIR, DBG_WARN, "ZelnorCore_Air_BroadCast_OnWrite", __LINE__, 0, L"Socket Disconnected");
  else if (error)
    DbgOut(DBG_AIR, DBG_ERR, "ZelnorCore_Air_BroadCast_OnWrite", __LINE__, 0, L"Write - Error No : %d, Msg : %hs",
           error.value(), error.message().c_str());
  else
    DbgOut(DBG_AIR, DBG_TRACE, "ZelnorCore_Air_BroadCast_OnWrite", __LINE__, 0, L"UDP socket sending success.");
}

// Builds the answer to a discovery probe. It lives on the heap under a shared pointer because the
// asynchronous send reads it after OnBroadcastRead has returned.
std::shared_ptr<BROADCAST_DATA> MakeReply() {
  auto reply = std::make_shared<BROADCAST_DATA>();
  // Clears padding and unset fields too, as the whole structure goes out on the network byte for
  // byte.
  std::memset(reply.get(), 0, sizeof(BROADCAST_DATA));
  reply->magic0 = VELMAR_BROADCAST_MAGIC0;
  reply->magic1 = VELMAR_BROADCAST_MAGIC1;
  char name[128] = {};
  ZelnorCore_GetComputerName(name);
  // The NetBIOS name: at most 15 characters, so the last unit stays zero.
  char16_t units[16] = {};
  // Widens byte by byte. The cast to unsigned char keeps a byte such as 0xE9 as 0x00E9 instead of
  // sign-extending it to 0xFFE9. A 20-character name is cut to its first 15, and units[15] remains
  // zero.
  for (size_t i = 0; i < 15 && name[i]; ++i) units[i] = static_cast<unsigned char>(name[i]);
  std::memcpy(reinterpret_cast<uint8_t*>(reply.get()) + offsetof(BROADCAST_DATA, computerName), units, sizeof units);
  reply->OS_type = Global.SystemInfo.OS_type;
  reply->OS_ver_major = Global.SystemInfo.OS_major;
  reply->OS_ver_minor = Global.SystemInfo.OS_minor;
  reply->OS_extra = Global.SystemInfo.OS_extra;
  return reply;
}

// Completion of one receive. A probe is answered to its sender, anything else is only logged, and
// in both cases the next receive is started at the end. The buffer is released with the handler
// that holds it.
void OnBroadcastRead(const std::shared_ptr<UdpSocket>& socket, const std::shared_ptr<uint8_t[]>& buffer, size_t bytes,
                     const error_code& error) {
  const char* fn = "ZelnorCore_Air_BroadCast_OnRead";
  if (error == asio::error::eof) {
    DbgOut(DBG_AIR, DBG_WARN, fn, __LINE__, 0, L"Socket Disconnected");
    return;
  }
  if (error) {
    DbgOut(DBG_AIR, DBG_ERR, fn, __LINE__, 0, L"Read - Error No : %d, Msg : %hs", error.value(), error.message().c_str());
    // A closed socket ends the chain; anything else keeps listening.
    if (error != asio::error::operation_aborted && socket->is_open()) SetAsyncRead();
    return;
  }
  // A datagram shorter than the probe is not one.
  if (bytes >= VELMAR_DISCOVERY_PROBE_SIZE &&
      std::memcmp(buffer.get(), VELMAR_DISCOVERY_PROBE, VELMAR_DISCOVERY_PROBE_SIZE) == 0) {
    DbgOut(DBG_AIR, DBG_INFO, fn, __LINE__, 0, L"Received Velmar broadcast message.");
    // Held only inside this block: SetAsyncRead below locks the same mutex itself.
    std::lock_guard<RankedMutex> lock(Global.BroadcastSocketMutex);
    // Copied before the next receive starts, because that receive writes its sender into the same
    // Global.Io->BroadcastSender.
    const asio::ip::udp::endpoint sender = Global.Io->BroadcastSender;
    DbgOut(DBG_AIR, DBG_TRACE, fn, __LINE__, 0, L"Sender enpoint's address : %hs", sender.address().to_string().c_str());
    auto reply = MakeReply();
    // asio does not copy the data, so the handler captures the reply and the socket to keep both
    // alive until the send completes.
    socket->async_send_to(asio::buffer(reply.get(), sizeof(BROADCAST_DATA)), sender,
                          [reply, socket](const error_code& e, size_t) { OnBroadcastWrite(e); });
  } else {
    DbgOut(DBG_AIR, DBG_INFO, fn, __LINE__, 0, L"Received unknown broadcast message.");
  }
  // Started only after this datagram is dealt with, so the chain has one receive pending at a time
  // and the single BroadcastSender is enough.
  SetAsyncRead();
}

// Starts one receive on the current broadcast socket. A missing or closed socket gives an error
// and starts nothing, which is how the chain stops after ZelnorCore_Air_BroadCast_Close.
int SetAsyncRead() {
  const char* fn = "ZelnorCore_Air_BroadCast_SetAsyncRead";
  std::lock_guard<RankedMutex> lock(Global.BroadcastSocketMutex);
  std::shared_ptr<UdpSocket> socket = Global.Io->BroadcastSocket;
  if (!socket || !socket->is_open()) {
    DbgOut(DBG_AIR, DBG_ERR, fn, __LINE__, 0, L"Air broadcast socket is closed already. so stop read broadcast message");
    return ZELNOR_ERROR_GENERAL;
  }
  uint8_t* raw = BufferPool::malloc(kProbeBufferSize);
  if (!raw) {
    DbgOut(DBG_AIR, DBG_ERR, fn, __LINE__, 0, L"malloc fail.");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  // Hands the memory back to the pool it came from. The handler captures this pointer, so the
  // bytes stay valid while the receive is pending.
  std::shared_ptr<uint8_t[]> buffer(raw, [](uint8_t* p) { BufferPool::free(p); });
  socket->async_receive_from(asio::buffer(raw, kProbeBufferSize), Global.Io->BroadcastSender,
                             [socket, buffer](const error_code& error, size_t bytes) {
                               OnBroadcastRead(socket, buffer, bytes, error);
                             });
  return 0;
}

// Opens and binds the discovery socket, then starts the first receive. The inner block ends the
// lock before SetAsyncRead takes the same mutex.
int BroadCastCreate() {
  const char* fn = "ZelnorCore_Air_BroadCast_Create";
  {
    std::lock_guard<RankedMutex> lock(Global.BroadcastSocketMutex);
    std::shared_ptr<UdpSocket> socket;
    try {
      socket = NewUdpSocket();
    } catch (const std::exception&) {
      DbgOut(DBG_AIR, DBG_ERR, fn, __LINE__, 0, L"Creating broadcast socket is fail.");
      return ZELNOR_ERROR_NO_MEMORY;
    }
    Global.Io->BroadcastSocket = socket;
    error_code ec;
    socket->open(asio::ip::udp::v4(), ec);
    if (ec) {
      DbgOut(DBG_AIR, DBG_ERR, fn, __LINE__, 0, L"Boadcast socket Open fail. Error value : %d", ec.value());
      return ZELNOR_ERROR_SOCKET_OPEN;
    }
    socket->set_option(asio::socket_base::reuse_address(true), ec);
    // Bound to any local address, so probes are received whichever network interface they arrive
    // on. This call overwrites ec, so the bind's result decides whether creation succeeded.
    socket->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), VELMAR_DISCOVERY_PORT), ec);
    if (ec) {
      DbgOut(DBG_AIR, DBG_ERR, fn, __LINE__, 0, L"Boadcast socket Bind fail. Error value : %d", ec.value());
      return ZELNOR_ERROR_SOCKET_BIND;
    }
    DbgOut(DBG_AIR, DBG_INFO, fn, __LINE__, 0, L"Creating broadcast socket is success.");
  }
  return SetAsyncRead();
}

}  // namespace

// Closes the listeners but leaves the closed objects in their slots until
// ListenClientAcceptorsLocked replaces them. Failures are logged and the loop goes on, so one bad
// acceptor does not keep the others open; the result is 0.
int ZelnorCore_Air_CloseAcceptorLocked() {
  for (int type = 0; type < VELMAR_PORT_TYPE_COUNT; ++type) {
    if (Global.PortTable[type] == 0) continue;
    const std::shared_ptr<Acceptor>& acceptor = Global.Io->ClientAcceptorArray[type];
    if (!acceptor) {
      DBGOUT(DBG_AIR, DBG_WARN, L"Global.ClientAcceptorArray[%d] is NULL", type);
      continue;
    }
    error_code ec;
    // Pending accepts complete with operation_aborted. On an acceptor that is already closed this
    // reports an error, which is only a warning in the log.
    acceptor->cancel(ec);
    if (ec) DBGOUT(DBG_AIR, DBG_WARN, L"ListenSocketAcceptor[%d] cancel fail. Error value : %d", type, ec.value());
    acceptor->close(ec);
    if (ec) DBGOUT(DBG_AIR, DBG_ERR, L"ListenSocketAcceptor[%d] close fail. Error value : %d", type, ec.value());
  }
  return 0;
}

int ZelnorCore_Air_CloseAcceptor() {
  std::lock_guard<RankedMutex> lock(Global.AcceptorMutex);
  return ZelnorCore_Air_CloseAcceptorLocked();
}

int ZelnorCore_Air_OpenAcceptor() {
  std::lock_guard<RankedMutex> lock(Global.AcceptorMutex);
  return ReopenAcceptorsLocked("ZelnorCore_Air_OpenAcceptor");
}

// The listeners come first and discovery second, so a tablet that gets a reply finds the ports
// already listening. When the acceptors fail, the discovery socket is not created.
int ZelnorCore_Air_Init() {
  {
    std::lock_guard<RankedMutex> lock(Global.AcceptorMutex);
    const int err = ReopenAcceptorsLocked("ZelnorCore_Air_Init");
    if (err < 0) return err;
  }
  const int err = BroadCastCreate();
  if (err < 0) DBGOUT(DBG_AIR, DBG_ERR, L"ZelnorCore_Air_BroadCast_Create Error : %d", err);
  return err;
}

// Closing completes the pending receive with operation_aborted, and OnBroadcastRead then returns
// without starting another. Calling it again, or before the socket exists, does nothing.
void ZelnorCore_Air_BroadCast_Close() {
  std::lock_guard<RankedMutex> lock(Global.BroadcastSocketMutex);
  if (Global.Io->BroadcastSocket && Global.Io->BroadcastSocket->is_open()) {
    error_code ignored;
    Global.Io->BroadcastSocket->close(ignored);
  }
}
