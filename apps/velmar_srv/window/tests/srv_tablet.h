// A tablet's side of the TCP connections in tests: plain blocking sockets with time-outs, bound
// to a chosen local address (127.0.0.2 plays a second host), exact bytes in and out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "velmar/velmar_srv_records.h"

namespace srv_test {

using Bytes = std::vector<uint8_t>;

// A 10-byte header of protocol 2.1 (by default).
inline Bytes Header(uint16_t major, uint16_t minor, uint32_t length, uint16_t version = 0x0201) {
  return {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(major), 0,
          static_cast<uint8_t>(minor), static_cast<uint8_t>(minor >> 8), static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

// A RESPONSE with the 5-byte result record.
inline Bytes Result(uint16_t minor, uint8_t ok, uint8_t error) {
  Bytes out = Header(1, minor, 5);
  for (uint8_t b : {ok, error, uint8_t{0}, uint8_t{0}, uint8_t{0}}) out.push_back(b);
  return out;
}

// CONFIRMATION's payload: type, the name, the code.
inline Bytes Confirmation(int32_t type, std::u16string_view code, std::u16string_view name = u"Tab") {
  SRV_CONFIRMATION_INFO info{};
  info.certificationType = type;
  info.nameLength = static_cast<int32_t>(name.size());
  std::copy(name.begin(), name.end(), info.deviceName);
  info.codeLength = static_cast<int32_t>(code.size());
  std::copy(code.begin(), code.end(), info.connectionCode);
  Bytes out(sizeof(info));
  std::memcpy(out.data(), &info, sizeof(info));
  return out;
}

// SET_DEVICE_INFO's payload: the tablet "Tab" with its OS text, resolution and sound switch.
inline Bytes DeviceInfo(uint16_t width, uint16_t height, std::u16string_view os = u"iOS 9", uint8_t sound = 0) {
  REQUEST_CLIENT_INFO info{};
  const std::u16string_view name = u"Tab";
  info.nameLength = static_cast<int32_t>(name.size());
  std::copy(name.begin(), name.end(), info.deviceName);
  info.infoLength = static_cast<int32_t>(os.size());
  std::copy(os.begin(), os.end(), info.deviceOSInfo);
  info.resolution.width = width;
  info.resolution.height = height;
  info.sound.OnOff = sound;
  Bytes out(sizeof(info));
  std::memcpy(out.data(), &info, sizeof(info));
  return out;
}

// The discovery reply to "VELMAR" from a UDP socket of this process; empty when none came.
inline Bytes Probe() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5111);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ::sendto(fd, "VELMAR", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  Bytes reply(64);
  ssize_t got = -1;
  for (int i = 0; i < 1000 && got < 0; ++i) {
    got = ::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
    if (got < 0) QTest::qWait(5);
  }
  ::close(fd);
  reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return reply;
}

class TabletConn {
 public:
  TabletConn() = default;
  ~TabletConn() { Close(); }
  TabletConn(const TabletConn&) = delete;
  TabletConn& operator=(const TabletConn&) = delete;
  TabletConn(TabletConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  // Takes over a connection made elsewhere (a USB transport's port at the tablet).
  void Adopt(int fd) {
    Close();
    fd_ = fd;
  }

  // 0, or the errno of the connect (ECONNREFUSED when nobody listens).
  int Connect(uint16_t port, const char* from = "127.0.0.1") {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return errno;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      const int error = errno;
      Close();
      return error;
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return 0;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Open() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  uint16_t LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  bool Send(const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Exactly n bytes within ms, Qt's events running meanwhile (the server may be in this
  // process); fewer when the time ran out or the peer closed.
  Bytes Read(size_t n, int ms = 5000) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        uint8_t buf[4096];
        const size_t want = std::min(sizeof(buf), n - out.size());
        const ssize_t got = ::recv(fd_, buf, want, 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
        continue;
      }
      QTest::qWait(2);
    }
    return out;
  }

  // True when the peer closed (EOF or reset) within ms; bytes arriving meanwhile are dropped.
  bool WaitClosed(int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        uint8_t buf[4096];
        const ssize_t got = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN)) return true;
        continue;
      }
      QTest::qWait(2);
    }
    return false;
  }

  // Nothing arrives (and the connection stays) while Qt's events run for ms.
  // What did arrive is printed, for the failure's message.
  bool Quiet(int ms) {
    QTest::qWait(ms);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    uint8_t buf[64];
    const ssize_t got = ::recv(fd_, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
    std::fprintf(stderr, "Quiet: %s", got == 0 ? "the peer closed" : got < 0 ? "an error" : "came:");
    for (ssize_t i = 0; i < got; ++i) std::fprintf(stderr, " %02x", buf[i]);
    std::fprintf(stderr, "\n");
    return false;
  }

 private:
  int fd_ = -1;
};

}  // namespace srv_test
