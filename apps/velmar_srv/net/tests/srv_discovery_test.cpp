// Discovery on UDP 5111 (in the test's own network namespace): which datagrams are answered,
// with exactly which bytes, and that nothing a tablet sends ends the thread.
#include "srv_discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proc_files.h"
#include "srv_test_util.h"
#include "velmar/velmar_srv_records.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A tablet's UDP socket on loopback.
class Tablet {
 public:
  Tablet() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Tablet() { close(fd_); }

  void Send(const std::string& datagram) const {
    sockaddr_in to = Server();
    ASSERT_EQ(sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }

  // The next reply; empty when none comes within the limit.
  Bytes Reply(int limitMs = 10000) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, limitMs) != 1) return {};
    return Take();
  }

  // A reply already here; empty when there is none.
  Bytes Take() const {
    uint8_t buffer[256];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
  }

  static sockaddr_in Server() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(VELMAR_DISCOVERY_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

 private:
  int fd_;
};

// The reply for "TESTPC", Windows 6.1, flags 0x09.
const Bytes kReply = [] {
  Bytes b = {0x02, 0x01, 'T', 0, 'E', 0, 'S', 0, 'T', 0, 'P', 0, 'C', 0};
  b.resize(b.size() + 20, 0);
  b.insert(b.end(), {0x00, 0x06, 0x01, 0x09});
  return b;
}();

class SrvDiscoveryTest : public ::testing::Test {
 protected:
  SrvDiscoveryTest() {
    info_->SetComputerName(u"TESTPC");
    info_->SetOsVersion(6, 1);
    flags_ = kSrvFlagNoVirtualDisplay | kSrvFlagServerInfo;
    discovery_.StartThread_Broadcast();
    EXPECT_TRUE(Answering());
  }
  ~SrvDiscoveryTest() override { discovery_.StopThread_Broadcast(); }

  // Waits until the thread has bound its socket: a probe sent before that is lost.
  static bool Answering() {
    for (int i = 0; i < 100; ++i) {
      Tablet tablet;
      tablet.Send("VELMAR");
      if (!tablet.Reply(100).empty()) return true;
    }
    return false;
  }

  // Whether the datagram is answered: a probe sent after it from another socket is answered
  // after it, and loopback delivers a reply before sendto returns.
  Bytes AnswerTo(const std::string& datagram) {
    Tablet asking;
    Tablet after;
    asking.Send(datagram);
    after.Send("VELMAR");
    EXPECT_EQ(after.Reply(), kReply) << "the probe after it was not answered";
    return asking.Take();
  }

  // The replies handed to the packet dump.
  struct Dumped {
    std::mutex mu;
    std::vector<Bytes> replies;
  };

  SrvFlagsByte flags_;
  std::shared_ptr<SrvBroadcastInfo> info_ = std::make_shared<SrvBroadcastInfo>(flags_.Shared());
  std::shared_ptr<Dumped> dumped_ = std::make_shared<Dumped>();
  SrvDiscovery discovery_{info_, [dumped = dumped_](const BROADCAST_DATA& reply) {
                            const auto* bytes = reinterpret_cast<const uint8_t*>(&reply);
                            std::lock_guard<std::mutex> lock(dumped->mu);
                            dumped->replies.emplace_back(bytes, bytes + sizeof reply);
                          }};
};

struct ProbeCase {
  std::string name;
  std::string datagram;
  bool answered;
};

class SrvDiscoveryProbes : public SrvDiscoveryTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(SrvDiscoveryProbes, OnlyTheProbeIsAnsweredWithExactlyTheReply) {
  EXPECT_EQ(AnswerTo(GetParam().datagram), GetParam().answered ? kReply : Bytes{});
}

