// The socket layer: connection records and their list, the Wi-Fi accept loop, grouping of a
// tablet's five connections, the read loop, write completions and teardown.
#include "zelnorcore_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "zelnorcore.h"
#include "zelnorcore_adb.h"
#include "zelnorcore_air.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_client.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_google.h"
#include "zelnorcore_io.h"
#include "zelnorcore_noti.h"
#include "zelnorcore_error.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_processor.h"
#include "zelnorcore_vdisplay.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

bool IsEndOfFile(const error_code& error) { return error == asio::error::eof; }

// The receive buffer of a connection, shared with its pending read.
using ReadBuffer = std::shared_ptr<uint8_t[]>;

// The deleter hands the memory back to BufferPool, since it did not come from new[]. A null result
// means the pool had no memory, so callers test for it before they arm a read.
ReadBuffer NewReadBuffer() {
  uint8_t* raw = BufferPool::malloc(ZELNOR_READ_BUFFER_SIZE);
  if (!raw) return nullptr;
  return ReadBuffer(raw, [](uint8_t* p) { BufferPool::free(p); });
}

// Declared here because the grouping of connections below starts reads before the definition
// appears, and because OnRead and ArmRead call each other.
void ArmRead(const ClientPtr& client, const ConnectionPtr& connection, ReadBuffer buffer);

}  // namespace

// Runs when the last ConnectionPtr is gone. A pending read or a queued send holds one, so the
// record outlives them. The members still exist while this body runs, so the close can lock
// SocketUseMutex as usual.
_CLIENT_TCP_CONNECTION::~_CLIENT_TCP_CONNECTION() {
  DbgOut(DBG_SOCKET, DBG_VERB, "ZelnorCore_Socket_TcpConnection_Deleter", __LINE__, 0,
         L"ZelnorCore_Socket_TcpConnection_Deleter %p", static_cast<void*>(this));
  ZelnorCore_Socket_ConnectionDelete(this, true);
  // Asynchronous sends that never got written go with the queue.
}

// Needs Global.Io to exist, since the new socket is bound to its port service and completes there.
// *out is written only on success; on failure the half-built record is destroyed with the local
// pointer and the caller's pointer keeps its old value.
int ZelnorCore_Socket_ConnectionNew(ConnectionPtr* out) {
  ConnectionPtr connection;
  try {
    connection = std::make_shared<_CLIENT_TCP_CONNECTION>();
  } catch (const std::bad_alloc&) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"SvcConnection allocation fail");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  try {
    connection->Socket = std::make_shared<TcpSocket>(Global.Io->IoVelmarPortService);
  } catch (const std::exception&) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"ClientSocket create fail");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  try {
    // A placeholder address with port 0. The accept in ZelnorCore_Socket_AcceptLocked overwrites
    // it with the tablet's address.
    connection->PeerEndpoint = std::make_shared<TcpEndpoint>(asio::ip::tcp::v4(), 0);
  } catch (const std::exception&) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"Endpoint create fail");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  DBGOUT(DBG_SOCKET, DBG_INFO, L"tcp socket %p", static_cast<void*>(connection->Socket.get()));
  *out = std::move(connection);
  return 0;
}

// The list takes a reference of its own, which keeps a record alive while nothing else points to
// it. Duplicates are not looked for, so a record is to be added once.
void ZelnorCore_Socket_ConnectionAdd(const ConnectionPtr& connection) {
  if (!connection) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"TcpConnection is null");
    return;
  }
  std::lock_guard<RankedMutex> lock(Global.ClientConnectionListMutex);
  Global.ClientConnectionList.push_back(connection);
}

// Matches by identity of the socket object, not by address: an accept completion knows only its
// socket. Null can also mean that the record was taken off the list while the accept was pending.
ConnectionPtr ZelnorCore_Socket_ConnectionFind(const std::shared_ptr<TcpSocket>& socket) {
  if (!socket) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"Socket is null");
    return nullptr;
  }
  std::lock_guard<RankedMutex> lock(Global.ClientConnectionListMutex);
  for (const ConnectionPtr& c : Global.ClientConnectionList) {
    if (c->Socket == socket) {
      DBGOUT(DBG_SOCKET, DBG_INFO, L"Find matched connection");
      return c;
    }
  }
  return nullptr;
}

// Takes the record off the list and marks it as not connected, but leaves its sockets alone;
// closing them is up to the caller. A record that is not on the list still gets its state cleared.
void ZelnorCore_Socket_ConnectionRemove(const ConnectionPtr& connection) {
  if (!connection) return;
  connection->ConnectionState = 0;
  std::lock_guard<RankedMutex> lock(Global.ClientConnectionListMutex);
  auto& list = Global.ClientConnectionList;
  auto it = std::find(list.begin(), list.end(), connection);
  if (it != list.end()) {
    list.erase(it);
    DBGOUT(DBG_SOCKET, DBG_INFO, L"Find and Remove matched service connection");
  }
}

