// usbmuxd's wire for the server: connecting, one message out, one message in, the Result of a
// request and usbmuxd_connect.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "srv_log.h"
#include "srv_usbmuxd.h"

namespace usbmux = zelnor::usbmux;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPayloadTimeoutMs = 5000;
constexpr int kResultTimeoutMs = 5000;
constexpr auto kAfterConnectSend = std::chrono::milliseconds(100);

std::mutex connectLock;
// Atomic although it is raised under connectLock, because SrvUsbmuxdConnectTag reads it without
// the lock.
std::atomic<uint32_t> connectTag{0};

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Reads exactly size bytes before the deadline: size, -11 at the end of the stream, 0 when the
// time ran out, -2 when stopped, another negative errno on an error.
int ReadExactly(int fd, uint8_t* data, size_t size, Clock::time_point deadline, int stopFd) {
  size_t have = 0;
  while (have < size) {
    // At least 1 ms is passed because SrvUsbmuxdCheckFd reads 0 as "wait without limit". The
    // deadline is checked again below, so that extra millisecond does not extend the read.
    const int ready = SrvUsbmuxdCheckFd(fd, std::max(RemainingMs(deadline), 1), stopFd);
    if (ready == -2) return -2;
    if (ready < 0) return -errno;
    if (ready == 0 || RemainingMs(deadline) == 0) return 0;
    // MSG_DONTWAIT keeps a false readiness report from blocking past the deadline; EAGAIN simply
    // leads back to the wait.
    const ssize_t n = ::recv(fd, data + have, size - have, MSG_DONTWAIT);
    if (n == 0) return -11;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -errno;
    }
    have += size_t(n);
  }
  return int(size);
}

}  // namespace

int SrvUsbmuxdConnectSocket() {
  usbmux::Address address;
  std::string error;
  if (!usbmux::ResolveAddress(&address, &error)) {
    WriteLog(L"[connect_socket] %S\n", error.c_str());
    return -1;
  }
  // SOCK_CLOEXEC keeps the connection from being inherited by programs the server starts.
  const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, address.protocol);
  if (fd < 0) return -1;
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ::close(fd);
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -2;
  }
  return fd;
}

int SrvUsbmuxdCheckFd(int fd, int timeoutMs, int stopFd) {
  // The deadline is fixed once, so repeated interruptions by signals shorten the next wait and do
  // not restart the full time.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int wait = timeoutMs == 0 ? -1 : RemainingMs(deadline);
    // Without a stop descriptor the second entry is left out of the poll by passing a count of 1.
    const int n = ::poll(p, stopFd >= 0 ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    // The stop is tested first and wins when both descriptors are ready.
    if (stopFd >= 0 && p[1].revents != 0) return -2;
    // A hang-up or error on fd also ends the poll and is reported as 1; the caller's recv then
    // finds out which it was.
    return 1;
  }
}

int SrvUsbmuxdSendPacket(int fd, const std::string& text, uint32_t tag) {
  // The header and text are framed as one string but sent in two calls, so a failure in the second
  // leaves the peer with a header whose payload is incomplete. The connection cannot be used after
  // that.
  const std::string message = usbmux::Framed(text, tag);
  if (::send(fd, message.data(), usbmux::kHeaderSize, MSG_NOSIGNAL) != ssize_t(usbmux::kHeaderSize)) {
    WriteLog(L"ERROR: could not send packet header\n");
    return -1;
  }
  const size_t rest = message.size() - usbmux::kHeaderSize;
  if (::send(fd, message.data() + usbmux::kHeaderSize, rest, MSG_NOSIGNAL) != ssize_t(rest)) return -1;
  return int(message.size());
}