INSTANTIATE_TEST_SUITE_P(Datagrams, SrvDiscoveryProbes,
                         ::testing::Values(ProbeCase{"Probe", "VELMAR", true},
                                           ProbeCase{"ProbeWithItsNul", std::string("VELMAR\0", 7), true},
                                           ProbeCase{"LongerWord", "VELMARX", false},
                                           ProbeCase{"ShorterWord", "VELMA", false},
                                           ProbeCase{"ProbeWithTwoNuls", std::string("VELMAR\0\0", 8), false},
                                           ProbeCase{"Empty", "", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SrvDiscoveryTest, ManyLongDatagramsNeitherEndNorRecreateTheSocket) {
  srv_test::LogCapture log;
  Tablet tablet;
  for (const char* d : {"VELMAR\0\0", "VELMARXY", "12345678", "VELMAR\0\0"}) tablet.Send(std::string(d, 8));
  tablet.Send(std::string(100, 'V'));
  tablet.Send("VELMAR");
  EXPECT_EQ(tablet.Reply(), kReply);
  EXPECT_EQ(tablet.Take(), Bytes{});
  const std::string text = log.Stop();
  EXPECT_NE(text.find("[BroadcastThread] datagram longer than 7 bytes, ignored"), std::string::npos) << text;
  EXPECT_EQ(text.find("re-create"), std::string::npos) << text;
  EXPECT_TRUE(discovery_.Thread().Running());
}

// A sender the reply cannot go to (source port 0, as from a raw socket): the reply fails and
// the next probe is answered all the same.
TEST_F(SrvDiscoveryTest, AReplyThatCannotBeSentIsLoggedAndTheThreadGoesOn) {
  const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  ASSERT_GE(raw, 0) << "raw socket: " << errno;
  Bytes datagram(sizeof(udphdr) + 6);
  udphdr header{};
  header.source = 0;
  header.dest = htons(VELMAR_DISCOVERY_PORT);
  header.len = htons(static_cast<uint16_t>(datagram.size()));
  std::memcpy(datagram.data(), &header, sizeof header);
  std::memcpy(datagram.data() + sizeof header, "VELMAR", 6);
  const sockaddr_in to = Tablet::Server();

  srv_test::LogCapture log;
  ASSERT_EQ(sendto(raw, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(datagram.size()));
  Tablet tablet;
  tablet.Send("VELMAR");
  EXPECT_EQ(tablet.Reply(), kReply);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("[BroadcastThread] sendto, ret: -1, lastError: 22"), std::string::npos) << text;
  close(raw);
}

TEST_F(SrvDiscoveryTest, TheReplyFollowsTheInfoAndTheNameIsCutToFifteenUnits) {
  info_->SetComputerName(u"A-NAME-OF-20-UNITS!!");
  flags_ = kSrvFlagUsb;
  Tablet tablet;
  tablet.Send("VELMAR");
  const Bytes reply = tablet.Reply();
  ASSERT_EQ(reply.size(), sizeof(BROADCAST_DATA));
  const std::u16string name = u"A-NAME-OF-20-UN";
  for (size_t i = 0; i < 16; ++i) {
    const char16_t unit = i < name.size() ? name[i] : u'\0';
    EXPECT_EQ(reply[2 + 2 * i] | reply[3 + 2 * i] << 8, unit) << "unit " << i;
  }
  EXPECT_EQ(reply[37], kSrvFlagUsb);
  std::lock_guard<std::mutex> lock(dumped_->mu);
  ASSERT_FALSE(dumped_->replies.empty());
  EXPECT_EQ(dumped_->replies.back(), reply) << "the reply sent is the reply dumped";
}

// The window thread changes the flags byte while discovery answers (under TSan too): each
// reply carries the byte as it is when the probe comes.
TEST_F(SrvDiscoveryTest, EachReplyCarriesTheFlagsAsTheyAreNow) {
  const auto replyFlags = [] {
    Tablet tablet;
    tablet.Send("VELMAR");
    const Bytes reply = tablet.Reply();
    return reply.size() == sizeof(BROADCAST_DATA) ? static_cast<int>(reply[37]) : -1;
  };
  std::atomic<bool> done{false};
  std::thread windowThread([this, &done] {
    for (int i = 0; !done.load(); ++i) {
      flags_ |= kSrvFlagServerInfo;
      flags_ &= static_cast<uint8_t>(~(i & 0x07));
    }
  });
  for (int i = 0; i < 20; ++i) {
    const int flags = replyFlags();
    EXPECT_TRUE(flags >= 0 && (flags & ~0x0F) == 0) << flags;
  }
  done = true;
  windowThread.join();
  flags_ = kSrvFlagUsb | kSrvFlagServerInfo;
  EXPECT_EQ(replyFlags(), kSrvFlagUsb | kSrvFlagServerInfo);
}

TEST_F(SrvDiscoveryTest, TheStopEndsTheThreadAndFreesThePort) {
  srv_test::LogCapture log;
  EXPECT_EQ(discovery_.StopThread_Broadcast(), SrvThread::StopResult::kClosed);
  EXPECT_NE(log.Stop().find("[CVelmar_SrvDlg::StopThread_Broadcast] thread closed"), std::string::npos);
  EXPECT_TRUE(zelnor_test::WaitUntil([] { return zelnor_test::ThreadsNamed("BroadcastThread") == 0; }));
  EXPECT_EQ(discovery_.Thread().Param()->hSocket.load(), -1);

  // The port is free: no socket of the thread remains.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(VELMAR_DISCOVERY_PORT);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << errno;
  close(fd);

  // Started again, it answers again.
  discovery_.StartThread_Broadcast();
  EXPECT_TRUE(Answering());
}

}  // namespace
