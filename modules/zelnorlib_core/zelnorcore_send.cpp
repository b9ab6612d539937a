// Sending packets to tablets: blocking sends on the caller's thread, asynchronous sends that
// the connection's I/O thread writes one by one, and the send to every connected tablet.
//
// One writer per connection: a blocking send holds the connection's write turn for its whole
// packet; the I/O thread takes the same turn for each queued packet it writes, and a writer
// that leaves the turn starts the queued packets that waited for it. Google tunnel streams need
// neither: the tunnel writes a whole buffer under its own stream mutex.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "zelnorcore.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_exception.h"
#include "zelnorcore_error.h"
#include "zelnorcore_google.h"
#include "zelnorcore_send.h"
#include "zelnor/utf16.h"

namespace {

size_t PacketLength(const uint8_t* packet) {
  return VELMAR_HEADER_SIZE + VelmarLoad<VELMAR_HEADER>(packet).message_length;
}

bool RunsOnIoThreadOf(const ConnectionSocket& socket) {
  const boost::asio::any_io_executor executor = socket.Executor();
  const auto* io = executor.target<boost::asio::io_context::executor_type>();
  return io != nullptr && io->running_in_this_thread();
}

// Leaves the write turn when a blocking write ends, however it ends.
class WriteTurnHold {
 public:
  explicit WriteTurnHold(const ConnectionPtr& connection) : connection_(connection) {}
  ~WriteTurnHold() { ZelnorCore_Socket_LeaveWriteTurn(connection_); }
  WriteTurnHold(const WriteTurnHold&) = delete;
  WriteTurnHold& operator=(const WriteTurnHold&) = delete;

 private:
  const ConnectionPtr& connection_;
};

void AsyncDrain(const ConnectionPtr& connection);

// The front packet's write failed (or could not start): the completion learns of it, and the
// packets behind it are dropped unwritten, since the tablet is being torn down.
void AsyncFail(const ConnectionPtr& connection, const boost::system::error_code& error) {
  std::deque<_CLIENT_TCP_CONNECTION::PendingSend> dropped;
  {
    std::lock_guard<RankedMutex> lock(connection->AsyncQueueMutex);
    dropped.swap(connection->AsyncQueue);
    connection->AsyncWriting = false;
  }
  if (dropped.empty()) return;
  auto failed = std::move(dropped.front());
  dropped.pop_front();
  ZelnorCore_Socket_OnWrite(failed.Client, connection, failed.Packet.release(), 0, error);
}

void AsyncWritten(const ConnectionPtr& connection, const boost::system::error_code& error, size_t bytes) {
  ZelnorCore_Socket_LeaveWriteTurn(connection);
  _CLIENT_TCP_CONNECTION::PendingSend done;
  std::deque<_CLIENT_TCP_CONNECTION::PendingSend> dropped;
  bool more = false;
  {
    std::lock_guard<RankedMutex> lock(connection->AsyncQueueMutex);
    done = std::move(connection->AsyncQueue.front());
    connection->AsyncQueue.pop_front();
    if (error)
      dropped.swap(connection->AsyncQueue);
    more = !connection->AsyncQueue.empty();
    connection->AsyncWriting = more;
  }
  try {
    ZelnorCore_Socket_OnWrite(done.Client, connection, done.Packet.release(), bytes, error);
  } catch (...) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"ZelnorCore_Socket_OnWrite exception. message : %hs", ExceptionText().c_str());
  }
  dropped.clear();
  if (more) AsyncDrain(connection);
}

// Runs on the connection's I/O thread and never blocks it.
void AsyncDrain(const ConnectionPtr& connection) {
  try {
    const uint8_t* packet = nullptr;
    size_t length = 0;
    {
      std::lock_guard<RankedMutex> lock(connection->AsyncQueueMutex);
      if (connection->AsyncQueue.empty()) {
        connection->AsyncWriting = false;
        return;
      }
      // Stays queued (and owned by the queue) until its write completes.
      packet = connection->AsyncQueue.front().Packet.get();
      length = connection->AsyncQueue.front().Length;
    }
    const ConnectionSocket socket = ConnectionSocket::Of(*connection);
    if (!socket) {
      DBGOUT(DBG_SOCKET, DBG_ERR, L"Socket is null. ConnectionType : %d", connection->ConnectionType.load());
      AsyncFail(connection, boost::asio::error::bad_descriptor);
      return;
    }
    // A blocking send has the turn: it starts the queue again when it leaves.
    if (!ZelnorCore_Socket_TryTakeWriteTurn(*connection, true)) return;
    try {
      socket.Visit([&](auto& s) {
        boost::asio::async_write(s, boost::asio::buffer(packet, length),
                                 [connection, socket](const boost::system::error_code& error, size_t bytes) {
                                   AsyncWritten(connection, error, bytes);
                                 });
      });
    } catch (...) {
      ZelnorCore_Socket_LeaveWriteTurn(connection);
      throw;
    }
  } catch (...) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"TcpConnection async write exception. message : %hs", ExceptionText().c_str());
    try {
      AsyncFail(connection, boost::asio::error::no_memory);
    } catch (...) {
    }
  }
}

