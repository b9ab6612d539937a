// What the senders of one tunnel connection write through: the login's QVXmppSocket, held
// for as long as a sender may still write, and the connection's first failed write.
//
// A failed write is the failing sender's to report (UM_SRV_CLOSESOCKET_FROM_WT, once): the
// disconnect is then on its way, and the connection's later packets, on either stream, are
// dropped instead of failing again. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "qvxmpp_socket.h"

class SrvTunnelLink {
 public:
  explicit SrvTunnelLink(std::shared_ptr<QVXmppSocket> socket) : socket_(std::move(socket)) {}

  // The whole packet to the stream: 1 when it went (or was dropped after the failure); else
  // StreamWrite's result (0 for a short count), to the first sender that failed.
  int Write(int stream, std::span<const uint8_t> packet) {
    if (failed_.load()) return 1;
    int written = 0;
    const int result = socket_->StreamWrite(stream, packet.data(), static_cast<int>(packet.size()), &written);
    if (result == QVXMPP_RESULT_SUCCESS && written == static_cast<int>(packet.size())) return 1;
    if (failed_.exchange(true)) return 1;
    return result == QVXMPP_RESULT_SUCCESS ? QVXMPP_RESULT_FAIL : result;
  }

  bool Failed() const { return failed_.load(); }

 private:
  const std::shared_ptr<QVXmppSocket> socket_;
  std::atomic<bool> failed_{false};
};
