// The screen and cursor threads' retrying send: when a failed packet is tried again, when a
// usbmuxd tablet's port is connected anew, and that the tablet reads whole packets after it.
#include "srv_send_retry.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "srv_test_util.h"
#include "velmar/velmar_protocol.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using srv_test::ReadAll;

Bytes Packet(uint8_t fill, size_t payload) {
  const Bytes body(payload, fill);
  return VelmarBuildPacket(VELMAR_MAJOR_DATA, 1, std::span<const uint8_t>(body));
}

// A Unix-domain pair like a usbmuxd tunnel: tablet = ends[0], PC = ends[1].
struct Pair {
  int ends[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  ~Pair() {
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  }
};

// How the first connection fails, and what the window says about the tablet.
enum class Failure {
  kFull,    // the tablet stops reading: the send times out part way (would block)
  kClosed,  // the tablet closed its end: EPIPE
};

struct RetryCase {
  const char* name;
  Failure failure;
  bool usb;
  int deviceType;  // m_active_device_type: 1 usbmuxd, 2 adb
  bool online;
  // What comes of it: reconnected at retry 3 and sent there, or ended after `lastRetry`.
  bool reconnects;
  int lastRetry;
};

class SrvSendRetry : public ::testing::TestWithParam<RetryCase> {
 protected:
  // Runs one send of the packet on a thread of the server's kind; returns its result.
  bool SendOnce(const SrvSendRetryLinks& links, SrvConnectionWriter& writer, const Bytes& packet) {
    std::promise<bool> result;
    SrvThread thread({L"Test::Stop", L"m_pThread_Test", "SendRetryTest"}, 10000ms);
    EXPECT_TRUE(thread.Start([&](SrvThreadRun& run) {
      SrvRetryingSender sender(run, writer, links);
      result.set_value(sender.Send(packet));
    }));
    auto future = result.get_future();
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    thread.Stop();
    return future.get();
  }
};

TEST_P(SrvSendRetry, FailedPacketsAreTriedAgainAndAUsbmuxdTabletIsReconnected) {
  const RetryCase& c = GetParam();
  Pair first, second;
  const Bytes packet = Packet(0x5a, 1 << 20);  // more than the pair holds: it stops part way
  if (c.failure == Failure::kClosed) {
    ::close(first.ends[0]);
    first.ends[0] = -1;
  }
  std::atomic<int> connects{0};
  std::atomic<int> newFd{second.ends[1]};
  SrvSendRetryLinks links;
  links.tag = L"SendRetryTest";
  links.takeReconnect = [] { return false; };
  links.usbDeviceConnected = [&] { return c.usb; };
  links.activeDeviceType = [&] { return c.deviceType; };
  links.activeDeviceId = [] { return 42; };
  links.getUSBMUXDDeviceRecord = [](int id) { return id == 42 ? 0 : -1; };
  links.connectUsbmuxdPort = [&](int) {
    ++connects;
    return newFd.exchange(-1);
  };
  links.online = [&] { return c.online; };
  links.gap = 1ms;
  SrvConnectionWriter writer(20ms);
  writer.Attach(first.ends[1]);
  Bytes received(packet.size());
  std::thread tablet([&] {
    if (c.reconnects) EXPECT_TRUE(ReadAll(second.ends[0], received.data(), received.size()));
  });
  srv_test::LogCapture capture;
  const bool sent = SendOnce(links, writer, packet);
  tablet.join();
  const std::string log = capture.Stop();
  EXPECT_EQ(sent, c.reconnects) << log;
  EXPECT_EQ(connects.load(), c.reconnects ? 1 : 0) << log;
  if (c.reconnects) {
    // The whole packet from its first byte on the new connection; the old one is closed.
    EXPECT_EQ(received, packet);
    EXPECT_EQ(writer.Detach(), second.ends[1]);
    second.ends[1] = -1;
    EXPECT_EQ(::fcntl(first.ends[1], F_GETFD), -1);
    first.ends[1] = -1;
    EXPECT_NE(log.find("[SendRetryTest] info: port: 5113, reconnect success"), std::string::npos) << log;
  } else {
    writer.Detach();
  }
  const std::string last = "retrycnt: " + std::to_string(c.lastRetry) + ",";
  const std::string after = "retrycnt: " + std::to_string(c.lastRetry + 1) + ",";
  EXPECT_NE(log.find(last), std::string::npos) << log;
  EXPECT_EQ(log.find(after), std::string::npos) << log;
  // A USB tablet's type is looked at from the third retry on; a Wi-Fi tablet's never.
  const bool typeAsked = c.usb && c.lastRetry >= 3;
  EXPECT_EQ(log.find("m_active_device_type : " + std::to_string(c.deviceType)) != std::string::npos, typeAsked) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SrvSendRetry,
    ::testing::Values(
        // A usbmuxd tablet that takes no more bytes is connected anew at the third retry.
        RetryCase{"UsbmuxdWouldBlock", Failure::kFull, true, 1, true, true, 3},
        // Another error, or an adb tablet, only waits: eight tries in all.
        RetryCase{"UsbmuxdBrokenPipe", Failure::kClosed, true, 1, true, false, 8},
        RetryCase{"AdbWouldBlock", Failure::kFull, true, 2, true, false, 8},
        // A Wi-Fi tablet: eight tries while the PC is online, one when it is not.
        RetryCase{"WifiOnline", Failure::kClosed, false, 0, true, false, 8},
        RetryCase{"WifiOffline", Failure::kClosed, false, 0, false, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The one-shot request moves even a packet that went out to a new connection, where it arrives
// whole; the next packet counts from 0 again. A missing record or a failed connect ends it.
TEST(SrvSendRetryRequest, TheRequestMovesThePacketAndAFailedReconnectEndsTheSend) {
  struct Step {
    const char* name;
    int record;  // GetUSBMUXDDeviceRecord's answer
    bool connects;
    bool sent;
    const char* logged;
  };
  const Step steps[] = {
      {"reconnected", 0, true, true, "[SendRetryTest] info: port: 5116, reconnect success"},
      {"no record", -1, true, false, "[SendRetryTest] GetUSBMUXDDeviceRecord, ret: -1, device_id: 9"},
      {"connect fails", 0, false, false, "[SendRetryTest] info: port: 5116, reconnect error"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Pair first, second;
    std::atomic<bool> request{true};
    SrvSendRetryLinks links;
    links.tag = L"SendRetryTest";
    links.usbmuxdPort = kSrvUsbmuxdCursorPort;
    links.takeReconnect = [&] { return request.exchange(false); };
    links.usbDeviceConnected = [] { return true; };
    links.activeDeviceType = [] { return 1; };
    links.activeDeviceId = [] { return 9; };
    links.getUSBMUXDDeviceRecord = [&](int) { return step.record; };
    const int fresh = second.ends[1];
    links.connectUsbmuxdPort = [&, fresh](int) { return step.connects ? fresh : -1; };
    links.online = [] { return true; };
    links.gap = 1ms;
    SrvConnectionWriter writer(1000ms);
    writer.Attach(first.ends[1]);
    const Bytes a = Packet(1, 10), b = Packet(2, 20);
    srv_test::LogCapture capture;
    bool sentA = false, sentB = false;
    std::promise<void> done;
    SrvThread thread({L"Test::Stop", L"m_pThread_Test", "SendRetryTest"}, 10000ms);
    ASSERT_TRUE(thread.Start([&](SrvThreadRun& run) {
      SrvRetryingSender sender(run, writer, links);
      sentA = sender.Send(a);
      if (sentA) sentB = sender.Send(b);
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    thread.Stop();
    const std::string log = capture.Stop();
    EXPECT_EQ(sentA, step.sent) << log;
    EXPECT_NE(log.find(step.logged), std::string::npos) << log;
    if (step.sent) {
      EXPECT_TRUE(sentB);
      Bytes got(a.size() + b.size());
      ASSERT_TRUE(ReadAll(second.ends[0], got.data(), got.size()));
      Bytes want = a;
      want.insert(want.end(), b.begin(), b.end());
      EXPECT_EQ(got, want);
      EXPECT_NE(log.find("retrycnt: 1, reconnect: 1"), std::string::npos) << log;
      EXPECT_EQ(writer.Detach(), fresh);
      second.ends[1] = -1;
      first.ends[1] = -1;  // closed by the reconnect
    } else {
      const int kept = writer.Detach();
      // A missing record keeps the old connection; a failed connect has closed it.
      if (step.record < 0) {
        EXPECT_EQ(kept, first.ends[1]);
      } else {
        EXPECT_EQ(kept, -1);
        first.ends[1] = -1;
      }
    }
  }
}

// A tablet that stops reading holds a send for the whole send time-out. A stop of the thread
// ends the wait at once: the thread ends within its stop time and is never let go (a thread
// let go would go on using the window it was started for).
TEST(SrvSendRetryStop, AStopEndsASendThatWaitsForTheTablet) {
  Pair pair;
  SrvSendRetryLinks links;
  links.tag = L"SendRetryTest";
  links.takeReconnect = [] { return false; };
  links.usbDeviceConnected = [] { return false; };
  links.online = [] { return true; };
  SrvConnectionWriter writer(60000ms);
  writer.Attach(pair.ends[1]);
  std::atomic<int> result{-1};
  SrvThread thread({L"Test::Stop", L"m_pThread_Test", "SendRetryTest"}, 3000ms);
  ASSERT_TRUE(thread.Start([&](SrvThreadRun& run) {
    SrvRetryingSender sender(run, writer, links);
    result = sender.Send(Packet(3, 4 << 20)) ? 1 : 0;
  }));
  // The pair holds far less than the packet: the send is waiting once no more room is left.
  for (int i = 0; i < 500; ++i) {
    pollfd p{pair.ends[1], POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) break;
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(50ms);
  srv_test::LogCapture capture;
  EXPECT_EQ(thread.Stop(), SrvThread::StopResult::kClosed);
  const std::string log = capture.Stop();
  EXPECT_EQ(result.load(), 0);
  // A stop is no failed send: nothing is retried.
  EXPECT_EQ(log.find("retrycnt"), std::string::npos) << log;
  writer.Detach();
}

}  // namespace
