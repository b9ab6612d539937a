// The one writer of a connection: packets of several senders arrive whole and unmixed; a
// packet that stops part way breaks the connection; the retrying variant sends the rest.
#include "srv_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "srv_keepalive.h"
#include "srv_test_util.h"
#include "velmar/velmar_protocol.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using srv_test::ReadAll;

Bytes Build(uint16_t major, uint16_t minor, const Bytes& payload) {
  return VelmarBuildPacket(major, minor, std::span<const uint8_t>(payload));
}

// A connected TCP pair over loopback. The sender's buffer is small, so that big packets go out
// in parts; the receiver's is left to the kernel (a small one makes loopback crawl).
struct TcpPair {
  int sender = -1;
  int receiver = -1;

  explicit TcpPair(int buffer = 4096) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen: " << errno;
    }
    sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect: " << errno;
    receiver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
  }
  ~TcpPair() {
    close(sender);
    close(receiver);
  }
  void SetNonBlocking() { fcntl(sender, F_SETFL, fcntl(sender, F_GETFL) | O_NONBLOCK); }
};

// Packet `seq` of sender `id`: its header names the sender, its payload is derived from both.
Bytes SenderPacket(uint16_t id, uint32_t seq) {
  const size_t length = (seq * 1237u + id * 311u) % 6000u;
  Bytes payload(length + 4);
  std::memcpy(payload.data(), &seq, 4);
  for (size_t i = 4; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(id * 31 + seq * 7 + i);
  return Build(VELMAR_MAJOR_RESPONSE, id, payload);
}

class SrvWriterStress : public ::testing::TestWithParam<bool> {};

// Senders of different packets share one connection with a keep-alive thread; the reader
// takes every packet apart and finds each whole, in each sender's order.
TEST_P(SrvWriterStress, PacketsOfManySendersArriveWholeAndUnmixed) {
  constexpr int kSenders = 6;
  constexpr uint32_t kPackets = 150;
  TcpPair pair;
  if (GetParam()) pair.SetNonBlocking();
  auto writer = std::make_shared<SrvConnectionWriter>();
  writer->Attach(pair.sender);
  auto poster = std::make_shared<srv_test::RecordingPoster>();
  SrvCheckConnection keepAlive([writer, poster] { return SendNoti_CheckConnection(*writer, *poster); }, nullptr, 1ms);

  std::atomic<bool> readerDone{false};
  std::map<uint16_t, uint32_t> nextSeq;
  size_t keepAlives = 0;
  std::string fault;
  std::thread reader([&] {
    uint32_t whole = 0;
    while (whole < kSenders * kPackets) {
      VELMAR_HEADER h{};
      if (!ReadAll(pair.receiver, reinterpret_cast<uint8_t*>(&h), sizeof h)) {
        fault = "connection ended";
        break;
      }
      if (h.protocol_ver != VELMAR_PROTOCOL_VERSION) {
        fault = "header out of step";
        break;
      }
      Bytes payload(h.message_length);
      if (!ReadAll(pair.receiver, payload.data(), payload.size())) {
        fault = "payload cut";
        break;
      }
      if (h.major_type == VELMAR_MAJOR_NOTIFICATION && h.minor_type == VELMAR_NOTIFICATION_SRV_CHECKCONNECTION &&
          h.message_length == 0) {
        ++keepAlives;
        continue;
      }
      uint32_t seq = 0;
      if (payload.size() >= 4) std::memcpy(&seq, payload.data(), 4);
      if (h.major_type != VELMAR_MAJOR_RESPONSE ||
          Build(VELMAR_MAJOR_RESPONSE, h.minor_type, payload) != SenderPacket(h.minor_type, seq)) {
        fault = "packet mixed with another";
        break;
      }
      if (seq != nextSeq[h.minor_type]++) {
        fault = "packet out of its sender's order";
        break;
      }
      ++whole;
    }
    readerDone = true;
  });

  keepAlive.StartThread_CheckConnection();
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (uint16_t id = 0; id < kSenders; ++id) {
    senders.emplace_back([&, id] {
      for (uint32_t seq = 0; seq < kPackets; ++seq) {
        if (writer->Send(SenderPacket(id, seq)) != SrvConnectionWriter::Result::kSent) ++failed;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  keepAlive.StopThread_CheckConnection();
  // The reader ends by the packet count, or at the end of the stream on a fault.
  if (!readerDone) shutdown(pair.sender, SHUT_WR);
  reader.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(fault, "");
  EXPECT_GT(keepAlives, 0u);
  EXPECT_EQ(poster->Count(UM_SRV_CLOSESOCKET_FROM_WT), 0u);
}

INSTANTIATE_TEST_SUITE_P(Descriptor, SrvWriterStress, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NonBlocking" : "Blocking"; });

// A packet far larger than what the connection holds, while the tablet reads nothing.
const Bytes kBig = Build(VELMAR_MAJOR_DATA, VELMAR_DATA_SCREEN, Bytes(1 << 21, 0x5A));

class SrvWriterTimeout : public ::testing::TestWithParam<bool> {};

TEST_P(SrvWriterTimeout, APacketStoppedPartWayBreaksTheConnectionUntilTheNextAttach) {
  TcpPair pair;
  if (GetParam()) pair.SetNonBlocking();
  SrvConnectionWriter writer(100ms);
  writer.Attach(pair.sender);
  int error = 0;
  EXPECT_EQ(writer.Send(kBig, &error), SrvConnectionWriter::Result::kBroken);
  EXPECT_EQ(error, ETIMEDOUT);

  // Nothing more goes out on the broken connection.
  const Bytes small = Build(VELMAR_MAJOR_NOTIFICATION, 6, Bytes{});
  EXPECT_EQ(writer.Send(small), SrvConnectionWriter::Result::kBroken);

  EXPECT_EQ(writer.Detach(), pair.sender);
  EXPECT_EQ(writer.Send(small), SrvConnectionWriter::Result::kNotAttached);
  TcpPair fresh;
  writer.Attach(fresh.sender);
  EXPECT_EQ(writer.Send(small), SrvConnectionWriter::Result::kSent);
  uint8_t got[VELMAR_HEADER_SIZE];
  ASSERT_TRUE(ReadAll(fresh.receiver, got, sizeof got));
  EXPECT_EQ(Bytes(got, got + sizeof got), small);
}

INSTANTIATE_TEST_SUITE_P(Descriptor, SrvWriterTimeout, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NonBlocking" : "Blocking"; });

TEST(SrvWriter, TheRetryingSendSendsTheRestOnceTheTabletReadsAgain) {
  TcpPair pair;
  SrvConnectionWriter writer(100ms);
  writer.Attach(pair.sender);
  Bytes received(kBig.size());
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);  // longer than one try
    EXPECT_TRUE(ReadAll(pair.receiver, received.data(), received.size()));
  });
  EXPECT_EQ(writer.SendRetrying(kBig), SrvConnectionWriter::Result::kSent);
  reader.join();
  EXPECT_EQ(received, kBig);
}

TEST(SrvWriter, ASendToAClosedConnectionFailsWithoutASignal) {
  TcpPair pair;
  SrvConnectionWriter writer;
  writer.Attach(pair.sender);
  close(pair.receiver);
  pair.receiver = -1;
  const Bytes packet = Build(VELMAR_MAJOR_RESPONSE, 0, Bytes(4, 1));
  SrvConnectionWriter::Result result = SrvConnectionWriter::Result::kSent;
  // The first send may still be taken before the reset comes back.
  for (int i = 0; i < 100 && result == SrvConnectionWriter::Result::kSent; ++i) {
    result = writer.Send(packet);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(result, SrvConnectionWriter::Result::kFailed);
}

// A tunnel stream in place of the socket: the packets go whole to its write function; a
// failed write breaks the stream until something is attached again, and a socket attached
// afterwards takes over from the stream.
TEST(SrvWriter, ATunnelStreamTakesWholePacketsAndAFailedWriteBreaksIt) {
  std::vector<Bytes> written;
  int result = 1;
  SrvConnectionWriter writer;
  EXPECT_FALSE(writer.Attached());
  auto write = [&](std::span<const uint8_t> packet) {
    written.emplace_back(packet.begin(), packet.end());
    return result;
  };
  writer.AttachStream(write);
  EXPECT_TRUE(writer.Attached());
  EXPECT_TRUE(writer.Streaming());
  const Bytes packet = Build(VELMAR_MAJOR_RESPONSE, 0, Bytes(300, 7));
  EXPECT_EQ(writer.Send(packet), SrvConnectionWriter::Result::kSent);
  EXPECT_EQ(writer.SendRetrying(packet), SrvConnectionWriter::Result::kSent);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], packet);

  result = 0;
  int error = -1;
  EXPECT_EQ(writer.Send(packet, &error), SrvConnectionWriter::Result::kBroken);
  EXPECT_EQ(error, 0);
  // Refused without a write (the tablet would read the next packet from inside the last), and
  // not reported as a second break: the disconnect was asked for once.
  result = 1;
  EXPECT_EQ(writer.Send(packet, &error), SrvConnectionWriter::Result::kFailed);
  EXPECT_EQ(error, EPIPE);
  EXPECT_EQ(written.size(), 3u);
  writer.AttachStream(write);
  EXPECT_EQ(writer.Send(packet), SrvConnectionWriter::Result::kSent);
  EXPECT_EQ(written.size(), 4u);

  TcpPair pair;
  writer.Attach(pair.sender);
  EXPECT_FALSE(writer.Streaming());
  EXPECT_EQ(writer.Send(packet), SrvConnectionWriter::Result::kSent);
  EXPECT_EQ(written.size(), 4u);
  Bytes got(packet.size());
  ASSERT_TRUE(ReadAll(pair.receiver, got.data(), got.size()));
  EXPECT_EQ(got, packet);
  writer.AttachStream(write);
  EXPECT_EQ(writer.Detach(), -1);
  EXPECT_FALSE(writer.Attached());
  EXPECT_EQ(writer.Send(packet), SrvConnectionWriter::Result::kNotAttached);
}

TEST(SrvKeepAliveSend, TheKeepAliveIsTenBytesAndAFailedOnePostsTheClose) {
  TcpPair pair;
  SrvConnectionWriter writer;
  srv_test::RecordingPoster poster;
  writer.Attach(pair.sender);
  EXPECT_EQ(SendNoti_CheckConnection(writer, poster), 0);
  uint8_t got[VELMAR_HEADER_SIZE];
  ASSERT_TRUE(ReadAll(pair.receiver, got, sizeof got));
  EXPECT_EQ(Bytes(got, got + sizeof got), (Bytes{0x01, 0x02, 0x03, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(poster.Count(UM_SRV_CLOSESOCKET_FROM_WT), 0u);

  writer.Detach();
  srv_test::LogCapture log;
  EXPECT_EQ(SendNoti_CheckConnection(writer, poster), 3);
  EXPECT_NE(log.Stop().find("[CVelmar_SrvDlg::SendNoti_CheckConnection] error: Send Notification, lastError: 0x"),
            std::string::npos);
  EXPECT_EQ(poster.Count(UM_SRV_CLOSESOCKET_FROM_WT), 1u);
}

}  // namespace
