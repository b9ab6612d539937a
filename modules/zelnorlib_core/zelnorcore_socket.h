// Connections of tablets (_CLIENT_TCP_CONNECTION), the connection list, framing of received
// bytes and the send functions.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/circular_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

#include "zelnorcore_bufferpool.h"

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;
struct VELMAR_HEADER;
using ClientPtr = std::shared_ptr<_CLIENT_CONTEXT>;
using ConnectionPtr = std::shared_ptr<_CLIENT_TCP_CONNECTION>;

enum {
  CONNECTION_TYPE_TCP = 0,     // the TCP socket (Wi-Fi, adb)
  CONNECTION_TYPE_MUXD = 1,    // the stream socket, through the usbmuxd service
  CONNECTION_TYPE_GOOGLE = 2,  // a Google tunnel stream
};

constexpr int32_t CLIENT_SOCKET_TYPE_UNKNOWN = 99;
constexpr int32_t CONNECTION_STATE_CONNECTED = 3;
// Capacity of a connection's reassembly ring and size of its receive buffer: the largest
// packet a connection can receive.
constexpr size_t ZELNOR_READ_BUFFER_SIZE = 1048576;

using TcpSocket = boost::asio::ip::tcp::socket;
using TcpEndpoint = boost::asio::ip::tcp::endpoint;
// The stream socket of a usbmuxd connection: a Unix or a TCP socket, wherever usbmuxd listens.
using StreamSocket = boost::asio::generic::stream_protocol::socket;
using StreamEndpointType = boost::asio::generic::stream_protocol::endpoint;

struct _CLIENT_TCP_CONNECTION {
  _CLIENT_TCP_CONNECTION() = default;
  _CLIENT_TCP_CONNECTION(const _CLIENT_TCP_CONNECTION&) = delete;
  _CLIENT_TCP_CONNECTION& operator=(const _CLIENT_TCP_CONNECTION&) = delete;
  ~_CLIENT_TCP_CONNECTION();

  std::atomic<int32_t> ClientSocketType{CLIENT_SOCKET_TYPE_UNKNOWN};  // VELMAR_PORT_TYPE_*
  std::atomic<int32_t> ConnectionState{0};
  std::atomic<int32_t> ConnectionType{CONNECTION_TYPE_TCP};
  std::shared_ptr<TcpSocket> Socket;
  std::shared_ptr<TcpEndpoint> PeerEndpoint;
  struct {
    std::shared_ptr<StreamSocket> pClientSocket;
  } stream;
  std::shared_ptr<StreamEndpointType> StreamEndpoint;
  // Received bytes waiting to become packets; touched only by the parser, which runs for one
  // connection on one thread at a time.
  boost::circular_buffer<uint8_t> ConnectionDataQueue;
  std::atomic<int32_t> LocalPort{0};  // the PC side of an adb forward; 0: none

  // Accepted on a Wi-Fi acceptor, in this order among all accepts; in a client's slot.
  bool AcceptedOnWifi = false;
  uint64_t AcceptSequence = 0;
  std::atomic<bool> Attached{false};

  // One writer at a time: a blocking send holds the token for its whole packet; asynchronous
  // sends queue here and the connection's I/O thread writes them one by one, holding the
  // token while a write is in flight. Packets never interleave on the wire.
  std::binary_semaphore WriteToken{1};
  struct PendingSend {
    uint8_t* Packet;  // from BufferPool; released by ZelnorCore_Socket_OnWrite
    size_t Length;
    ClientPtr Client;
  };
  std::mutex AsyncQueueMutex;  // innermost; guards the two members below
  std::deque<PendingSend> AsyncQueue;
  bool AsyncWriting = false;
};

// The socket a connection's bytes travel on: the TCP socket of a CONNECTION_TYPE_TCP record or
// the stream socket of a CONNECTION_TYPE_MUXD one (empty for a tunnel stream). Keeps it alive.
class ConnectionSocket {
 public:
  ConnectionSocket() = default;
  static ConnectionSocket Of(const _CLIENT_TCP_CONNECTION& connection);
  explicit operator bool() const { return tcp_ != nullptr || stream_ != nullptr; }
  bool IsOpen() const;
  boost::asio::any_io_executor Executor() const;
  // Calls f with the socket itself (TcpSocket& or StreamSocket&); only on a non-empty one.
  template <class F>
  decltype(auto) Visit(F&& f) const {
    return tcp_ ? f(*tcp_) : f(*stream_);
  }

 private:
  std::shared_ptr<TcpSocket> tcp_;
  std::shared_ptr<StreamSocket> stream_;
};

// A blocking connect that gives up after limit, or once *run drops to 0: a non-blocking
// connect polled on the native socket, so that no I/O service is waited for. The socket is left
// blocking again; a failure leaves it as it is.
template <class Socket>
boost::system::error_code ZelnorCore_Socket_ConnectWithin(Socket& socket, const typename Socket::endpoint_type& endpoint,
                                                          std::chrono::milliseconds limit,
                                                          const std::atomic<uint8_t>* run = nullptr) {
  using boost::system::error_code;
  using boost::system::system_category;
  error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) return ec;
  const int fd = socket.native_handle();
  int err = 0;
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EAGAIN || err == EINTR) {
      const auto end = std::chrono::steady_clock::now() + limit;
      for (;;) {
        if (run != nullptr && *run == 0) {
          err = ECANCELED;
          break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        // Short slices while a run flag can end the wait.
        const int n = ::poll(&p, 1, static_cast<int>(run != nullptr && left > 100 ? 100 : left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) continue;
        socklen_t length = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
        break;
      }
    }
  }
  if (err != 0) return error_code(err, system_category());
  socket.native_non_blocking(false, ec);
  return ec;
}