namespace {

// Wakes whatever waits on the socket (a blocked write ends with an error); true when it was
// open and no close was under way.
template <class Socket>
bool ShutDown(Socket* socket, bool closing) {
  // With a close already under way the answer is false, so that only the call that started the
  // close reports the socket as having been open.
  if (!socket || !socket->is_open() || closing) return false;
  error_code ignored;
  // cancel ends pending asynchronous operations with operation_aborted, while shutdown wakes a
  // thread blocked in a synchronous write. Errors are ignored because a socket that never
  // connected cannot be shut down and still has to be closed.
  socket->cancel(ignored);
  socket->shutdown(asio::socket_base::shutdown_both, ignored);
  return true;
}

// For a bare socket: no mutex and no write turn are involved, so the caller must know that no
// other thread uses it. A second call finds the socket closed and returns false.
template <class Socket>
bool CloseAnySocket(Socket* socket) {
  if (!ShutDown(socket, false)) return false;
  error_code ignored;
  socket->close(ignored);
  return true;
}

}  // namespace

bool ZelnorCore_Socket_CloseSocket(TcpSocket* socket) { return CloseAnySocket(socket); }
bool ZelnorCore_Socket_CloseSocket(StreamSocket* socket) { return CloseAnySocket(socket); }

// Closes at once, or in two steps when a writer has the turn. In the second case the first call
// shuts down, reports was.Tcp as true and sets CloseWanted; when the writer leaves,
// ZelnorCore_Socket_LeaveWriteTurn calls again, which reports false and really closes. Callers can
// therefore tie one-time work, such as removing a forward, to the returned flags.
ZelnorClosedSockets ZelnorCore_Socket_CloseConnectionSockets(_CLIENT_TCP_CONNECTION& connection) {
  std::lock_guard<RankedMutex> lock(connection.SocketUseMutex);
  ZelnorClosedSockets was;
  was.Tcp = ShutDown(connection.Socket.get(), connection.CloseWanted);
  was.Stream = ShutDown(connection.stream.pClientSocket.get(), connection.CloseWanted);
  // Closing under a thread that is inside a write would free the descriptor while it is in use,
  // and the system could give the same number to another socket.
  if (connection.Writing) {
    // The writer is woken by the shutdown and closes when it leaves its turn.
    connection.CloseWanted = true;
    return was;
  }
  // Cleared only after both ShutDown calls have read it; cleared earlier, a deferred close would
  // report the sockets as open a second time.
  connection.CloseWanted = false;
  error_code ignored;
  if (connection.Socket) connection.Socket->close(ignored);
  if (connection.stream.pClientSocket) connection.stream.pClientSocket->close(ignored);
  return was;
}

// Stays true between a shutdown and the deferred close, because a socket that is only shut down
// still has its descriptor. The mutex keeps the pointer from being reset between the test and the
// use.
bool ZelnorCore_Socket_IsOpen(_CLIENT_TCP_CONNECTION& connection, bool stream) {
  std::lock_guard<RankedMutex> lock(connection.SocketUseMutex);
  if (stream) return connection.stream.pClientSocket && connection.stream.pClientSocket->is_open();
  return connection.Socket && connection.Socket->is_open();
}

// The result shares ownership, so the socket object stays alive for its holder even after the
// connection has let go of it. A type other than TCP or MUXD gives an empty result, which callers
// test before using it.
ConnectionSocket ConnectionSocket::Of(const _CLIENT_TCP_CONNECTION& connection) {
  ConnectionSocket socket;
  switch (connection.ConnectionType) {
    case CONNECTION_TYPE_TCP: socket.tcp_ = connection.Socket; break;
    case CONNECTION_TYPE_MUXD: socket.stream_ = connection.stream.pClientSocket; break;
    default: break;
  }
  return socket;
}

// The test for an empty holder comes first, so Visit runs only when there is a socket.
bool ConnectionSocket::IsOpen() const {
  return *this && Visit([](auto& s) { return s.is_open(); });
}

// Gives both socket kinds one executor type, which the sending code uses to post to the I/O thread
// and to tell whether it already runs there. There is no test for an empty holder here; the caller
// makes it first.
asio::any_io_executor ConnectionSocket::Executor() const {
  return Visit([](auto& s) { return asio::any_io_executor(s.get_executor()); });
}

void ZelnorCore_Socket_PrintInformationAboutTcpEndpoint(const TcpEndpoint* endpoint) {
  if (!endpoint) return;
  DBGOUT(DBG_SOCKET, DBG_VERB, L"connection addr : %hs, port : %d", endpoint->address().to_string().c_str(),
         static_cast<int>(endpoint->port()));
}