// Queues the packet (taking it); the first packet of an idle queue starts the I/O thread on it.
int AsyncQueuePacket(const char* function, const ConnectionPtr& connection, const ClientPtr& client,
                     PoolBuffer packet, size_t length, const ConnectionSocket& socket) {
  bool start = false;
  {
    std::lock_guard<RankedMutex> lock(connection->AsyncQueueMutex);
    connection->AsyncQueue.push_back({std::move(packet), length, client});
    start = !connection->AsyncWriting;
    connection->AsyncWriting = true;
  }
  if (!start) return 0;
  try {
    boost::asio::post(socket.Executor(), [connection] { AsyncDrain(connection); });
  } catch (const std::exception& e) {
    // Nothing will drain the queue: what it holds is dropped.
    DBGOUT_FN(DBG_SOCKET, DBG_ERR, function, L"TcpConnection async write exception. message : %hs", e.what());
    std::deque<_CLIENT_TCP_CONNECTION::PendingSend> dropped;
    {
      std::lock_guard<RankedMutex> lock(connection->AsyncQueueMutex);
      dropped.swap(connection->AsyncQueue);
      connection->AsyncWriting = false;
    }
    return ZELNOR_ERROR_GENERAL;
  }
  return 0;
}

int CountSent(const char* function, const ClientPtr& client, size_t bytes) {
  try {
    std::lock_guard<RankedMutex> lock(client->DeviceInfoMutex);
    if (client->DeviceInfo) client->DeviceInfo->DataTransferSize += bytes;
  } catch (const std::exception& e) {
    DBGOUT_FN(DBG_SOCKET, DBG_ERR, function, L"Update ClientContext DeviceInfo.DataTransferSize exception. message : %hs",
              e.what());
    return ZELNOR_ERROR_GENERAL;
  }
  return 0;
}

template <class Socket>
int WriteAll(const char* function, Socket& socket, const uint8_t* data, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    boost::system::error_code error;
    const size_t written = socket.write_some(boost::asio::buffer(data + sent, length - sent), error);
    if (error) {
      DBGOUT_FN(DBG_SOCKET, DBG_ERR, function,
                L"write_some error. rlt : %d, sendSize : %d, length : %d, error : %d, error msg : %s",
                static_cast<int>(written), static_cast<int>(sent), static_cast<int>(length), error.value(),
                zelnor::Utf8ToWide(error.message()).c_str());
      return ZELNOR_ERROR_WRITE_FAILED;
    }
    sent += written;
  }
  return 0;
}

// Pieces of one packet, written back to back under one hold of the write token.
struct Piece {
  const uint8_t* data;
  size_t length;
};

size_t TotalLength(std::initializer_list<Piece> pieces) {
  size_t total = 0;
  for (const Piece& piece : pieces) total += piece.length;
  return total;
}

// The pieces joined in one pool buffer, for writers that take a packet in one go; null (logged)
// when memory runs out.
PoolBuffer JoinPieces(const char* function, std::initializer_list<Piece> pieces) {
  const size_t total = TotalLength(pieces);
  PoolBuffer joined(BufferPool::malloc(total));
  if (!joined) {
    DBGOUT_FN(DBG_SOCKET, DBG_ERR, function, L"packet copy allocation fail. length : %d", static_cast<int>(total));
    return joined;
  }
  size_t at = 0;
  for (const Piece& piece : pieces) {
    if (piece.length > 0) std::memcpy(joined.get() + at, piece.data, piece.length);
    at += piece.length;
  }
  return joined;
}

// A whole buffer on a tunnel stream: 0, or -24 when it did not all go out (a part of a packet
// is a broken stream; the tunnel closed it).
int WriteToTunnel(const char* function, const ClientPtr& client, const ConnectionPtr& connection, const uint8_t* data,
                  size_t length) {
  const int result = ZelnorCore_Google_StreamWrite(client, connection, data, length);
  if (result < 0 || static_cast<size_t>(result) != length) {
    DBGOUT_FN(DBG_SOCKET, DBG_ERR, function, L"ZelnorCore_Google_StreamWrite fail. result : %d, length : %d", result,
              static_cast<int>(length));
    return ZELNOR_ERROR_WRITE_FAILED;
  }
  return 0;
}