int SrvUsbmuxdReceivePacket(int fd, int timeoutMs, SrvUsbmuxdPacket* out, int stopFd) {
  out->header = {};
  out->payload.clear();
  const int ready = SrvUsbmuxdCheckFd(fd, timeoutMs, stopFd);
  // A stop looks like a time-out to the caller, which is expected to check its own run state next.
  if (ready == 0 || ready == -2) return 0;
  if (ready < 0) return -errno;
  uint8_t head[usbmux::kHeaderSize];
  // One deadline covers header and payload together: if the header takes 2 s, the payload has 3 s
  // left.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kPayloadTimeoutMs);
  int got = ReadExactly(fd, head, sizeof head, deadline, stopFd);
  if (got == -2) return 0;
  // Some of the header may already have been read, so this cannot be reported as 0: the caller
  // would keep a stream that is out of step.
  if (got == 0) return -77;
  if (got < 0) return got;
  out->header = usbmux::ReadHeader(head);
  const uint32_t length = out->header.length;
  // The length includes the 16 header bytes: 16 is a valid message without payload, 15 is refused.
  // The test has to come before the resize, where the unsigned subtraction would wrap to a huge
  // size.
  if (length < usbmux::kHeaderSize || length > usbmux::kMaxMessage) {
    WriteLog(L" Error: message length %d out of range\n", int(length));
    return -90;
  }
  if (length > usbmux::kHeaderSize) {
    out->payload.resize(length - usbmux::kHeaderSize);
    got = ReadExactly(fd, out->payload.data(), out->payload.size(), deadline, stopFd);
    if (got != int(out->payload.size())) {
      WriteLog(L" Error receiving payload of size %d\n", int(out->payload.size()));
      out->payload.clear();
      // Time running out (0) and a stop (-2) both become -77, because part of the message is
      // consumed; -11 and other errors pass through.
      return got < 0 && got != -2 ? got : -77;
    }
  }
  return int(length);
}

int SrvUsbmuxdGetResult(int fd, uint32_t tag, long* result, int stopFd) {
  *result = -1;
  SrvUsbmuxdPacket packet;
  const int got = SrvUsbmuxdReceivePacket(fd, kResultTimeoutMs, &packet, stopFd);
  if (got < 0) return got;
  if (got == 0) return 0;
  if (packet.header.message == usbmux::kMessagePlist) {
    long number = 0;
    if (!usbmux::ReadResult(packet.payload.data(), packet.payload.size(), &number)) return 0;
    // One message is read and not skipped over: a Result with a foreign tag gives 0 and leaves
    // *result at -1.
    if (packet.header.tag != tag) return 0;
    *result = number;
    return 1;
  }
  if (packet.header.message == usbmux::kMessageResult) {
    if (packet.header.tag != tag || packet.payload.size() < 4) return 0;
    *result = long(int32_t(usbmux::ReadLe32(packet.payload.data())));
    return 1;
  }
  return -71;
}

uint32_t SrvUsbmuxdConnectTag() { return connectTag.load(); }

int usbmuxd_connect(uint16_t devicePort, uint32_t deviceId, int stopFd) {
  // The lock is held for the whole exchange, including the pause and the wait for the Result, so a
  // slow connect delays those of other threads.
  std::lock_guard<std::mutex> lock(connectLock);
  const int fd = SrvUsbmuxdConnectSocket();
  // The tag advances even when the connection failed, so a number is not used twice by successive
  // attempts.
  const uint32_t tag = ++connectTag;
  if (fd < 0) return -1;
  if (SrvUsbmuxdSendPacket(fd, usbmux::ConnectText(std::to_string(deviceId), devicePort), tag) < 0) {
    std::fputs("send connect packet failed..\n", stdout);
    ::close(fd);
    return -1;
  }
  std::this_thread::sleep_for(kAfterConnectSend);
  long result = -1;
  // Both parts are needed: 1 says that the Result for this tag arrived, and code 0 says that the
  // daemon accepted the connect.
  if (SrvUsbmuxdGetResult(fd, tag, &result, stopFd) != 1 || result != 0) {
    std::fputs("lockdown protocol connect fail!\n", stdout);
    ::close(fd);
    return -1;
  }
  // After a successful Connect the same socket carries the raw bytes of the device's port, without
  // usbmuxd headers, and it belongs to the caller.
  return fd;
}