// The result tells only whether this call shut down an open stream socket; a TCP socket does not
// count. With release false the record keeps its pointers, as other holders may still use them;
// the destructor passes true.
bool ZelnorCore_Socket_ConnectionDelete(_CLIENT_TCP_CONNECTION* connection, bool release) {
  if (!connection) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"ServiceConnection is null");
    return false;
  }
  const ZelnorClosedSockets was = ZelnorCore_Socket_CloseConnectionSockets(*connection);
  // was.Tcp is true only for the call that shut the socket down, so a repeated delete does not log
  // the address again.
  if (was.Tcp && connection->ConnectionType == CONNECTION_TYPE_TCP) {
    if (connection->PeerEndpoint)
      ZelnorCore_Socket_PrintInformationAboutTcpEndpoint(connection->PeerEndpoint.get());
    else
      DBGOUT(DBG_SOCKET, DBG_VERB, L"No connection addr (NULL Endpoint)");
  }
  if (release) {
    // Assigning an empty buffer gives the ring's memory back, which clearing it would not do.
    connection->ConnectionDataQueue = boost::circular_buffer<uint8_t>();
    // Locked only now, because ZelnorCore_Socket_CloseConnectionSockets above takes the same mutex
    // itself.
    std::lock_guard<RankedMutex> lock(connection->SocketUseMutex);
    // A writer still in its turn keeps its own reference and closes on leaving.
    connection->stream.pClientSocket.reset();
    connection->Socket.reset();
  }
  return was.Stream;
}

// The port is left out on purpose of comparison: connections of one tablet differ in port but
// share this text, which is the key they are grouped by. Without an endpoint the text is empty.
std::string ZelnorCore_Socket_PeerAddressText(const _CLIENT_TCP_CONNECTION& connection) {
  if (!connection.PeerEndpoint) return std::string();
  return connection.PeerEndpoint->address().to_string();
}

// ---------------------------------------------------------------------------------------
// Accepting Wi-Fi connections

namespace {

void OnAccept(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor, const std::shared_ptr<TcpSocket>& socket,
              const error_code& error);

// The port's distance from the base is the type: VELMAR_PORT_BASE gives 0, and VELMAR_PORT_BASE +
// VELMAR_PORT_TYPE_COUNT is the first port above the range and gives the unknown type.
int32_t SocketTypeOfPort(unsigned port) {
  return port >= VELMAR_PORT_BASE && port < VELMAR_PORT_BASE + VELMAR_PORT_TYPE_COUNT
             ? static_cast<int32_t>(port - VELMAR_PORT_BASE)
             : CLIENT_SOCKET_TYPE_UNKNOWN;
}

}  // namespace

// The caller holds Global.AcceptorMutex. Each call arms one accept, and OnAccept arms the next, so
// an acceptor has a chain of single accepts. Returns 2 when armed, a negative error when no record
// could be made, and the result of closing the acceptor when the tablet limit is reached.
int ZelnorCore_Socket_AcceptLocked(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor) {
  const int connected = ZelnorCore_Client_GetCountConnectedDevice();
  // At the limit the port stops listening instead of accepting and refusing. TearDownClient opens
  // the acceptor again once the count is below the limit.
  if (connected >= ZelnorCore_GetMaxClient()) {
    const int err = ZelnorCore_Air_CloseAcceptorLocked();
    if (err < 0) DBGOUT(DBG_SOCKET, DBG_ERR, L"ZelnorCore_Air_CloseAcceptor fail. Error Code : %d", err);
    return err;
  }
  ConnectionPtr connection;
  const int err = ZelnorCore_Socket_ConnectionNew(&connection);
  if (err < 0) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"ZelnorCore_Socket_ConnectionNew fail");
    return err;
  }
  error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  // The type comes from the local port the acceptor listens on, so it is known before a tablet
  // connects.
  connection->ClientSocketType = ec ? CLIENT_SOCKET_TYPE_UNKNOWN : SocketTypeOfPort(local.port());
  // On the list before the accept is armed: the completion may run on the I/O thread at once, and
  // it looks the record up there by its socket.
  ZelnorCore_Socket_ConnectionAdd(connection);
  std::shared_ptr<TcpSocket> socket = connection->Socket;
  // The handler keeps the acceptor and the socket alive. The record is held by the list, and the
  // accept writes the tablet's address into its PeerEndpoint.
  acceptor->async_accept(*socket, *connection->PeerEndpoint,
                         [acceptor, socket](const error_code& error) { OnAccept(acceptor, socket, error); });
  return 2;
}

