// Sends over real loopback TCP connections, with the connection's I/O thread running: one
// writer at a time per connection, write failures, and the send to every connected tablet.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "packet_fakes.h"
#include "zelnorcore.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_io.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_send.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Packets that say who sent them: minor type = source, payload = source, sequence number and
// bytes that depend on both, so a cut or interleaved packet cannot pass for a whole one.
constexpr size_t kSizes[] = {8, 100, 3000, 65539, 262144, 17};

size_t PayloadSize(uint32_t source, uint32_t seq) { return kSizes[(source + seq) % std::size(kSizes)]; }
uint8_t PayloadByte(uint32_t source, uint32_t seq, size_t i) { return static_cast<uint8_t>(source * 31 + seq * 17 + i); }

uint8_t* NewPacket(uint32_t source, uint32_t seq, size_t size) {
  uint8_t* packet = ZelnorCore_Socket_GetVelmarHeader(VELMAR_MAJOR_DATA, static_cast<uint16_t>(source),
                                                      static_cast<uint32_t>(size));
  uint8_t* payload = packet + VELMAR_HEADER_SIZE;
  for (size_t i = 8; i < size; ++i) payload[i] = PayloadByte(source, seq, i);
  std::memcpy(payload, &source, 4);
  std::memcpy(payload + 4, &seq, 4);
  return packet;
}
uint8_t* NewPacket(uint32_t source, uint32_t seq) { return NewPacket(source, seq, PayloadSize(source, seq)); }
uint64_t WireSize(size_t payload) { return VELMAR_HEADER_SIZE + payload; }

// Cuts the received stream into packets and checks each one; the sequence numbers per source.
std::map<uint32_t, std::vector<uint32_t>> Unpack(const Bytes& stream) {
  std::map<uint32_t, std::vector<uint32_t>> seen;
  size_t at = 0;
  while (at < stream.size()) {
    VELMAR_HEADER header;
    if (!VelmarReadHeader(stream.data() + at, stream.size() - at, &header)) {
      ADD_FAILURE() << "cut header at " << at;
      break;
    }
    const uint8_t* payload = stream.data() + at + VELMAR_HEADER_SIZE;
    uint32_t source = 0, seq = 0;
    if (header.protocol_ver != VELMAR_PROTOCOL_VERSION || header.major_type != VELMAR_MAJOR_DATA ||
        header.message_length < 8 || stream.size() - at - VELMAR_HEADER_SIZE < header.message_length) {
      ADD_FAILURE() << "damaged header at " << at;
      break;
    }
    std::memcpy(&source, payload, 4);
    std::memcpy(&seq, payload + 4, 4);
    bool whole = header.minor_type == source;
    for (size_t i = 8; whole && i < header.message_length; ++i) whole = payload[i] == PayloadByte(source, seq, i);
    if (!whole) {
      ADD_FAILURE() << "packet " << source << "/" << seq << " at " << at << " is mixed with another";
      break;
    }
    seen[source].push_back(seq);
    at += VELMAR_HEADER_SIZE + header.message_length;
  }
  return seen;
}

std::vector<uint32_t> Sequence(uint32_t count) {
  std::vector<uint32_t> seqs(count);
  for (uint32_t i = 0; i < count; ++i) seqs[i] = i;
  return seqs;
}

class Loopback : public ::testing::Test {
 protected:
  struct Pair {
    ConnectionPtr writer;
    std::shared_ptr<tcp::socket> reader;
  };