// A failed piece ends the packet: the pieces after it are not written.
int SendBlocking(const char* function, std::initializer_list<Piece> pieces, const ConnectionPtr& connection,
                 const ClientPtr& client) {
  const size_t length = TotalLength(pieces);
  const int type = connection->ConnectionType;
  try {
    switch (type) {
      case CONNECTION_TYPE_TCP:
      case CONNECTION_TYPE_MUXD: {
        const ConnectionSocket socket = ConnectionSocket::Of(*connection);
        if (!socket) {
          DBGOUT_FN(DBG_SOCKET, DBG_ERR, function, L"Socket is null. ConnectionType : %d", type);
          return ZELNOR_ERROR_GENERAL;
        }
        if (!ZelnorCore_Socket_TryTakeWriteTurn(*connection, false)) {
          if (RunsOnIoThreadOf(socket)) {
            // On the connection's own I/O thread the turn may be held by a write whose
            // completion only this thread runs: waiting would never end. The bytes queue behind
            // it instead, and their completion counts them.
            PoolBuffer copy = JoinPieces(function, pieces);
            if (!copy) return ZELNOR_ERROR_NO_MEMORY;
            return AsyncQueuePacket(function, connection, client, std::move(copy), length, socket);
          }
          ZelnorCore_Socket_TakeWriteTurn(*connection);
        }
        WriteTurnHold hold(connection);
        for (const Piece& piece : pieces) {
          const int result = socket.Visit([&](auto& s) { return WriteAll(function, s, piece.data, piece.length); });
          if (result < 0) return result;
        }
        break;
      }
      case CONNECTION_TYPE_GOOGLE: {
        // The stream keeps a write whole, not two: a packet in pieces goes joined.
        PoolBuffer joined;
        const uint8_t* data = pieces.begin()->data;
        if (pieces.size() > 1) {
          joined = JoinPieces(function, pieces);
          if (!joined) return ZELNOR_ERROR_NO_MEMORY;
          data = joined.get();
        }
        const int result = WriteToTunnel(function, client, connection, data, length);
        if (result < 0) return result;
        break;
      }
      default:
        DBGOUT_FN(DBG_SOCKET, DBG_ERR, function, L"ConnectionType : %d", type);
        return ZELNOR_ERROR_UNKNOWN_CONNECTION_TYPE;
    }
  } catch (const std::exception& e) {
    DBGOUT_FN(DBG_SOCKET, DBG_ERR, function, L"TcpConnection sync write exception. message : %hs", e.what());
    return ZELNOR_ERROR_GENERAL;
  }
  return CountSent(function, client, length);
}

bool CheckSyncArguments(const char* function, const uint8_t* packet, const ConnectionPtr& connection,
                        const ClientPtr& client) {
  if (packet == nullptr) {
    DBGOUT_FN(DBG_SOCKET, DBG_ERR, function, L"Packet is null");
    return false;
  }
  if (!connection) {
    DBGOUT_FN(DBG_SOCKET, DBG_ERR, function, L"TcpConnection is null");
    return false;
  }
  if (!client) {
    DBGOUT_FN(DBG_SOCKET, DBG_ERR, function, L"ClientContext is null");
    return false;
  }
  return true;
}

}  // namespace

int ZelnorCore_Socket_SendPacket_Sync(const uint8_t* packet, const ConnectionPtr& connection, const ClientPtr& client) {
  if (!CheckSyncArguments(__func__, packet, connection, client)) return ZELNOR_ERROR_GENERAL;
  return SendBlocking(__func__, {{packet, PacketLength(packet)}}, connection, client);
}

int ZelnorCore_Socket_SendPacket_Sync2(const uint8_t* buffer, size_t length, const ConnectionPtr& connection,
                                       const ClientPtr& client) {
  if (!CheckSyncArguments(__func__, buffer, connection, client)) return ZELNOR_ERROR_GENERAL;
  return SendBlocking(__func__, {{buffer, length}}, connection, client);
}

int ZelnorCore_Socket_SendPacket_Sync2Parts(const uint8_t* head, size_t headLength, const uint8_t* body,
                                            size_t bodyLength, const ConnectionPtr& connection,
                                            const ClientPtr& client) {
  if (!CheckSyncArguments(__func__, head, connection, client)) return ZELNOR_ERROR_GENERAL;
  if (body == nullptr && bodyLength > 0) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"Body is null. length : %d", static_cast<int>(bodyLength));
    return ZELNOR_ERROR_GENERAL;
  }
  return SendBlocking(__func__, {{head, headLength}, {body, bodyLength}}, connection, client);
}