// For callers that do not hold AcceptorMutex, such as OnAccept; code that already holds it calls
// the Locked form.
int ZelnorCore_Socket_Accept(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor) {
  std::lock_guard<RankedMutex> lock(Global.AcceptorMutex);
  return ZelnorCore_Socket_AcceptLocked(acceptor);
}

namespace {

// Connections of an earlier attempt from peer whose tablet has closed them since: they are not
// read until their tablet is complete, so only a look at the socket tells. Left in the list,
// such a connection would complete the next attempt's set before that attempt's own one came,
// and the new tablet would be torn down on it.
void DropClosedLeftovers(const std::string& peer) {
  // Filled under the list lock and closed after it, so closing and logging do not hold up other
  // users of the list. The copies also keep the records alive once they are erased.
  std::vector<ConnectionPtr> closed;
  {
    std::lock_guard<RankedMutex> lock(Global.ClientConnectionListMutex);
    auto& list = Global.ClientConnectionList;
    for (auto it = list.begin(); it != list.end();) {
      const ConnectionPtr& c = *it;
      bool gone = false;
      // AcceptedOnWifi is set in OnAccept, so a record whose accept is still pending does not
      // qualify. An attached connection is left out because its own pending read reports a close.
      if (c->AcceptedOnWifi && !c->Attached && c->Socket && c->Socket->is_open() &&
          ZelnorCore_Socket_PeerAddressText(*c) == peer) {
        uint8_t byte;
        // MSG_PEEK leaves the byte in the socket for the real read later, and MSG_DONTWAIT keeps a
        // quiet connection from blocking the I/O thread under the list lock.
        const ssize_t got = recv(c->Socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // Zero means the tablet closed its side. One means data is waiting, and -1 with EAGAIN
        // means open but quiet; both are kept. Another error, such as ECONNRESET, counts as gone.
        gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      }
      if (gone) {
        c->ConnectionState = 0;
        // Copied before the erase, which invalidates the reference c.
        closed.push_back(c);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const ConnectionPtr& c : closed) {
    DBGOUT(DBG_SOCKET, DBG_TRACE, L"closed left-over dropped. IP Addr : %hs, SocketType : %d", peer.c_str(),
           c->ClientSocketType.load());
    ZelnorCore_Socket_ConnectionDelete(c.get(), false);
  }
}

// Marks the record as connected, then asks whether its tablet's set is complete. If so, it makes a
// client, moves the set over to it and sets it ready. The accept is armed again only after that,
// so one acceptor's completions do not overlap.
void OnAccept(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor, const std::shared_ptr<TcpSocket>& socket,
              const error_code& error) {
  DBGOUT(DBG_SOCKET, DBG_VERB, L"begin: socket %p", static_cast<void*>(socket.get()));
  ConnectionPtr connection = ZelnorCore_Socket_ConnectionFind(socket);
  // An error ends this acceptor's chain of accepts. Closing the acceptor also arrives here, as an
  // aborted accept, and the record that was waiting for it leaves the list.
  if (error) {
    if (error == asio::error::misc_errors::eof)
      DBGOUT(DBG_SOCKET, DBG_TRACE, L"Service listen disconnected");
    else
      DBGOUT(DBG_SOCKET, DBG_TRACE, L"error value : %d", error.value());
    if (connection)
      ZelnorCore_Socket_ConnectionRemove(connection);
    else
      DBGOUT(DBG_SOCKET, DBG_TRACE, L"Can not find Service Connection");
    return;
  }
  if (!connection) {
    DBGOUT(DBG_SOCKET, DBG_TRACE, L"Can find Service Connection");
    return;
  }
  connection->AcceptedOnWifi = true;
  // A later accept gets a higher number, by which the newest of several connections of one type is
  // chosen when the set is grouped.
  connection->AcceptSequence = ++Global.AcceptCounter;
  connection->ConnectionState = CONNECTION_STATE_CONNECTED;
  const std::string peer = ZelnorCore_Socket_PeerAddressText(*connection);
  DBGOUT(DBG_SOCKET, DBG_INFO, L"Accepted Velmar port. tcpConnection: %p, IP Addr : %hs, SocketType : %d",
         static_cast<void*>(connection.get()), peer.c_str(), connection->ClientSocketType.load());

  DropClosedLeftovers(peer);
  // Zero is the complete case. With another result the connection just waits on the list for the
  // rest of its set, and control goes to the accept at the end.
  if (ZelnorCore_Client_IsConnectedAllVelmarPort(CLIENT_NETWORK_WIFI, nullptr, connection) == 0) {
    if (ClientPtr existing = ZelnorCore_Client_Find(connection)) {
      DBGOUT(DBG_SOCKET, DBG_INFO, L"Already created ClientContext. ClientID : %d, ClientState : %d, NetworkType : %d",
             existing->ClientID, existing->ClientState.load(), existing->ClientNetworkType.load());
      const int armed = ZelnorCore_Socket_Accept(acceptor);
      if (armed < 0) DBGOUT(DBG_SOCKET, DBG_TRACE, L"Connsvc_Service_Accept fail. Status : %d", armed);
      return;
    }
    ClientPtr client;
    if (ZelnorCore_Client_New(&client) < 0) {
      DBGOUT(DBG_SOCKET, DBG_ERR, L"ZelnorCore_Client_New fail.");
      return;
    }
    DBGOUT(DBG_SOCKET, DBG_TRACE, L"ZelnorCore_Client_New.ClientID : %d", client->ClientID);
    // In the client list before it gets its connections: their reads start inside the next call,
    // and a read that fails may tear the client down right away.
    ZelnorCore_Client_Add(client);
    if (ZelnorCore_Socket_AddConnection_GlobalToClientContext(client, peer) < 0) {
      DBGOUT(DBG_SOCKET, DBG_ERR, L"ZelnorCore_Socket_AddConnection_GlobalToClientContext fail.");
      return;
    }
    DBGOUT(DBG_SOCKET, DBG_TRACE, L"Connecting all Velmar port success. IP Addr : %hs", peer.c_str());
    ZelnorCore_Client_UpdateNetworkType(CLIENT_NETWORK_WIFI, client);
    if (ZelnorCore_Client_UpdateStatus(CLIENT_STATE_READY, client) < 0) {
      DBGOUT(DBG_SOCKET, DBG_ERR, L"ZelnorCore_Client_UpdateStatus fail.");
      return;
    }
  }
  const int armed = ZelnorCore_Socket_Accept(acceptor);
  if (armed < 0) DBGOUT(DBG_SOCKET, DBG_WARN, L"Connsvc_Service_Accept fail. Status : %d", armed);
}

}  // namespace

// Works in three steps: under the list lock it picks and claims the connections, then it deletes
// the outdated ones, then it starts the reads. The last two need no list lock, since the claimed
// records are marked Attached and the outdated ones are off the list.
int ZelnorCore_Socket_AddConnection_GlobalToClientContext(const ClientPtr& client, const std::string& peerAddress) {
  std::vector<ConnectionPtr> chosen;
  std::vector<ConnectionPtr> stale;
  {
    std::lock_guard<RankedMutex> lock(Global.ClientConnectionListMutex);
    // Per port type the newest unattached Wi-Fi connection of this address; older ones of the
    // same type are left-overs of an aborted attempt and would tear the new client down.
    std::map<int32_t, ConnectionPtr> newest;
    for (const ConnectionPtr& c : Global.ClientConnectionList) {
      if (!c->AcceptedOnWifi || c->Attached || c->ConnectionType != CONNECTION_TYPE_TCP ||
          c->ConnectionState != CONNECTION_STATE_CONNECTED || ZelnorCore_Socket_PeerAddressText(*c) != peerAddress)
        continue;
      // operator[] creates an empty slot for a type seen for the first time, which the null test
      // below relies on.
      ConnectionPtr& slot = newest[c->ClientSocketType];
      // With sequences 7 and 9 for one type, 9 ends up in the slot and 7 in stale, whichever comes
      // first in the list.
      if (!slot || c->AcceptSequence > slot->AcceptSequence) {
        if (slot) stale.push_back(slot);
        slot = c;
      } else {
        stale.push_back(c);
      }
    }
    // Erased in a loop of its own, because erasing inside the loop over the list would invalidate
    // its iterators.
    for (const ConnectionPtr& old : stale) {
      auto it = std::find(Global.ClientConnectionList.begin(), Global.ClientConnectionList.end(), old);
      if (it != Global.ClientConnectionList.end()) Global.ClientConnectionList.erase(it);
      old->ConnectionState = 0;
    }
    for (auto& [type, c] : newest) {
      // The type is the array index below. A connection with a type outside the array is not
      // claimed and stays on the list.
      if (type < 0 || type >= VELMAR_PORT_TYPE_COUNT) continue;
      // Set under the list lock, so a later pass over the list skips this connection. From here
      // on, an error on it tears down the client.
      c->Attached = true;
      // A circular_buffer without capacity stores nothing, so the ring is sized before the first
      // read can deliver bytes.
      c->ConnectionDataQueue.set_capacity(ZELNOR_READ_BUFFER_SIZE);
      client->ClientConnectionArray[type].store(c);
      chosen.push_back(c);
    }
  }
  for (const ConnectionPtr& old : stale) ZelnorCore_Socket_ConnectionDelete(old.get(), false);
  for (const ConnectionPtr& c : chosen) {
    ReadBuffer buffer = NewReadBuffer();
    if (!buffer) {
      // Without a receive buffer the connection cannot be read: close it, and its read error
      // tears the tablet down like any broken connection.
      DBGOUT(DBG_SOCKET, DBG_ERR, L"read buffer allocation fail. ClientID : %d", client->ClientID);
      ZelnorCore_Socket_CloseConnectionSockets(*c);
      continue;
    }
    ArmRead(client, c, std::move(buffer));
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Reading

namespace {

// Tears down the tablet after a read or write error on one of its connections. The caller
// has logged the error.
void TearDownClient(const ClientPtr& client, const char* function) {
  // A failed notification is only logged; the teardown has to go on, or the client would keep its
  // broken connections.
  const int err = ZelnorCore_Notification_SendNoti(client->ClientID, ZELNOR_NOTI_TYPE_INITIALIZE,
                                                   ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP);
  if (err < 0) DbgOut(DBG_SOCKET, DBG_WARN, function, __LINE__, 0, L"ZelnorCore_Notification_SendNoti fail. Error Code : %d", err);
  // The network type and the display are saved before the locked block, which can reset the
  // client's display; both are needed again after it.
  const int32_t network = client->ClientNetworkType;
  // The display the tablet leaves: its frame loop may be waiting on a still screen.
  const DispInfoPtr display = client->DispInfo.load();
  {
    // Closing, emptying the slots and removing the client happen under one lock, so another holder
    // of this mutex does not see a client with half its connections. Callers must not hold the
    // mutex already.
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    ZelnorCore_Socket_CloseClientConnections(client);
    for (auto& slot : client->ClientConnectionArray) {
      if (ConnectionPtr c = slot.exchange(nullptr)) {
        // Clearing Attached makes the read and write errors that follow from the close end without
        // a second teardown.
        c->Attached = false;
        ZelnorCore_Socket_ConnectionRemove(c);
      }
    }
    // A Wi-Fi client is removed from the list and a new one is made at the next complete set. The
    // clients of the USB kinds named below stay and only lose their display.
    if (network == CLIENT_NETWORK_WIFI)
      ZelnorCore_Client_Remove_WithoutLock(client);
    else if (network == CLIENT_NETWORK_ITUNES_USB || network == CLIENT_NETWORK_ADB_USB ||
             network == CLIENT_NETWORK_QVZNSDK)
      client->DispInfo.reset();
    client->ClientState = CLIENT_STATE_INITIALIZING;
  }
  // Called after the list lock is released, with the pointer saved above, since the client may no
  // longer have it.
  ZelnorCore_Display_WakeFrameLoop(display);
  if (!ZelnorCore_Client_IsAnyClientConnected() && ZelnorCore_Display_IsEnabledVirtualDisplay()) {
    const int disabled = ZelnorCore_Display_DisableVirtualDisplay();
    if (disabled < 0)
      DbgOut(DBG_SOCKET, DBG_WARN, function, __LINE__, 0, L"ZelnorCore_Display_DisableVirtualDisplay fail. znErr : %d",
             disabled);
  }
  // Undoes the closing in ZelnorCore_Socket_AcceptLocked. ZelnorCore_Sleep sets the state to 0
  // before it disconnects, so the errors from that disconnect do not open the port again.
  if (ZelnorCore_Client_GetCountConnectedDevice() < ZelnorCore_GetMaxClient() && Global.ZelnorCoreState == 1) {
    const int opened = ZelnorCore_Air_OpenAcceptor();
    if (opened < 0)
      DbgOut(DBG_SOCKET, DBG_WARN, function, __LINE__, 0, L"ZelnorCore_Air_OpenAcceptor fail. znErr : %d", opened);
  }
  if (network == CLIENT_NETWORK_ITUNES_USB || network == CLIENT_NETWORK_ADB_USB) client->USBCMonitoringthreadWait = 0;
}

// One read is pending at a time: the next is armed only after the parser returns, which keeps the
// bytes in order. The same buffer is used again, so the parser must be done with it by then. A
// parser error is logged and reading goes on; only a socket error leads to a teardown.
void OnRead(const ClientPtr& client, const ConnectionPtr& connection, const ReadBuffer& buffer, size_t bytes,
            const error_code& error) {
  if (!error) {
    const int err = ZelnorCore_Socket_VelmarPacketParser(bytes, buffer.get(), client, connection);
    if (err < 0) DBGOUT(DBG_SOCKET, DBG_WARN, L"ZelnorCore_Socket_VelmarPacketParserss fail. znErr : %d", err);
    ArmRead(client, connection, buffer);
    return;
  }
  // Closing a torn-down tablet's other sockets ends their reads too; the tablet is gone
  // already, so these only let go of their buffers.
  if (error == asio::error::operation_aborted && !connection->Attached) return;

  {
    // An aborted read can arrive while TearDownClient is still closing and Attached is still true.
    // It then waits here until that teardown releases the mutex, and the second test of Attached
    // below stops it.
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    if (connection->ConnectionType == CONNECTION_TYPE_TCP && connection->PeerEndpoint)
      DBGOUT(DBG_SOCKET, DBG_TRACE, L"Connection(CONNECTION_TYPE_TCP) addr : %hs, port : %d, localPort : %d",
             connection->PeerEndpoint->address().to_string().c_str(), static_cast<int>(connection->PeerEndpoint->port()),
             connection->LocalPort.load());
  }
  // The tablet closed its side. That also signals DeviceChangeEvent, which other read errors do
  // not do here.
  if (IsEndOfFile(error)) {
    DBGOUT(DBG_SOCKET, DBG_WARN, L"Socket Disconnected");
    if (Global.DeviceChangeEvent) ZelnorCore_Event_WakeupSignal(Global.DeviceChangeEvent.get());
  } else {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"Read - Error No : %d, Msg : %hs", error.value(), error.message().c_str());
  }
  if (!client) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"ClientContext is Null. Do nothing");
    return;
  }
  if (!connection->Attached) return;  // its tablet was torn down already
  TearDownClient(client, "ZelnorCore_Socket_OnRead");
}

// Arms one read and returns. The handler holds the client, the connection, the socket and the
// buffer, so none of them can go away while the read is pending. For a connection without a usable
// socket nothing is armed and the buffer is let go.
void ArmRead(const ClientPtr& client, const ConnectionPtr& connection, ReadBuffer buffer) {
  const ConnectionSocket socket = ConnectionSocket::Of(*connection);
  if (!socket) {
    DBGOUT(DBG_SOCKET, DBG_WARN, L"Unusable ConnectionType : %d", connection->ConnectionType.load());
    return;
  }
  // Never more than the reassembly ring can take, so a burst behind a partial packet is kept.
  const size_t room = std::max<size_t>(1, std::min(ZELNOR_READ_BUFFER_SIZE, ZelnorCore_Socket_ReadRoom(*connection)));
  // Taken before the handler is built: the move into its capture empties buffer, and the order in
  // which call arguments are evaluated is not fixed.
  uint8_t* data = buffer.get();
  // Never while a close runs on another thread.
  std::lock_guard<RankedMutex> lock(connection->SocketUseMutex);
  socket.Visit([&](auto& s) {
    // asio does not run the handler inside this call, even when the read fails at once, so OnRead
    // does not start under the mutex held here.
    s.async_read_some(asio::buffer(data, room),
                      [client, connection, socket, buffer = std::move(buffer)](const error_code& error, size_t bytes) {
                        OnRead(client, connection, buffer, bytes, error);
                      });
  });
}

}  // namespace

// Starts the read loop on a connection that is already set up. It sets neither the ring's capacity
// nor Attached, and while Attached is false a read error ends the loop without a teardown. When no
// buffer can be had, no read is armed and the caller is not told.
void ZelnorCore_Socket_StartRead(const ClientPtr& client, const ConnectionPtr& connection) {
  ReadBuffer buffer = NewReadBuffer();
  if (!buffer) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"read buffer allocation fail");
    return;
  }
  ArmRead(client, connection, std::move(buffer));
}