  void SetUp() override {
    packet_fakes::Reset();
    work_.emplace(asio::make_work_guard(io_));
    ioThread_.Start("PacketTestIo", [this] { ZelnorCore_RunIoService(io_, "PacketTestIo"); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    ioThread_.Join();
  }

  // Small socket buffers, so that large packets take many partial writes.
  Pair Connect() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Pair pair;
    pair.writer = std::make_shared<_CLIENT_TCP_CONNECTION>();
    pair.writer->Socket = std::make_shared<TcpSocket>(io_);
    pair.writer->Socket->connect(acceptor.local_endpoint());
    pair.writer->Socket->set_option(asio::socket_base::send_buffer_size(16384));
    pair.reader = std::make_shared<tcp::socket>(io_);
    acceptor.accept(*pair.reader);
    pair.reader->set_option(asio::socket_base::receive_buffer_size(16384));
    return pair;
  }

  static ClientPtr NewClient(int32_t id, int32_t state) {
    auto client = std::make_shared<_CLIENT_CONTEXT>();
    client->ClientID = id;
    client->ClientState = state;
    client->DeviceInfo = std::make_unique<ZELNOR_UI_CLIENT_INFO>();
    return client;
  }
  static uint64_t Counted(const ClientPtr& client) {
    std::lock_guard<RankedMutex> lock(client->DeviceInfoMutex);
    return client->DeviceInfo->DataTransferSize;
  }
  static bool AsyncIdle(const ConnectionPtr& connection) {
    std::lock_guard<RankedMutex> lock(connection->AsyncQueueMutex);
    return connection->AsyncQueue.empty() && !connection->AsyncWriting;
  }

  // Reads until total bytes came, in small reads with pauses, so the writers keep finding the
  // socket full.
  static Bytes ReadSlowly(tcp::socket& reader, size_t total) {
    Bytes stream;
    uint8_t chunk[4096];
    while (stream.size() < total) {
      boost::system::error_code error;
      const size_t n = reader.read_some(asio::buffer(chunk, std::min(sizeof chunk, total - stream.size())), error);
      if (error) break;
      stream.insert(stream.end(), chunk, chunk + n);
      std::this_thread::sleep_for(50us);
    }
    return stream;
  }

  asio::io_context io_;
  std::optional<IoWork> work_;
  ZelnorThread ioThread_;
};

// Blocking senders on their own threads, asynchronous sends from another thread and from the
// I/O thread itself, all on one connection whose reader is slow.
TEST_F(Loopback, ConcurrentBlockingAndAsynchronousSendsNeverInterleave) {
  Pair pair = Connect();
  ClientPtr client = NewClient(1, CLIENT_STATE_CONNECTED);

  constexpr uint32_t kBlockingSources = 3, kBlockingPackets = 12;
  constexpr uint32_t kAsyncSource = 10, kAsyncPackets = 30;
  constexpr uint32_t kIoSource = 11, kIoPackets = 10;
  uint64_t total = 0;
  for (uint32_t s = 0; s < kBlockingSources; ++s)
    for (uint32_t k = 0; k < kBlockingPackets; ++k) total += WireSize(PayloadSize(s, k));
  for (uint32_t k = 0; k < kAsyncPackets; ++k) total += WireSize(PayloadSize(kAsyncSource, k));
  for (uint32_t k = 0; k < kIoPackets; ++k) total += WireSize(PayloadSize(kIoSource, k));

  Bytes received;
  ZelnorThread reader;
  reader.Start("PacketReader", [&] { received = ReadSlowly(*pair.reader, total); });

  std::atomic<int> failures{0};
  ZelnorThread senders[kBlockingSources];
  for (uint32_t s = 0; s < kBlockingSources; ++s) {
    senders[s].Start("PacketSync", [&, s] {
      for (uint32_t k = 0; k < kBlockingPackets; ++k) {
        PoolBuffer packet(NewPacket(s, k));
        // One source sends the packet as a raw buffer of its length.
        const int result = s == 2 ? ZelnorCore_Socket_SendPacket_Sync2(packet.get(), WireSize(PayloadSize(s, k)),
                                                                       pair.writer, client)
                                  : ZelnorCore_Socket_SendPacket_Sync(packet.get(), pair.writer, client);
        if (result != 0) ++failures;
      }
    });
  }
  ZelnorThread asyncSender;
  asyncSender.Start("PacketAsync", [&] {
    for (uint32_t k = 0; k < kAsyncPackets; ++k)
      if (ZelnorCore_Socket_SendPacket_Async(NewPacket(kAsyncSource, k), client, pair.writer) != 0) ++failures;
  });
  for (uint32_t k = 0; k < kIoPackets; ++k) {
    asio::post(io_, [&, k] {
      if (ZelnorCore_Socket_SendPacket_Async(NewPacket(kIoSource, k), client, pair.writer) != 0) ++failures;
    });
  }

  for (auto& sender : senders) sender.Join();
  asyncSender.Join();
  ASSERT_TRUE(reader.TimedJoin(120s)) << "the reader never got every byte";
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(received.size(), total);

  const auto seen = Unpack(received);
  for (uint32_t s = 0; s < kBlockingSources; ++s) EXPECT_EQ(seen.at(s), Sequence(kBlockingPackets)) << "source " << s;
  EXPECT_EQ(seen.at(kAsyncSource), Sequence(kAsyncPackets));
  EXPECT_EQ(seen.at(kIoSource), Sequence(kIoPackets));
  EXPECT_TRUE(WaitUntil([&] { return AsyncIdle(pair.writer) && Counted(client) == total; }))
      << "counted " << Counted(client) << " of " << total;
}

// The I/O thread may itself make a blocking send (the processor does) while an asynchronous
// write it started is still in flight: it must not wait for a completion only it can run.
TEST_F(Loopback, BlockingSendOnTheIoThreadBehindAnAsynchronousWriteDoesNotHang) {
  Pair pair = Connect();
  ClientPtr client = NewClient(1, CLIENT_STATE_CONNECTED);
  constexpr size_t kLarge = 2 * 1024 * 1024, kSmall = 1000;

  ASSERT_EQ(ZelnorCore_Socket_SendPacket_Async(NewPacket(20, 0, kLarge), client, pair.writer), 0);
  // Nobody reads yet, so the write stays in flight holding the turn.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<RankedMutex> lock(pair.writer->SocketUseMutex);
    return pair.writer->Writing;
  }));

  std::atomic<bool> done{false};
  std::atomic<int> result{1};
  asio::post(io_, [&] {
    PoolBuffer packet(NewPacket(21, 0, kSmall));
    result = ZelnorCore_Socket_SendPacket_Sync(packet.get(), pair.writer, client);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 20s)) << "the I/O thread is stuck in the blocking send";

  const uint64_t total = WireSize(kLarge) + WireSize(kSmall);
  const Bytes received = ReadSlowly(*pair.reader, total);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(received.size(), total);
  const auto seen = Unpack(received);
  EXPECT_EQ(seen.at(20), Sequence(1));
  EXPECT_EQ(seen.at(21), Sequence(1));
  EXPECT_TRUE(WaitUntil([&] { return AsyncIdle(pair.writer) && Counted(client) == total; }));
}