// Connection records and the connection list.
int ZelnorCore_Socket_ConnectionNew(ConnectionPtr* out);
void ZelnorCore_Socket_ConnectionAdd(const ConnectionPtr& connection);
ConnectionPtr ZelnorCore_Socket_ConnectionFind(const std::shared_ptr<TcpSocket>& socket);
void ZelnorCore_Socket_ConnectionRemove(const ConnectionPtr& connection);
bool ZelnorCore_Socket_ConnectionDelete(_CLIENT_TCP_CONNECTION* connection, bool release);
bool ZelnorCore_Socket_CloseSocket(TcpSocket* socket);
bool ZelnorCore_Socket_CloseSocket(StreamSocket* socket);
void ZelnorCore_Socket_PrintInformationAboutTcpEndpoint(const TcpEndpoint* endpoint);
std::string ZelnorCore_Socket_PeerAddressText(const _CLIENT_TCP_CONNECTION& connection);

// Wi-Fi accept loop, grouping, read loop, write completion, teardown.
int ZelnorCore_Socket_Accept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);
// The same for a caller that holds Global.AcceptorMutex.
int ZelnorCore_Socket_AcceptLocked(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);
int ZelnorCore_Socket_AddConnection_GlobalToClientContext(const ClientPtr& client, const std::string& peerAddress);
// Starts the read loop of an attached connection (its ring's capacity set).
void ZelnorCore_Socket_StartRead(const ClientPtr& client, const ConnectionPtr& connection);
// Completion of one asynchronous send: counts the bytes or tears the tablet down, and
// releases the packet.
void ZelnorCore_Socket_OnWrite(const ClientPtr& client, const ConnectionPtr& connection, uint8_t* packet,
                               size_t bytes, const boost::system::error_code& error);
void ZelnorCore_Socket_CloseClientConnections(const ClientPtr& client);
void ZelnorCore_Socket_DisconnectAll();
void ZelnorCore_Socket_CloseAllConnections();
void ZelnorCore_Socket_RemoveAllClientConnectionList();
bool ZelnorCore_Socket_IsExistedClientSocketType(int32_t socketType, const ClientPtr& client);

// Framing of received bytes.
int ZelnorCore_Socket_VelmarPacketParser(size_t received, const uint8_t* bytes, const ClientPtr& client,
                                         const ConnectionPtr& connection);
int ZelnorCore_Socket_PushBuffer(size_t received, const uint8_t* bytes, const ConnectionPtr& usbcConnection);
// How many bytes the next read may ask for: the ring's free room (at most the receive buffer's
// size). Sized this way, a read never overflows the ring while a packet is still arriving.
size_t ZelnorCore_Socket_ReadRoom(const _CLIENT_TCP_CONNECTION& connection);
// Pieces of the parser: 0 when the front of the ring holds a header start (after dropping bytes
// that cannot start one), -1 otherwise; copies of the first bytes, across the wrap-around.
int ZelnorCore_ValidateVelmarHeader(boost::circular_buffer<uint8_t>& readBuffer);
int ZelnorCore_CopyFirstXByteFromCircularBuffer(const boost::circular_buffer<uint8_t>& readBuffer, uint8_t* out,
                                                size_t count);
int ZelnorCore_Socket_VelmarHeaderFromBuffer(const boost::circular_buffer<uint8_t>& readBuffer, VELMAR_HEADER* out);

// The packet processor; the payload stays the caller's.
int ZelnorCore_Socket_VelmarPacketProccessor(uint16_t major, uint16_t minor, const ClientPtr& client,
                                             const ConnectionPtr& connection, uint8_t* payload, uint32_t length);

// Sending. The blocking sends leave the packet to the caller; the asynchronous send takes it
// (released by the write completion, or at once when the send cannot start).
int ZelnorCore_Socket_SendPacket_Sync(const uint8_t* packet, const ConnectionPtr& connection, const ClientPtr& client);
int ZelnorCore_Socket_SendPacket_Sync2(const uint8_t* buffer, size_t length, const ConnectionPtr& connection,
                                       const ClientPtr& client);
// A header and a body written as one packet: nothing else gets between them on the connection.
// -24 and no body bytes when the header's write fails.
int ZelnorCore_Socket_SendPacket_Sync2Parts(const uint8_t* head, size_t headLength, const uint8_t* body,
                                            size_t bodyLength, const ConnectionPtr& connection,
                                            const ClientPtr& client);
int ZelnorCore_Socket_SendPacket_Async(uint8_t* packet, const ClientPtr& client, const ConnectionPtr& connection);
int ZelnorCore_Socket_SendPacket_Sync_ToSelectedClient(const uint8_t* packet);

// A new packet of 10 + length zeroed bytes with its header written; null when memory runs out.
uint8_t* ZelnorCore_Socket_GetVelmarHeader(uint16_t major, uint16_t minor, uint32_t length);
int ZelnorCore_Socket_MakeVelmarPacket(uint16_t minor, uint8_t result, int32_t error, uint8_t* packet /* 15 bytes */);

// The Google tunnel's stream write: bytes written, -1 when the client has no such stream.
int ZelnorCore_Google_StreamWrite(const ClientPtr& client, const ConnectionPtr& connection, const uint8_t* data,
                                  size_t length);
