// A tablet's connection record (_CLIENT_TCP_CONNECTION): its sockets, its reassembly ring and its
// write queue, with the socket functions that name Asio types. Only the files that do the
// socket I/O include it; the others pass ConnectionPtr on (zelnorcore_fwd.h).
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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "zelnorcore_bufferpool.h"
#include "zelnorcore_fwd.h"
#include "zelnorcore_lock.h"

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

  // One writer at a time, and no close under a writer. A blocking send holds the write turn for
  // its whole packet; asynchronous sends queue here and the connection's I/O thread writes them
  // one by one, holding the turn while a write is in flight. Packets never interleave on the
  // wire. A close shuts the sockets down at once, which wakes a blocked writer with an error,
  // and closes them when the writer leaves; reads are armed under the same mutex, so no socket
  // operation starts while a close runs.
  RankedMutex SocketUseMutex{LockRank::SocketUse, "connection socket use"};
  std::condition_variable_any WriterLeft;
  bool Writing = false;      // guarded by SocketUseMutex
  bool CloseWanted = false;  // a close came while a writer held the turn; guarded by SocketUseMutex
  bool DrainWaiting = false;  // queued sends wait for the turn; guarded by SocketUseMutex
  struct PendingSend {
    PoolBuffer Packet;
    size_t Length = 0;
    ClientPtr Client;
  };
  RankedMutex AsyncQueueMutex{LockRank::AsyncQueue, "connection send queue"};  // guards the two members below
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

// Socket functions that take Asio types; the rest of the connection list is in
// zelnorcore_socket.h.
ConnectionPtr ZelnorCore_Socket_ConnectionFind(const std::shared_ptr<TcpSocket>& socket);
bool ZelnorCore_Socket_CloseSocket(TcpSocket* socket);
bool ZelnorCore_Socket_CloseSocket(StreamSocket* socket);
// Closes a connection's sockets without pulling them from under a writer: shut down at once,
// closed at once when no writer holds the turn, else by the writer when it leaves. Says which
// of them were open (and not closing already).
struct ZelnorClosedSockets {
  bool Tcp = false;
  bool Stream = false;
};
ZelnorClosedSockets ZelnorCore_Socket_CloseConnectionSockets(_CLIENT_TCP_CONNECTION& connection);
// Whether the connection's TCP socket (or, with stream, its usbmuxd stream) is open. Asked under
// the socket-use mutex: another thread may be closing it.
bool ZelnorCore_Socket_IsOpen(_CLIENT_TCP_CONNECTION& connection, bool stream = false);
// The write turn: TakeWriteTurn waits for it; TryTakeWriteTurn does not (and, with drain, has
// the queued sends started when it comes free); LeaveWriteTurn gives it back, closes the
// sockets if a close came meanwhile and starts the queued sends that waited.
void ZelnorCore_Socket_TakeWriteTurn(_CLIENT_TCP_CONNECTION& connection);
bool ZelnorCore_Socket_TryTakeWriteTurn(_CLIENT_TCP_CONNECTION& connection, bool drain);
void ZelnorCore_Socket_LeaveWriteTurn(const ConnectionPtr& connection);
void ZelnorCore_Socket_PrintInformationAboutTcpEndpoint(const TcpEndpoint* endpoint);

// Wi-Fi accept loop and write completion.
int ZelnorCore_Socket_Accept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);
// The same for a caller that holds Global.AcceptorMutex.
int ZelnorCore_Socket_AcceptLocked(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);
// Completion of one asynchronous send: counts the bytes or tears the tablet down, and
// releases the packet.
void ZelnorCore_Socket_OnWrite(const ClientPtr& client, const ConnectionPtr& connection, uint8_t* packet,
                               size_t bytes, const boost::system::error_code& error);