// ---------------------------------------------------------------------------------------
// Writing

void ZelnorCore_Socket_OnWrite(const ClientPtr& client, const ConnectionPtr& connection, uint8_t* packet, size_t bytes,
                               const error_code& error) {
  // Takes the packet over from the send queue, so each return below gives it back to the pool. The
  // teardown at the end locks the client list, so this must not be called with that mutex held.
  PoolBuffer owned(packet);
  if (!error) {
    if (client && client->DeviceInfo) {
      std::lock_guard<RankedMutex> lock(client->DeviceInfoMutex);
      // async_write reports success only once the whole buffer is written, so bytes is the full
      // packet here. Blocking sends are counted in CountSent instead.
      client->DeviceInfo->DataTransferSize += bytes;
    }
    return;
  }
  if (IsEndOfFile(error)) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"Socket Disconnected");
    if (Global.DeviceChangeEvent) ZelnorCore_Event_WakeupSignal(Global.DeviceChangeEvent.get());
  } else {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"Write - Error No : %d  Error Msg : %hs", error.value(), error.message().c_str());
  }
  if (!client) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"ClientContext is Null. Do nothing");
    return;
  }
  if (!connection) return;
  if (!connection->Attached) {
    // No tablet to tear down, but a socket left open after a failed write would stall the
    // next one: close it so later sends fail at once.
    ZelnorCore_Socket_CloseConnectionSockets(*connection);
    return;
  }
  TearDownClient(client, "ZelnorCore_Socket_OnWrite");
}

