// What the send functions answer when they cannot send, and who releases the packet then.
// Leaks and double releases of packets show in the ASan build.
#include <gtest/gtest.h>

#include <optional>

#include "packet_fakes.h"
#include "zelnorcore.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_send.h"

namespace {

// Sends one packet through the blocking and the asynchronous functions with a single part missing
// or failing, and checks the returned code, the byte counter and who owns the packet. The Given
// value of the row steers SetUp, NewPacket and Client, which leave out a part or choose the
// connection type. Both tests run over the same table: the blocking sends leave the packet with
// the caller, the asynchronous one takes it over.
enum class Given { NoPacket, NoConnection, NoClient, UnknownType, NoSocket, ClosedSocket, GoogleFails, GoogleWrites };

struct SendCase {
  const char* name;
  Given given;
  int syncResult;
  std::optional<int> asyncResult;  // none: the send would be queued, not refused
  bool counted;                    // the bytes go into DataTransferSize
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kPayload = 20;
constexpr uint64_t kPacketSize = VELMAR_HEADER_SIZE + kPayload;

class SendResult : public ::testing::TestWithParam<SendCase> {
 protected:
  void SetUp() override {
    packet_fakes::Reset();
    const Given given = GetParam().given;
    if (given != Given::NoConnection) {
      connection_ = std::make_shared<_CLIENT_TCP_CONNECTION>();
      if (given != Given::NoSocket) connection_->Socket = std::make_shared<TcpSocket>(io_);  // never opened
      if (given == Given::UnknownType) connection_->ConnectionType = 5;
      if (given == Given::GoogleFails || given == Given::GoogleWrites)
        connection_->ConnectionType = CONNECTION_TYPE_GOOGLE;
    }
    if (given == Given::GoogleFails) packet_fakes::SetStreamWriteResult(-1);
    client_ = std::make_shared<_CLIENT_CONTEXT>();
    client_->DeviceInfo = std::make_unique<ZELNOR_UI_CLIENT_INFO>();
  }

  uint8_t* NewPacket() const {
    return GetParam().given == Given::NoPacket ? nullptr
                                               : ZelnorCore_Socket_GetVelmarHeader(VELMAR_MAJOR_DATA, 0, kPayload);
  }
  ClientPtr Client() const { return GetParam().given == Given::NoClient ? nullptr : client_; }
  // Reads client_ and not Client(), so the NoClient case can also show that nothing was counted.
  uint64_t Counted() {
    std::lock_guard<RankedMutex> lock(client_->DeviceInfoMutex);
    return client_->DeviceInfo->DataTransferSize;
  }

  boost::asio::io_context io_;  // outlives the sockets
  ConnectionPtr connection_;
  ClientPtr client_;
};

TEST_P(SendResult, BlockingSendsLeaveThePacketToTheCaller) {
  const SendCase& c = GetParam();
  // One packet serves both sends. If the first released it, the second would read freed memory and
  // PoolBuffer would release it again.
  PoolBuffer packet(NewPacket());
  EXPECT_EQ(ZelnorCore_Socket_SendPacket_Sync(packet.get(), connection_, Client()), c.syncResult);
  EXPECT_EQ(ZelnorCore_Socket_SendPacket_Sync2(packet.get(), kPacketSize, connection_, Client()), c.syncResult);
  // Two sends, header included: 2 * (VELMAR_HEADER_SIZE + 20) bytes.
  EXPECT_EQ(Counted(), c.counted ? 2 * kPacketSize : 0u);
  if (c.given == Given::GoogleFails || c.given == Given::GoogleWrites) {
    const auto writes = packet_fakes::StreamWrites();
    // One stream write for each send, in GoogleFails too: there the packet reaches the stream, but
    // its bytes are not counted.
    ASSERT_EQ(writes.size(), 2u);
    for (const auto& write : writes) {
      EXPECT_EQ(write.bytes.size(), kPacketSize);
      EXPECT_EQ(write.connection, connection_);
    }
  }
}

TEST_P(SendResult, AsynchronousSendThatCannotStartReleasesThePacket) {
  const SendCase& c = GetParam();
  // Leaves before a packet is taken: nothing runs io_ here, so a queued send would not complete.
  if (!c.asyncResult) GTEST_SKIP() << "queued for the I/O thread: see the loopback tests";
  // No PoolBuffer holds this packet: in each row that gets here, the one that returns 0 included,
  // the function has to release it.
  EXPECT_EQ(ZelnorCore_Socket_SendPacket_Async(NewPacket(), Client(), connection_), *c.asyncResult);
  // Zero even for GoogleStreamWrites, whose counted flag describes the blocking sends.
  EXPECT_EQ(Counted(), 0u);
  // Null in the NoConnection case. Otherwise a refused packet must not stay in the queue, where it
  // could be released twice.
  if (connection_) {
    std::lock_guard<RankedMutex> lock(connection_->AsyncQueueMutex);
    EXPECT_TRUE(connection_->AsyncQueue.empty());
    EXPECT_FALSE(connection_->AsyncWriting);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendResult,
    ::testing::Values(SendCase{"NoPacket", Given::NoPacket, -1, -1, false},
                      SendCase{"NoConnection", Given::NoConnection, -1, -1, false},
                      SendCase{"NoClient", Given::NoClient, -1, -1, false},
                      SendCase{"UnknownConnectionType", Given::UnknownType, -30, -30, false},
                      SendCase{"NoSocket", Given::NoSocket, -1, -1, false},
                      SendCase{"ClosedSocketIsAFailedWrite", Given::ClosedSocket, -24, std::nullopt, false},
                      SendCase{"GoogleStreamWriteFails", Given::GoogleFails, -24, -24, false},
                      SendCase{"GoogleStreamWrites", Given::GoogleWrites, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