// The first failed write is reported; what was queued behind it is released unwritten.
TEST_F(Loopback, AsynchronousWriteErrorReleasesThePacketsQueuedBehindIt) {
  Pair pair = Connect();
  ClientPtr client = NewClient(1, CLIENT_STATE_CONNECTED);
  pair.writer->Socket->shutdown(tcp::socket::shutdown_send);

  std::atomic<int> queued{0};
  // From the I/O thread, so that all of them are queued before the first write starts.
  asio::post(io_, [&] {
    for (uint32_t k = 0; k < 5; ++k)
      if (ZelnorCore_Socket_SendPacket_Async(NewPacket(30, k), client, pair.writer) == 0) ++queued;
  });
  ASSERT_TRUE(WaitUntil([&] { return queued == 5 && AsyncIdle(pair.writer); }, 20s));
  EXPECT_EQ(Counted(client), 0u);

  uint8_t byte;
  boost::system::error_code error;
  EXPECT_EQ(pair.reader->read_some(asio::buffer(&byte, 1), error), 0u);
  EXPECT_EQ(error, asio::error::eof);
}

// Every CONNECTED tablet gets the packet on its control connection (a Google tablet on its
// first tunnel stream), even after another one failed; the first failure is the result.
TEST_F(Loopback, SendToEveryConnectedTabletGoesOnPastAFailure) {
  Pair connected = Connect();
  Pair ready = Connect();

  auto closed = std::make_shared<_CLIENT_TCP_CONNECTION>();
  closed->Socket = std::make_shared<TcpSocket>(io_);  // never opened
  auto stream = std::make_shared<_CLIENT_TCP_CONNECTION>();
  stream->ConnectionType = CONNECTION_TYPE_GOOGLE;

  ClientPtr failing = NewClient(1, CLIENT_STATE_CONNECTED);
  failing->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].store(closed);
  ClientPtr noControl = NewClient(2, CLIENT_STATE_CONNECTED);
  ClientPtr google = NewClient(3, CLIENT_STATE_CONNECTED);
  google->ClientNetworkType = CLIENT_NETWORK_GOOGLE;
  google->TunnelStream[0].store(stream);
  ClientPtr good = NewClient(4, CLIENT_STATE_CONNECTED);
  good->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].store(connected.writer);
  ClientPtr notStarted = NewClient(5, CLIENT_STATE_READY);
  notStarted->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].store(ready.writer);
  {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    Global.ClientContextList = {failing, noControl, google, good, notStarted};
  }

  constexpr size_t kPayload = 40;
  PoolBuffer packet(NewPacket(40, 0, kPayload));
  EXPECT_EQ(ZelnorCore_Socket_SendPacket_Sync_ToSelectedClient(packet.get()), -24);
  {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    Global.ClientContextList.clear();
  }

  ASSERT_TRUE(WaitUntil([&] { return connected.reader->available() >= WireSize(kPayload); }, 20s));
  const Bytes received = ReadSlowly(*connected.reader, WireSize(kPayload));
  EXPECT_EQ(received, Bytes(packet.get(), packet.get() + WireSize(kPayload)));
  EXPECT_EQ(ready.reader->available(), 0u);
  const auto writes = packet_fakes::StreamWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].connection, stream);
  EXPECT_EQ(writes[0].bytes, received);
  EXPECT_EQ(Counted(good), WireSize(kPayload));
  EXPECT_EQ(Counted(google), WireSize(kPayload));
  EXPECT_EQ(Counted(failing), 0u);
  EXPECT_EQ(Counted(notStarted), 0u);
}

}  // namespace