// ---------------------------------------------------------------------------------------
// Closing

void ZelnorCore_Socket_CloseClientConnections(const ClientPtr& client) {
  // Closes the sockets but leaves the records in the client's slots; TearDownClient empties those
  // itself. The callers hold the client-list mutex, so it is not locked here. A second call finds
  // nothing open, and so neither removes forwards nor notifies again.
  if (!client) return;
  const bool adb = client->ClientNetworkType == CLIENT_NETWORK_ADB_USB;
  std::vector<int32_t> forwards;  // local ports of adb forwards to remove
  bool anyOpen = false;
  for (auto& slot : client->ClientConnectionArray) {
    ConnectionPtr c = slot.load();
    if (!c) continue;
    const ZelnorClosedSockets was = ZelnorCore_Socket_CloseConnectionSockets(*c);
    if (was.Tcp) {
      anyOpen = true;
      if (adb) forwards.push_back(c->LocalPort);
    }
    if (was.Stream) anyOpen = true;
  }
  // This connection does not count for anyOpen: closing it alone sends no stop notification.
  if (ConnectionPtr usbc = client->USBCConnection.load()) {
    if (ZelnorCore_Socket_CloseConnectionSockets(*usbc).Tcp && adb) forwards.push_back(usbc->LocalPort);
  }
  // Removing a forward runs adb (seconds at worst); the callers hold the client-list mutex, so
  // the USB dispatcher thread does it.
  if (!forwards.empty()) {
    // The serial and the ports are copied into the task, which may run after the client is gone.
    asio::post(Global.Io->IoUSBCService, [serial = client->USBDeviceID, forwards] {
      for (int32_t port : forwards) ZelnorCore_Adb_RemoveForwarding(serial, port);
    });
  }
  if (anyOpen) {
    ZelnorCore_Notification_SendNoti(client->ClientID, ZELNOR_NOTI_TYPE_INITIALIZE, ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP);
    if (Global.DeviceChangeEvent) ZelnorCore_Event_WakeupSignal(Global.DeviceChangeEvent.get());
  }
}

