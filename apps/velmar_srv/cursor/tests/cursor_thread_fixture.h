// What the cursor thread tests share: the log since a mark, the packet bytes, the window's
// side, the tablet's end of the cursor connection and the thread on a socket pair.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "srv_cursor.h"
#include "srv_test_util.h"

namespace srv_cursor_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace cur = zelnor::platform::cursor;
namespace plat = zelnor::platform;

// The log lines written since the mark.
class LogMark {
 public:
  LogMark() : file_(((void)srv_test::kLogFileReady, LogFileName())), at_(Size(file_)) {}
  std::string Text() const {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at_));
    const std::string utf16((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
      if (utf16[i + 1] == 0) text += utf16[i];
    }
    return text;
  }
  bool Has(std::string_view line) const { return Text().find(line) != std::string::npos; }

 private:
  static size_t Size(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
  }
  std::string file_;
  size_t at_;
};

inline Bytes Packet(const VelmarCursorPosition& payload) {
  Bytes b(kSrvCursorPacketBytes);
  SrvWriteCursorPacket(std::span<uint8_t, kSrvCursorPacketBytes>(b.data(), b.size()), payload);
  return b;
}

inline const Bytes kOutside = {0x01, 0x02, 0x02, 0x00, 0x02, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00};

// The window as the cursor thread sees it: what it posts, counted.
class CountingPoster : public SrvWindowPoster {
 public:
  bool PostMessage(UINT message, WPARAM, LPARAM, std::unique_ptr<SrvPosted>) override {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.push_back(message);
    return true;
  }
  size_t Count(UINT message) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (UINT m : posted_) n += m == message;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<UINT> posted_;
};

// The tablet's end of the cursor connection: reads whole packets.
class TabletEnd {
 public:
  explicit TabletEnd(int fd) : fd_(fd) {}
  ~TabletEnd() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The next 23 bytes; empty when none came in 10 s.
  Bytes Next() {
    Bytes b(kSrvCursorPacketBytes);
    size_t got = 0;
    while (got < b.size()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return {};
      const ssize_t n = ::recv(fd_, b.data() + got, b.size() - got, 0);
      if (n <= 0) return {};
      got += static_cast<size_t>(n);
    }
    return b;
  }
  // Reads packets until one equals want; false when none did in 10 s.
  bool Until(const Bytes& want) {
    for (;;) {
      const Bytes b = Next();
      if (b.empty()) return false;
      if (b == want) return true;
    }
  }
  // Drops what has arrived so far.
  void Drain() {
    uint8_t buf[4096];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  bool Quiet(std::chrono::milliseconds period) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(period.count())) == 0;
  }

 private:
  int fd_;
};

struct Shared {
  std::atomic<int32_t> x{0}, y{0};
  std::atomic<uint32_t> w{1024}, h{768};
  std::atomic<bool> online{true};
  std::atomic<bool> reconnect{false};
  std::atomic<int> reconnectFd{-1};
};

// The thread on a socket pair, with the window's side in atomics the test sets. Base: the
// test class (the Xorg one for the real cursor).
template <class Base>
class CursorThreadFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    cur::ResetSimCursor();
    log_ = LogMark();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tablet_ = std::make_unique<TabletEnd>(sv[0]);
    serverFd_ = sv[1];
    links_.area = [s = shared_] {
      return SrvCursorArea{s->x.load(), s->y.load(), s->w.load(), s->h.load()};
    };
    links_.repeatRateMs = [] { return 2; };
    links_.win7OrLater = [] { return true; };
    links_.secureDesktop = secure_;
    links_.send.takeReconnect = [s = shared_] { return s->reconnect.exchange(false); };
    links_.send.usbDeviceConnected = [] { return false; };
    links_.send.activeDeviceType = [] { return 1; };
    links_.send.activeDeviceId = [] { return 7; };
    links_.send.getUSBMUXDDeviceRecord = [](int) { return 0; };
    links_.send.connectUsbmuxdPort = [s = shared_](int) { return s->reconnectFd.exchange(-1); };
    links_.send.online = [s = shared_] { return s->online.load(); };
    links_.poster = poster_;
    links_.gate = &gate_;
    links_.makeSource = [] { return cur::CreateSimCursorSource(); };
    links_.objects = plat::CreateSharedObjects();
    links_.svcWaitMs = 30;
    links_.send.gap = 1ms;
  }
  void TearDown() override {
    thread_.Stop();
    const int fd = thread_.Param()->hSocket.exchange(-1);
    if (fd >= 0) ::close(fd);
    cur::ResetSimCursor();
    Base::TearDown();
  }
  void Start() {
    thread_.Param()->hSocket = serverFd_;
    ASSERT_TRUE(thread_.Start([links = links_](SrvThreadRun& run) { CursorThread(run, links); }));
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<std::atomic<uint8_t>> secure_ = std::make_shared<std::atomic<uint8_t>>(0);
  std::shared_ptr<CountingPoster> poster_ = std::make_shared<CountingPoster>();
  SrvManualResetEvent gate_{true};
  SrvCursorLinks links_;
  LogMark log_;
  std::unique_ptr<TabletEnd> tablet_;
  int serverFd_ = -1;
  SrvThread thread_{{L"CVelmar_SrvDlg::StopThread_Cursor", L"m_pThread_Cursor", "CursorThread"}, 5000ms};
};

inline Bytes Inside(int32_t x, int32_t y, uint32_t kind) { return Packet({1, x, y, kind}); }

using CursorThreadTest = CursorThreadFixture<::testing::Test>;

}  // namespace srv_cursor_test