int ZelnorCore_Socket_SendPacket_Async(uint8_t* packet, const ClientPtr& client, const ConnectionPtr& connection) {
  if (packet == nullptr) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"Packet is Null.");
    return ZELNOR_ERROR_GENERAL;
  }
  // Ours until the queue takes it: a send that cannot start releases it here, since the
  // callers never do.
  PoolBuffer owned(packet);
  if (!connection) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"TcpConnection is Null.");
    return ZELNOR_ERROR_GENERAL;
  }
  if (!client) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"ClientContext is Null.");
    return ZELNOR_ERROR_GENERAL;
  }
  const size_t length = PacketLength(packet);
  const int type = connection->ConnectionType;
  try {
    switch (type) {
      case CONNECTION_TYPE_TCP:
      case CONNECTION_TYPE_MUXD: {
        const ConnectionSocket socket = ConnectionSocket::Of(*connection);
        if (!socket) {
          DBGOUT(DBG_SOCKET, DBG_ERR, L"Socket is null. ConnectionType : %d", type);
          return ZELNOR_ERROR_GENERAL;
        }
        return AsyncQueuePacket(__func__, connection, client, std::move(owned), length, socket);
      }
      case CONNECTION_TYPE_GOOGLE: {
        // The tunnel has no completion: the write is done when it returns.
        return WriteToTunnel(__func__, client, connection, packet, length);
      }
      default:
        DBGOUT(DBG_SOCKET, DBG_ERR, L"Unknown Connection Type. ConnectionType : %d", type);
        return ZELNOR_ERROR_UNKNOWN_CONNECTION_TYPE;
    }
  } catch (const std::exception& e) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"TcpConnection async write exception. message : %hs", e.what());
    return ZELNOR_ERROR_GENERAL;
  }
}

int ZelnorCore_Socket_SendPacket_Sync_ToSelectedClient(const uint8_t* packet) {
  if (packet == nullptr) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"Packet is null");
    return ZELNOR_ERROR_GENERAL;
  }
  std::vector<ClientPtr> clients;
  try {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    clients = Global.ClientContextList;
  } catch (const std::exception& e) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"ClientContextList copy exception. message : %hs", e.what());
    return ZELNOR_ERROR_GENERAL;
  }
  // A tablet that fails does not keep the packet from the others; the first failure is the result.
  int firstError = 0;
  for (const ClientPtr& client : clients) {
    if (!client || client->ClientState != CLIENT_STATE_CONNECTED) continue;
    const ConnectionPtr connection = client->ClientNetworkType == CLIENT_NETWORK_GOOGLE
                                         ? client->TunnelStream[0].load()
                                         : client->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].load();
    const int result = ZelnorCore_Socket_SendPacket_Sync(packet, connection, client);
    if (result < 0) {
      DBGOUT(DBG_SOCKET, DBG_ERR, L"ZelnorCore_Socket_SendPacket_Sync fail. ClientID : %d, Error Code : %d",
             client->ClientID, result);
      if (firstError == 0) firstError = result;
    }
  }
  return firstError;
}

// ---------------------------------------------------------------------------------------
// The write turn

void ZelnorCore_Socket_TakeWriteTurn(_CLIENT_TCP_CONNECTION& connection) {
  std::unique_lock<RankedMutex> lock(connection.SocketUseMutex);
  connection.WriterLeft.wait(lock, [&connection] { return !connection.Writing; });
  connection.Writing = true;
}

bool ZelnorCore_Socket_TryTakeWriteTurn(_CLIENT_TCP_CONNECTION& connection, bool drain) {
  std::lock_guard<RankedMutex> lock(connection.SocketUseMutex);
  if (!connection.Writing) {
    connection.Writing = true;
    return true;
  }
  if (drain) connection.DrainWaiting = true;
  return false;
}

void ZelnorCore_Socket_LeaveWriteTurn(const ConnectionPtr& connection) {
  bool close = false;
  bool drain = false;
  {
    std::lock_guard<RankedMutex> lock(connection->SocketUseMutex);
    connection->Writing = false;
    close = connection->CloseWanted;
    drain = connection->DrainWaiting;
    connection->DrainWaiting = false;
  }
  connection->WriterLeft.notify_all();
  // Closed now, unless another writer took the turn meanwhile: then that one closes.
  if (close) ZelnorCore_Socket_CloseConnectionSockets(*connection);
  if (!drain) return;
  try {
    const ConnectionSocket socket = ConnectionSocket::Of(*connection);
    if (!socket) {
      AsyncFail(connection, boost::asio::error::bad_descriptor);
      return;
    }
    boost::asio::post(socket.Executor(), [connection] { AsyncDrain(connection); });
  } catch (const std::exception& e) {
    // Nothing will drain the queue: what it holds fails.
    DBGOUT(DBG_SOCKET, DBG_ERR, L"queued sends not restarted. message : %hs", e.what());
    AsyncFail(connection, boost::asio::error::no_memory);
  }
}