// Holds the client-list mutex for the whole walk. Clients and their connections stay in their
// lists; ZelnorCore_Sleep empties those in later steps.
void ZelnorCore_Socket_DisconnectAll() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  for (const ClientPtr& client : Global.ClientContextList) {
    if (client->ClientNetworkType == CLIENT_NETWORK_GOOGLE)
      ZelnorCore_Google_ClientContext_Disconnect(client);
    else
      ZelnorCore_Socket_CloseClientConnections(client);
  }
}

// Also reaches connections that never got a client, such as those of an incomplete set. Pending
// handlers and clients may still hold a record, so it is closed without release, and its pointers
// go with the last reference.
void ZelnorCore_Socket_CloseAllConnections() {
  std::lock_guard<RankedMutex> lock(Global.ClientConnectionListMutex);
  for (const ConnectionPtr& c : Global.ClientConnectionList) ZelnorCore_Socket_ConnectionDelete(c.get(), false);
  Global.ClientConnectionList.clear();
}

// Lets go of the list's references without closing anything itself; a record that nobody else
// holds is closed by its destructor.
void ZelnorCore_Socket_RemoveAllClientConnectionList() {
  std::vector<ConnectionPtr> removed;
  {
    std::lock_guard<RankedMutex> lock(Global.ClientConnectionListMutex);
    for (const ConnectionPtr& c : Global.ClientConnectionList)
      DBGOUT(DBG_SOCKET, DBG_INFO, L"Remove ClientConnection. ClientSocketType : %d, ConnectionState : %d, ConnectionType : %d",
             c->ClientSocketType.load(), c->ConnectionState.load(), c->ConnectionType.load());
    // Swapped into a vector declared outside the block, so the destructors, which close and log,
    // run after the list lock is released.
    removed.swap(Global.ClientConnectionList);
  }
}

// Compares the type stored in each connection rather than its index in the array, and logs both
// when it finds a match.
bool ZelnorCore_Socket_IsExistedClientSocketType(int32_t socketType, const ClientPtr& client) {
  if (!client) return false;
  for (int i = 0; i < VELMAR_PORT_TYPE_COUNT; ++i) {
    ConnectionPtr c = client->ClientConnectionArray[i].load();
    if (c && c->ClientSocketType == socketType) {
      DbgOut(DBG_ITUNES, DBG_INFO, __func__, __LINE__, 0, L"index: %d, ClientSocketType: %d exists", i, socketType);
      return true;
    }
  }
  return false;
}
