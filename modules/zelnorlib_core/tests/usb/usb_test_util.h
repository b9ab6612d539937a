// Shared by the USB tests: byte helpers for a test's own tablet end of a connection, a USB
// arrival, and the shutdown's USB steps.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core_test_util.h"
#include "usb/usb.h"
#include "zelnorcore.h"
#include "zelnorcore_adb.h"
#include "zelnorcore_client.h"
#include "zelnorcore_itunes.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_usb.h"

namespace usb_test {

using Bytes = std::vector<uint8_t>;

// A port request: the header with message_length, then port and type (as far as they fit).
inline Bytes PortRequest(uint32_t port, uint32_t type, uint32_t length = 8) {
  Bytes m = {0x01, 0x02, 0x00, 0x00, 0x0B, 0x00};
  for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(length >> (8 * i)));
  Bytes body(length < 64 ? length : 0, 0xEE);
  for (size_t i = 0; i < 4 && i < body.size(); ++i) body[i] = static_cast<uint8_t>(port >> (8 * i));
  for (size_t i = 0; i < 4 && i + 4 < body.size(); ++i) body[i + 4] = static_cast<uint8_t>(type >> (8 * i));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

inline const Bytes kAnswerOpen = {0x01, 0x02, 0x01, 0x00, 0x0B, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
inline const Bytes kAnswerLimit = {0x01, 0x02, 0x01, 0x00, 0x0B, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00};
inline const Bytes kKeepAlive = {0x01, 0x02, 0x03, 0x00, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

inline bool WriteAll(int fd, const Bytes& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes; fewer when the peer closes or the (generous) deadline passes.
inline Bytes ReadExactly(int fd, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Bytes out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    uint8_t buf[4096];
    const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// True when the peer closed (end of file) within the deadline; data read first is dropped.
inline bool ClosedWithin(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buf[4096];
    const ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got == 0) return true;
    if (got < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

// The core's poll-until, with a bound that leaves room for the USB side's retries.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  return core_test::Eventually(std::move(cond), limit);
}

// A USB device arriving at syspath, as the device feed reports it.
inline zelnor::platform::usb::UsbEvent UsbArrival(const std::string& syspath) {
  zelnor::platform::usb::UsbEvent add;
  add.action = zelnor::platform::usb::Action::Add;
  add.actionName = "add";
  add.syspath = syspath;
  return add;
}

// The shutdown's USB steps, in its order.
inline void StopUsbSide() {
  ZelnorCore_Adb_StopScan();
  ZelnorCore_Client_USBC_MonitoringThreadStopAll();
  ZelnorCore_iTunes_MuxdOpenThreadCleanUp();
  ZelnorCore_Socket_DisconnectAll();
  ZelnorCore_Socket_CloseAllConnections();
  ZelnorCore_iTunes_ForgetMuxdConnection();
  ZelnorCore_StopIoServices();
  ZelnorCore_Socket_RemoveAllClientConnectionList();
  ZelnorCore_Client_RemoveAll();
}

}  // namespace usb_test
