// What the usbmuxd thread tests share: the window as the threads see it (its USB state; what
// is posted to it is net/tests' recording poster), a Unix listener for the tablet's ports and a stand-in usbmuxd, and
// byte helpers.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "srv_test_util.h"
#include "srv_usbmuxd.h"
#include "zelnor/unique_fd.h"
#include "zelnor/unix_address.h"

namespace usbmuxd_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The test's short runtime folder, for Unix sockets: their paths hold at most 107 bytes, and
// the sandbox lies as deep as the checkout.
inline std::string RuntimeDir() {
  const char* run = std::getenv("ZELNOR_RUNTIME_DIR");
  return run ? run : "/tmp";
}

// Whether the log text holds the line.
inline bool Has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

// The window's USB members, changed by the threads and the test.
class FakeHost : public SrvUsbHost {
 public:
  bool TabletConnected() override { return tabletConnected; }
  bool GoogleConnected() override { return googleConnected; }
  bool UsbDeviceConnected() override { return usbDeviceConnected; }
  uint32_t ActiveDeviceId() override { return activeDeviceId; }
  std::string ActiveDeviceStr() override { return {}; }
  void ClaimUsbmuxd(uint32_t deviceId) override {
    activeDeviceId = deviceId;
    usbDeviceConnected = true;
    ++claims;
  }
  void ClaimAdb(const std::string&) override {}
  void SetUSBMUXDConnected(BOOL on) override {
    usbDeviceConnected = on != 0;
    if (!on) ++claimsGivenUp;
  }
  void SetUSBADBConnected(BOOL) override {}
  void DisableAutoConnectControls(BOOL disable) override {
    if (disable) ++autoConnectLocks;
  }
  size_t UsbmuxdRecordCount() override { return recordCount; }
  bool HasUsbmuxdRecord(uint32_t deviceId) override { return knownDevice != 0 && knownDevice == deviceId; }
  size_t AdbRecordCount() override { return 0; }

  std::atomic<bool> tabletConnected{false}, googleConnected{false}, usbDeviceConnected{false};
  std::atomic<uint32_t> activeDeviceId{0}, knownDevice{0};
  std::atomic<size_t> recordCount{1};
  std::atomic<int> claims{0}, claimsGivenUp{0}, autoConnectLocks{0};
};

using Poster = srv_test::RecordingPoster;
using Fd = zelnor::platform::UniqueFd;

inline int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// A listening Unix socket at path (replacing a file there).
inline Fd ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  if (!zelnor::MakeUnixAddress(path, &addr)) return Fd();
  ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0) return Fd();
  return fd;
}

// One accepted connection within the time, or none.
inline Fd Accept(const Fd& listener, std::chrono::milliseconds within = 10s) {
  pollfd p{listener.get(), POLLIN, 0};
  if (::poll(&p, 1, int(within.count())) <= 0) return Fd();
  return Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

inline bool SendAll(int fd, const Bytes& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// n bytes, or fewer when the peer closes or the time runs out.
inline Bytes ReadN(int fd, size_t n, std::chrono::milliseconds within = 10s) {
  const auto deadline = Clock::now() + within;
  Bytes out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    const int left = MillisLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) break;
    uint8_t buf[4096];
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// True when the peer closes before the time runs out without sending a byte.
inline bool ClosedWithoutBytes(int fd, std::chrono::milliseconds within = 10s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(within.count())) <= 0) return false;
  uint8_t byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// A whole usbmuxd message from fd: header and payload; empty when none came whole.
inline Bytes ReadMuxMessage(int fd) {
  Bytes head = ReadN(fd, zelnor::usbmux::kHeaderSize);
  if (head.size() < zelnor::usbmux::kHeaderSize) return {};
  const uint32_t length = zelnor::usbmux::ReadHeader(head.data()).length;
  Bytes rest = ReadN(fd, length - head.size());
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

// A usbmuxd message: header {16 + size, 1, type, tag} and the payload.
inline Bytes MuxMessage(uint32_t type, uint32_t tag, const std::string& payload) {
  Bytes out(zelnor::usbmux::kHeaderSize);
  zelnor::usbmux::WriteHeader({uint32_t(out.size() + payload.size()), 1, type, tag}, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline std::string Plist(const std::string& dictBody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + dictBody +
         "</dict>\n</plist>\n";
}

inline std::string ResultPlist(int number) {
  return Plist("\t<key>MessageType</key>\n\t<string>Result</string>\n\t<key>Number</key>\n\t<integer>" +
               std::to_string(number) + "</integer>\n");
}

// A thread body run as the window runs it.
inline std::unique_ptr<SrvThread> StartThread(const std::string& name, SrvThread::Body body) {
  auto thread = std::make_unique<SrvThread>(SrvThread::Names{L"test", L"m_pThread", name}, 5000ms);
  EXPECT_TRUE(thread->Start(std::move(body)));
  return thread;
}

}  // namespace usbmuxd_test
